// The power collector: the DCMI power reading, the input voltage judged
// against fixed limits, and a health vector. Every run takes a fresh
// reading.
#ifndef CORVANE_METRICS_POWER_H_
#define CORVANE_METRICS_POWER_H_

#include <array>
#include <memory>
#include <string_view>

#include "bmc/records.h"
#include "metrics/collector.h"
#include "metrics/exporter_families.h"
#include "prom/collector.h"

namespace metrics {

// In the order they are described and handed over.
struct PowerMetrics {
  PowerMetrics();
  prom::Gauge currentPower;
  prom::Gauge avgPower;
  prom::Gauge maxPower;
  // Nothing adds to it or observes into the histogram: both go out empty,
  // kept so that the page carries the names dashboards expect.
  prom::Counter energyCounter;
  prom::GaugeVec healthStatus;  // label "component"
  prom::Gauge inputVoltage;
  prom::Histogram powerHistogram;

  std::array<const prom::Metric*, 7> List() const {
    return {&currentPower, &avgPower,     &maxPower,      &energyCounter,
            &healthStatus, &inputVoltage, &powerHistogram};
  }
};

// 0 ok, 1 warning, 2 critical; any word outside the table is critical.
double powerHealthState(std::string_view word);

class PowerCollector : public Collector {
 public:
  struct VoltageThreshold {
    double min;
    double max;
  };

  explicit PowerCollector(const Env& env);
  PowerCollector(const PowerCollector&) = delete;
  PowerCollector& operator=(const PowerCollector&) = delete;

  void Describe(prom::DescSink& sink) override;
  // A failed reading is logged and the "collector" series turns 2; the
  // other values stay.
  util::Error Run(const util::Context& ctx, bool* ran) override;
  void Collect(prom::Sink& sink) override;
  // ipmi_exporter: the exporter's families of the same answer.
  void SetExtraMetrics(const config::ExtraMetrics& em) override { peer_.SetOn(em.IPMIExporter); }

  // The gauges of a reading: what it carries changes, what it lacks stays.
  void parseBasicMetrics(const bmc::PowerReading& reading);
  // The supplies' and the overall health words.
  void parseHealthStatus(const bmc::PowerReading& reading);
  // Sets the "voltage" series and logs a voltage outside the limits.
  void checkVoltageSafety(double voltage);

  PowerMetrics& metrics() { return metrics_; }

 private:
  // One reading and both parsers.
  util::Error collect(const util::Context& ctx);

  bmc::Backend& backend_;
  const Log& log_;
  const VoltageThreshold voltageThreshold_{200.0, 240.0};
  PowerMetrics metrics_;
  ExporterFamilies peer_{DCMIDescs()};
};

std::unique_ptr<Collector> NewPowerCollector(const Env& env);

}  // namespace metrics

#endif  // CORVANE_METRICS_POWER_H_
