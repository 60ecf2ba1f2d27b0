// How each collector's last run went, for the status families that
// `extra_metrics: [status]` puts on the page: ipmi_up{collector},
// corvane_collector_last_success_timestamp_seconds{collector} and
// corvane_collector_duration_seconds{collector}; and corvane_build_info.
#ifndef CORVANE_METRICS_STATUS_H_
#define CORVANE_METRICS_STATUS_H_

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "prom/collector.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace metrics {

// The `collector` label values: the FreeIPMI-based IPMI exporter's names for
// the same data, so that its users' dashboards and rules filter alike.
inline constexpr const char* kCollectorBMC = "bmc";          // "mc info", "lan print"
inline constexpr const char* kCollectorChassis = "chassis";  // "chassis status"
inline constexpr const char* kCollectorDCMI = "dcmi";        // "dcmi power reading"
inline constexpr const char* kCollectorSEL = "sel";          // "sel info", "sel list"
inline constexpr const char* kCollectorIPMI = "ipmi";        // "sdr elist full"

struct CollectorState {
  bool attempted = false;  // no series before the first attempt
  bool up = false;         // the last attempt succeeded
  std::optional<util::WallTime> lastSuccess;
  util::Duration lastDuration{0};  // of the last attempt
};

// One collector's record of its runs. Safe for concurrent use.
class CollectorStatus {
 public:
  // Notes one run that ended at `end` with `err` after `took`. A run that
  // was cancelled (nobody waited for it, or the exporter is stopping) and
  // one that failed for want of the exporter's own resources change
  // nothing: neither says anything about the BMC.
  void Record(const util::Error& err, util::Duration took, util::WallTime end);
  CollectorState Get() const;

 private:
  mutable std::mutex mu_;
  CollectorState state_;
};

// Times one run on `clock` and records it when it ends.
class TimedRun {
 public:
  TimedRun(CollectorStatus& status, util::Clock& clock)
      : status_(status), clock_(clock), start_(clock.Now()) {}
  void End(const util::Error& err) { status_.Record(err, clock_.Now() - start_, clock_.WallNow()); }

 private:
  CollectorStatus& status_;
  util::Clock& clock_;
  const util::MonoTime start_;
};

struct NamedState {
  std::string collector;
  CollectorState state;
};

// The three status families, one series per collector that has had an
// attempt; a collector without a success yet reads 0 as its last success.
void CollectStatus(const std::vector<NamedState>& states, prom::Sink& sink);

// corvane_build_info{version, revision, compiler} 1.
void CollectBuildInfo(prom::Sink& sink);

// The descriptions of the status families and of corvane_build_info.
std::vector<prom::Desc> StatusDescs();

}  // namespace metrics

#endif  // CORVANE_METRICS_STATUS_H_
