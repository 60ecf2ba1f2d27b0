// The chassis collector: seven chassis status flags, read anew on every run.
#ifndef CORVANE_METRICS_CHASSIS_H_
#define CORVANE_METRICS_CHASSIS_H_

#include <array>
#include <memory>

#include "bmc/records.h"
#include "metrics/collector.h"
#include "metrics/exporter_families.h"
#include "prom/collector.h"

namespace metrics {

// The seven gauges, in the order they are described and handed over.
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

// The seven values a chassis status gives: 1 for each flag that is set.
ChassisState parseChassisStatus(const bmc::ChassisStatus& status);

class ChassisCollector : public Collector {
 public:
  explicit ChassisCollector(const Env& env);
  ChassisCollector(const ChassisCollector&) = delete;
  ChassisCollector& operator=(const ChassisCollector&) = delete;

  void Describe(prom::DescSink& sink) override;
  // One chassis status and the update of the gauges; on failure the
  // backend's error comes back unchanged, is logged, and no gauge moves.
  util::Error Run(const util::Context& ctx, bool* ran) override;
  void Collect(prom::Sink& sink) override;
  // ipmi_exporter: the exporter's families of the same answer.
  void SetExtraMetrics(const config::ExtraMetrics& em) override { peer_.SetOn(em.IPMIExporter); }

  void updateMetrics(const ChassisState& state);

 private:
  bmc::Backend& backend_;
  const Log& log_;
  ChassisMetrics metrics_;
  ExporterFamilies peer_{ChassisDescs()};
};

std::unique_ptr<Collector> NewChassisCollector(const Env& env);

}  // namespace metrics

#endif  // CORVANE_METRICS_CHASSIS_H_
