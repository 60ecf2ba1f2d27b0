// The system event log collector: entry count, free space, overflow, and per
// event category the number of entries and the newest entry's time. It is
// refreshed from the event-log summary and entries at the pace of the cache
// lifetime; a scrape only hands over what the last successful refresh left.
#ifndef CORVANE_METRICS_SEL_H_
#define CORVANE_METRICS_SEL_H_

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bmc/records.h"
#include "metrics/collector.h"
#include "metrics/exporter_families.h"
#include "prom/collector.h"
#include "util/clock.h"
#include "util/duration.h"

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

// "temperature", "fan", "power", "memory" or "other".
std::string classifyEvent(std::string_view text);

// A planned time as the log line prints it: "2006-01-02 15:04:05.999999999
// -0700 MST m=+12.345678901", in local time, then `sinceStart`, the reading
// of the monotonic clock.
std::string FormatGoTime(util::WallTime t, util::Duration sinceStart);

class SELCollector : public Collector {
 public:
  explicit SELCollector(const Env& env);
  SELCollector(const SELCollector&) = delete;
  SELCollector& operator=(const SELCollector&) = delete;

  void Describe(prom::DescSink& sink) override;
  // One refresh when the data is older than the cache lifetime ("开始定期采集
  // SEL 数据", both questions, the update, "数据采集完成，下次采集时间: ...");
  // nothing when it is fresh.
  util::Error Run(const util::Context& ctx, bool* ran) override;
  bool Due() const override;
  // Runs nothing and changes nothing.
  void Collect(prom::Sink& sink) override;
  // ipmi_exporter: the exporter's families of the same answer.
  void SetExtraMetrics(const config::ExtraMetrics& em) override { peer_.SetOn(em.IPMIExporter); }

 private:
  // One refresh: both questions (without mu_), then the update (under mu_).
  util::Error collect(const util::Context& ctx);
  // REQUIRES: mu_ held.
  void updateMetrics(const bmc::SELInfo& info, const std::vector<bmc::SELEntry>& entries);

  mutable std::mutex mu_;  // guards lastUpdate_ and the metrics' updates
  bmc::Backend& backend_;
  util::Clock& clock_;
  const Log& log_;
  SELMetrics metrics_;
  std::optional<util::MonoTime> lastUpdate_;  // unset: older than any lifetime
  const util::Duration cacheTTL_;
  ExporterFamilies peer_{SELDescs()};
};

std::unique_ptr<Collector> NewSELCollector(const Env& env);

}  // namespace metrics

#endif  // CORVANE_METRICS_SEL_H_
