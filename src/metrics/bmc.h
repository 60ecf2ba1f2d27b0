// The composite collector over the five BMC collectors, and their set-up.
#ifndef CORVANE_METRICS_BMC_H_
#define CORVANE_METRICS_BMC_H_

#include <atomic>
#include <memory>

#include "config/config.h"
#include "exporter/extras.h"
#include "exporter/registry.h"
#include "ipmi/runner.h"
#include "metrics/basic_info.h"
#include "metrics/chassis.h"
#include "metrics/power.h"
#include "metrics/sel.h"
#include "metrics/sensor.h"
#include "prom/collector.h"
#include "util/clock.h"

namespace metrics {

class BMCCollector : public exporter::Metric {
 public:
  BMCCollector(std::unique_ptr<BMCInfocollector> info, std::unique_ptr<ChassisCollector> chassis,
               std::unique_ptr<PowerCollector> power, std::unique_ptr<SELCollector> sel,
               std::unique_ptr<SensorCollector> sensor);

  void Describe(prom::DescSink& sink);
  // Asks the collectors strictly one after another, in field order. With
  // the status families on, then hands over how each collector's last run
  // went, and corvane_build_info.
  void Collect(const util::Context& ctx, prom::Sink& sink) override;

  // What `extra_metrics` asks of this BMC's page (off until called: the
  // designed page). Meant for start-up, before serving; safe at any time.
  // Each BMCCollector has its own.
  void SetExtraMetrics(const exporter::ExtraMetrics& em);

 private:
  std::unique_ptr<BMCInfocollector> info_;
  std::unique_ptr<ChassisCollector> chassis_;
  std::unique_ptr<PowerCollector> power_;
  std::unique_ptr<SELCollector> sel_;
  std::unique_ptr<SensorCollector> sensor_;
  std::atomic<bool> status_{false};
};

// Builds the five collectors over one BMC's runner; starts the background
// tasks. The runner must outlive the collector. Its page is the designed
// one until SetExtraMetrics says otherwise.
std::shared_ptr<BMCCollector> NewBMCCollector(const ipmi::Runner& client, const config::Config& cfg,
                                              util::Clock& clock = util::RealClock());

// The collector package's part of the registration phase: compiles the
// patterns, loads the BMC section from config::kConfigPath (fatal on error), builds
// the one shared Client and the composite, and registers it. Returns the
// composite, for the settings read later (SetExtraMetrics).
std::shared_ptr<BMCCollector> SetUpCollectors(exporter::Registry& registry);

}  // namespace metrics

#endif  // CORVANE_METRICS_BMC_H_
