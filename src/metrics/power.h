// The power collector: the DCMI power reading, the input voltage judged
// against fixed limits, and a health vector. Every collection takes a fresh
// reading while the scrape waits.
#ifndef CORVANE_METRICS_POWER_H_
#define CORVANE_METRICS_POWER_H_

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

class PowerCollector : public prom::Collector {
 public:
  struct VoltageThreshold {
    double min;
    double max;
  };

  // `clock` times the readings for the collector's status.
  explicit PowerCollector(const ipmi::Runner& client, util::Clock& clock = util::RealClock());
  PowerCollector(const PowerCollector&) = delete;
  PowerCollector& operator=(const PowerCollector&) = delete;

  void Describe(prom::DescSink& sink) override;
  // Never fails: a failed reading is logged, the "collector" series turns 2
  // and the last values go out. One reading at a time: a collection that
  // arrives while one is taken shares it. A collection whose ctx ends stops
  // waiting; the reading is killed once no collection waits for it.
  void Collect(const util::Context& ctx, prom::Sink& sink) override;

  // Both always return no error; lines they do not know change nothing.
  util::Error parseBasicMetrics(std::string_view text);
  util::Error parseHealthStatus(std::string_view text);
  // Sets the "voltage" series and logs a voltage outside the limits.
  void checkVoltageSafety(double voltage);

  PowerMetrics& metrics() { return metrics_; }
  // How the last reading went.
  const CollectorStatus& status() const { return status_; }

 private:
  // One "dcmi power reading" and both parsers.
  util::Error collect(const util::Context& ctx);

  const ipmi::Runner& client_;
  const VoltageThreshold voltageThreshold_{200.0, 240.0};
  PowerMetrics metrics_;
  util::Clock& clock_;
  CollectorStatus status_;
  SharedRun mu_;  // last: a reading in progress uses everything above
};

// Runs no command.
std::unique_ptr<PowerCollector> NewPowerCollector(const ipmi::Runner& client,
                                                  util::Clock& clock = util::RealClock());

}  // namespace metrics

#endif  // CORVANE_METRICS_POWER_H_
