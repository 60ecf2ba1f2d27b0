// The collector interface of the metrics layer and thin metric types on top
// of prometheus-cpp core. Collectors describe into a DescSink and collect
// into a Sink; the registry gathers, checks and sorts what they send.
#ifndef CORVANE_PROM_COLLECTOR_H_
#define CORVANE_PROM_COLLECTOR_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "util/context.h"

namespace prom {

using MetricFamily = prometheus::MetricFamily;
using MetricType = prometheus::MetricType;

// The metrics sent by one collection of one scrape.
using Sink = std::vector<MetricFamily>;

struct Desc {
  std::string name;
  std::string help;
  MetricType type;
  std::vector<std::string> labels;  // variable label names, in declared order
};
using DescSink = std::vector<Desc>;

class Collector {
 public:
  virtual ~Collector() = default;
  // A collector that sends no descriptions is "unchecked": the registry
  // accepts it and does not compare its metrics with descriptions.
  virtual void Describe(DescSink& sink) = 0;
  // `ctx` is the scrape's: done once nobody waits for the answer any more,
  // so that a collector can stop waiting and start no further work.
  virtual void Collect(const util::Context& ctx, Sink& sink) = 0;
};

// One metric of a collector's fixed set: what Describe and Collect of the
// collector do for each, so both walk one list.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual Desc Describe() const = 0;
  virtual void Collect(Sink& sink) const = 0;
};

// Describe and Collect over a collector's list of metrics, in list order.
void DescribeAll(std::span<const Metric* const> metrics, DescSink& sink);
void CollectAll(std::span<const Metric* const> metrics, Sink& sink);

// A gauge without labels. Safe for concurrent use.
class Gauge : public Metric {
 public:
  Gauge(std::string name, std::string help);
  void Set(double v) { g_.Set(v); }
  void Add(double v) { g_.Increment(v); }
  double Value() const { return g_.Value(); }
  Desc Describe() const override;
  void Collect(Sink& sink) const override;

 private:
  std::string name_, help_;
  prometheus::Gauge g_;
};

// A counter without labels. Safe for concurrent use.
class Counter : public Metric {
 public:
  Counter(std::string name, std::string help);
  void Inc() { c_.Increment(); }
  void Add(double v) { c_.Increment(v); }
  double Value() const { return c_.Value(); }
  Desc Describe() const override;
  void Collect(Sink& sink) const override;

 private:
  std::string name_, help_;
  prometheus::Counter c_;
};

// A histogram without labels, with fixed bucket upper bounds (+Inf implied).
class Histogram : public Metric {
 public:
  Histogram(std::string name, std::string help, std::vector<double> buckets);
  void Observe(double v) { h_.Observe(v); }
  Desc Describe() const override;
  void Collect(Sink& sink) const override;

 private:
  std::string name_, help_;
  prometheus::Histogram h_;
};

// A gauge vector: an ordered list of label names, one series per combination
// of label values, made on first use and never removed. Safe for concurrent use.
class GaugeVec : public Metric {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> labelNames);
  // REQUIRES: values.size() == number of label names. Past the limit of
  // series (SetMaxSeries), a new combination gets a gauge that is never
  // handed over.
  prometheus::Gauge& WithLabelValues(const std::vector<std::string>& values);
  size_t Size() const;
  // At most `n` series from now on (0: no limit, the default), so that a
  // source of ever new label values cannot grow the vector without bound.
  void SetMaxSeries(size_t n);
  Desc Describe() const override;
  // Sends one family holding every series (none when the vector is empty).
  void Collect(Sink& sink) const override;

 private:
  std::string name_, help_;
  std::vector<std::string> labelNames_;
  std::unique_ptr<prometheus::Family<prometheus::Gauge>> family_;
  mutable std::mutex mu_;
  size_t size_ = 0;
  size_t max_ = 0;
  prometheus::Gauge overflow_;  // what a series past the limit writes to
};

}  // namespace prom

#endif  // CORVANE_PROM_COLLECTOR_H_
