// The system event log collector: entry count, free space, overflow, and per
// event category the number of entries and the newest entry's time. A
// background task refreshes from "sel info" and "sel list"; a scrape only
// hands over what the last successful refresh left.
#ifndef CORVANE_METRICS_SEL_H_
#define CORVANE_METRICS_SEL_H_

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ipmi/runner.h"
#include "metrics/refresher.h"
#include "metrics/status.h"
#include "prom/collector.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/duration.h"
#include "util/error.h"

namespace metrics {

struct SELMetrics {
  prom::Gauge entriesTotal;
  prom::Gauge freeSpace;
  prom::GaugeVec countByState;
  prom::GaugeVec countByName;
  prom::GaugeVec latestTimestamp;

  std::array<const prom::Metric*, 5> List() const {
    return {&entriesTotal, &freeSpace, &countByState, &countByName, &latestTimestamp};
  }
};

using SELInfo = std::map<std::string, double>;
// Keys "id", "date", "time", "sensor", "event", "state", "timestamp".
using SELEntry = std::map<std::string, std::string>;

// Compiles the two event log patterns now rather than on the first refresh.
void CompileSELPatterns();

SELInfo parseSELInfo(std::string_view text);
std::vector<SELEntry> parseSELList(std::string_view text);
// "temperature", "fan", "power", "memory" or "other".
std::string classifyEvent(std::string_view text);
// Seconds since the Unix epoch of "MM/DD/YYYY | hh:mm:ss" as the event list
// prints it (see sel.cpp for the accepted forms); 0 when it does not read.
double parseTimestamp(std::string_view text);

// A planned time as the log line prints it: "2006-01-02 15:04:05.999999999
// -0700 MST m=+12.345678901", in local time, then `sinceStart`, the reading
// of the monotonic clock.
std::string FormatGoTime(util::WallTime t, util::Duration sinceStart);

class SELCollector : public prom::Collector {
 public:
  // Use NewSELCollector, which also starts the background task.
  SELCollector(const ipmi::Runner& client, util::Duration cacheTTL, util::Clock& clock);
  // Stops the background task, cancelling a refresh in progress.
  ~SELCollector() override;
  SELCollector(const SELCollector&) = delete;
  SELCollector& operator=(const SELCollector&) = delete;

  void Describe(prom::DescSink& sink) override;
  // Waits while a refresh runs, unless ctx ends first: then nothing is
  // handed over. Runs no command.
  void Collect(const util::Context& ctx, prom::Sink& sink) override;

  // Ends the background task, cancelling a refresh in progress. Idempotent.
  // The process itself never calls it.
  void Stop();

  // For an owner that drives the pace itself and never starts the
  // background task (a collector built with the constructor, not
  // NewSELCollector): one tick's work, run now on the caller's thread. It
  // refreshes only when the data is older than the cache lifetime.
  void RefreshIfStale(const util::Context& ctx) { tick(ctx); }
  // How the last refresh went (a tick that finds the data fresh is none).
  const CollectorStatus& status() const { return status_; }

 private:
  friend std::unique_ptr<SELCollector> NewSELCollector(const ipmi::Runner&, util::Duration,
                                                       util::Clock&);
  // One tick of the background task.
  void tick(const util::Context& ctx);
  // One refresh: both commands (without mu_), then the update (under mu_).
  util::Error collect(const util::Context& ctx);
  // REQUIRES: mu_ held.
  void updateMetrics(const SELInfo& info, const std::vector<SELEntry>& entries);

  std::mutex mu_;  // guards lastUpdate_ and the metrics' updates
  const ipmi::Runner& client_;
  SELMetrics metrics_;
  std::optional<util::MonoTime> lastUpdate_;  // unset: older than any lifetime
  const util::Duration cacheTTL_;

  util::Clock& clock_;
  CollectorStatus status_;
  Refresher refresher_;  // last: its thread uses everything above
};

// Builds the collector and starts its background task; runs no command.
// A lifetime <= 0 cannot drive the timer and is taken as 30 s.
std::unique_ptr<SELCollector> NewSELCollector(const ipmi::Runner& client, util::Duration cacheTTL,
                                              util::Clock& clock = util::RealClock());

}  // namespace metrics

#endif  // CORVANE_METRICS_SEL_H_
