/*
 * Adapts prometheus-cpp core metrics to the Metric interface. Each type keeps its name and help
 * beside a library metric. Describe returns a Desc built from those and the type, and Collect
 * reads the current value into one MetricFamily appended to the sink. DescribeAll and CollectAll
 * let a collector drive a fixed list of such metrics in list order. Only GaugeVec holds a mutex,
 * which guards its series count, its limit and the library family it reads and adds to.
 */
#include "prom/collector.h"

#include <map>

namespace prom {

namespace {
// Builds a family with no series; each Collect adds its series afterwards.
MetricFamily Family(const std::string& name, const std::string& help, MetricType t) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = t;
  return f;
}
}  // namespace

void DescribeAll(std::span<const Metric* const> metrics, DescSink& sink) {
  for (const Metric* m : metrics) sink.push_back(m->Describe());
}

void CollectAll(std::span<const Metric* const> metrics, Sink& sink) {
  for (const Metric* m : metrics) m->Collect(sink);
}

Gauge::Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

Desc Gauge::Describe() const { return {name_, help_, MetricType::Gauge, {}}; }

void Gauge::Collect(Sink& sink) const {
  MetricFamily f = Family(name_, help_, MetricType::Gauge);
  prometheus::ClientMetric m;
  m.gauge.value = g_.Value();
  f.metric.push_back(std::move(m));
  sink.push_back(std::move(f));
}

Counter::Counter(std::string name, std::string help)
    : name_(std::move(name)), help_(std::move(help)) {}

Desc Counter::Describe() const { return {name_, help_, MetricType::Counter, {}}; }

void Counter::Collect(Sink& sink) const {
  MetricFamily f = Family(name_, help_, MetricType::Counter);
  prometheus::ClientMetric m;
  m.counter.value = c_.Value();
  f.metric.push_back(std::move(m));
  sink.push_back(std::move(f));
}

Histogram::Histogram(std::string name, std::string help, std::vector<double> buckets)
    : name_(std::move(name)), help_(std::move(help)), h_(buckets) {}

Desc Histogram::Describe() const { return {name_, help_, MetricType::Histogram, {}}; }

void Histogram::Collect(Sink& sink) const {
  MetricFamily f = Family(name_, help_, MetricType::Histogram);
  f.metric.push_back(h_.Collect());
  sink.push_back(std::move(f));
}

GaugeVec::GaugeVec(std::string name, std::string help, std::vector<std::string> labelNames)
    : name_(std::move(name)),
      help_(std::move(help)),
      labelNames_(std::move(labelNames)),
      family_(std::make_unique<prometheus::Family<prometheus::Gauge>>(name_, help_,
                                                                      prometheus::Labels{})) {}

prometheus::Gauge& GaugeVec::WithLabelValues(const std::vector<std::string>& values) {
  prometheus::Labels labels;
  // Pairs names and values up to the shorter list, so a missing value drops its label instead of
  // reading past the end; e.g. names {name, id} with values {"FAN2"} give only name="FAN2".
  for (size_t i = 0; i < labelNames_.size() && i < values.size(); ++i)
    labels[labelNames_[i]] = values[i];
  std::lock_guard<std::mutex> lock(mu_);
  // Only a combination the family lacks counts toward the limit; an existing one still reaches Add
  // even when the vector is full.
  if (!family_->Has(labels)) {
    if (max_ > 0 && size_ >= max_) return overflow_;
    ++size_;
  }
  return family_->Add(labels);
}

size_t GaugeVec::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

void GaugeVec::SetMaxSeries(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  max_ = n;
}

Desc GaugeVec::Describe() const { return {name_, help_, MetricType::Gauge, labelNames_}; }

void GaugeVec::Collect(Sink& sink) const {
  std::vector<MetricFamily> fams;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Read under the lock so no series is added while the family is copied out; the merge below
    // then runs without it.
    fams = family_->Collect();
  }
  MetricFamily f = Family(name_, help_, MetricType::Gauge);
  for (auto& fam : fams)
    for (auto& m : fam.metric) f.metric.push_back(std::move(m));
  sink.push_back(std::move(f));
}

}  // namespace prom
