// How each collector's runs went: the one record from which ipmi_up is read
// on every page, and the status families that `extra_metrics: [status]`
// puts on the single-BMC page: ipmi_up{collector},
// corvane_collector_last_success_timestamp_seconds{collector},
// corvane_collector_duration_seconds{collector},
// corvane_collector_failures_total{collector,cause}; and corvane_build_info.
#ifndef CORVANE_METRICS_STATUS_H_
#define CORVANE_METRICS_STATUS_H_

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "prom/collector.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace metrics {

// Why a run came out as it did.
enum class Cause {
  kOK,
  kBMC,       // the BMC (or ipmitool) answered with a failure
  kTimeout,   // the BMC did not answer within the time-out
  kDeadline,  // the scrape's own deadline cut the run (fleet)
  kNoSlot,    // no ipmitool child slot was to be had (fleet)
  kExporter,  // the exporter could not start the run: descriptors, processes, memory
};
inline constexpr size_t kCauses = 6;

// The `cause` label value: "bmc", "timeout", "deadline", "no_slot",
// "exporter" ("ok" for kOK).
const char* CauseName(Cause c);

// The cause of a run that ended with `err`; none for a run that was
// cancelled (nobody waited for it, or the exporter is stopping), which
// says nothing at all.
std::optional<Cause> CauseOf(const util::Error& err);

struct CollectorState {
  bool attempted = false;  // no series before the first attempt
  bool up = false;         // the last attempt succeeded: ipmi_up
  Cause cause = Cause::kOK;
  std::optional<util::WallTime> lastSuccess;
  util::Duration lastDuration{0};            // of the last attempt
  std::array<uint64_t, kCauses> failures{};  // attempts that failed, by cause
};

// One collector's record of its runs. Safe for concurrent use.
class CollectorStatus {
 public:
  // Notes one attempt that ended at `end` after `took`.
  void Record(Cause cause, util::Duration took, util::WallTime end);
  // The same for a run that ended with `err`; a cancelled one changes
  // nothing.
  void Record(const util::Error& err, util::Duration took, util::WallTime end);
  CollectorState Get() const;

 private:
  mutable std::mutex mu_;
  CollectorState state_;
};

struct NamedState {
  std::string collector;
  CollectorState state;
};

// The status families, one series per collector that has had an attempt
// (for the failures, one per cause); a collector without a success yet
// reads 0 as its last success.
void CollectStatus(const std::vector<NamedState>& states, prom::Sink& sink);

// ipmi_up{collector} alone: the one place its value is read from a status
// record. For the collectors that have had an attempt; with `everyOne`, for
// every collector, 0 for one without an attempt (the fleet page's).
void CollectUp(const std::vector<NamedState>& states, prom::Sink& sink, bool everyOne = false);

// corvane_build_info{version, revision, compiler} 1.
void CollectBuildInfo(prom::Sink& sink);

// The descriptions of the status families and of corvane_build_info.
std::vector<prom::Desc> StatusDescs();

}  // namespace metrics

#endif  // CORVANE_METRICS_STATUS_H_
