// The chassis collector: seven chassis status flags from "chassis status",
// read anew on every collection while the scrape waits.
#ifndef CORVANE_METRICS_CHASSIS_H_
#define CORVANE_METRICS_CHASSIS_H_

#include <array>
#include <memory>
#include <string_view>

#include "ipmi/runner.h"
#include "metrics/shared_run.h"
#include "metrics/status.h"
#include "prom/collector.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace metrics {

// The seven gauges, in the order they are described, parsed and handed over.
struct ChassisMetrics {
  ChassisMetrics();
  prom::Gauge powerStatus;
  prom::Gauge powerOverload;
  prom::Gauge coolingFault;
  prom::Gauge driverFault;
  prom::Gauge chassisIntrusion;
  prom::Gauge mainPowerFault;
  prom::Gauge powerCtrlFault;

  std::array<prom::Gauge*, 7> All() {
    return {&powerStatus,      &powerOverload,  &coolingFault,  &driverFault,
            &chassisIntrusion, &mainPowerFault, &powerCtrlFault};
  }
  std::array<const prom::Metric*, 7> List() const {
    return {&powerStatus,      &powerOverload,  &coolingFault,  &driverFault,
            &chassisIntrusion, &mainPowerFault, &powerCtrlFault};
  }
};

// Values for the seven gauges, in ChassisMetrics order.
using ChassisState = std::array<double, 7>;

// 1 when `value`, lower-cased, equals `word`; else 0.
double parseBoolState(std::string_view value, std::string_view word);

// Reads the status keys line by line. Every key missing from the text gives 0;
// a later line with the same key wins.
ChassisState parseChassisStatus(std::string_view text);

class ChassisCollector : public prom::Collector {
 public:
  // `clock` times the runs for the collector's status.
  explicit ChassisCollector(const ipmi::Runner& client, util::Clock& clock = util::RealClock());
  ChassisCollector(const ChassisCollector&) = delete;
  ChassisCollector& operator=(const ChassisCollector&) = delete;

  void Describe(prom::DescSink& sink) override;
  // Never fails: a failed run is logged and the last values go out. One run
  // at a time: a collection that arrives while one runs shares its result.
  // A collection whose ctx ends stops waiting; the run is killed once no
  // collection waits for it.
  void Collect(const util::Context& ctx, prom::Sink& sink) override;

  void updateMetrics(const ChassisState& state);

  // How the last "chassis status" run went.
  const CollectorStatus& status() const { return status_; }

 private:
  // One "chassis status" run and the update of the gauges; on failure the
  // runner's error comes back unchanged and no gauge moves.
  util::Error collect(const util::Context& ctx);

  const ipmi::Runner& client_;
  ChassisMetrics metrics_;
  util::Clock& clock_;
  CollectorStatus status_;
  SharedRun mu_;  // last: a run in progress uses everything above
};

// Runs no command.
std::unique_ptr<ChassisCollector> NewChassisCollector(const ipmi::Runner& client,
                                                      util::Clock& clock = util::RealClock());

}  // namespace metrics

#endif  // CORVANE_METRICS_CHASSIS_H_
