// What every BMC collector is to its owner (a target::Target): built from
// the table in metrics/table.h over one BMC's backend, it asks the backend
// in Run and hands its metrics over in Collect. Pacing, sharing of runs,
// status and the page around it are the owner's.
#ifndef CORVANE_METRICS_COLLECTOR_H_
#define CORVANE_METRICS_COLLECTOR_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "bmc/backend.h"
#include "config/settings.h"
#include "prom/collector.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/duration.h"
#include "util/error.h"

namespace metrics {

// Where a collector's lines go: the plain standard logger, as the designed
// page has them, or with the name of a fleet target in front (and floods
// summarised).
class Log {
 public:
  virtual ~Log() = default;
  virtual void Print(std::string_view message) const = 0;
  // The message as this log shows it, for lines that go elsewhere (the
  // structured logger's debug entries).
  virtual std::string Text(std::string_view message) const = 0;
};

// The plain standard logger, unchanged.
const Log& PlainLog();

// "<prefix>: <message>" on the plain standard logger. The same line more
// than five times within one second is counted and summarised once the
// second is over (" ... repeated N times"), as the structured logger does.
class PrefixedLog : public Log {
 public:
  explicit PrefixedLog(std::string prefix) : prefix_(std::move(prefix)) {}
  void Print(std::string_view message) const override;
  std::string Text(std::string_view message) const override;

 private:
  const std::string prefix_;
};

// What a collector is built with; all of it outlives the collector.
struct Env {
  bmc::Backend& backend;
  util::Clock& clock;
  const Log& log;
  // The cache lifetime (positive): the pace of the refreshed collectors.
  util::Duration cacheTTL;
  // The most sensors the ipmi_* sensor families take from one refresh.
  size_t maxSensors;
  // The most series one labelled vector of a collector keeps; 0: no
  // limit (the designed page). A fleet target's memory stays bounded so,
  // whatever names its BMC makes up.
  size_t maxSeries = 0;
};

class Collector {
 public:
  virtual ~Collector() = default;

  virtual void Describe(prom::DescSink& sink) = 0;

  // One run against the BMC, bounded by ctx: the backend is asked, the
  // metrics follow the answer, and a failure is logged as the collector's
  // lines have it. A refreshed collector runs only when its data is due
  // (Due); *ran says whether it did. Safe to call while Collect runs.
  virtual util::Error Run(const util::Context& ctx, bool* ran) = 0;

  // Whether Run would ask the backend now. Collectors that run on every
  // scrape always are.
  virtual bool Due() const { return true; }

  // Hands the current metrics over; asks nothing of the BMC.
  virtual void Collect(prom::Sink& sink) = 0;

  // What `extra_metrics` asks of the page, for a collector that adds to
  // it. Safe at any time; the designed page until called.
  virtual void SetExtraMetrics(const config::ExtraMetrics&) {}
};

}  // namespace metrics

#endif  // CORVANE_METRICS_COLLECTOR_H_
