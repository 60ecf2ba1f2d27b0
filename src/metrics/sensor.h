// The sensor collector: fan speeds and states, CPU and component temperatures
// and power-supply readings from "sdr elist full". A background task of its
// own runs ipmitool at the pace of the cache lifetime; a collection only
// copies the cached readings into the vectors and hands them over.
#ifndef CORVANE_METRICS_SENSOR_H_
#define CORVANE_METRICS_SENSOR_H_

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "exporter/extras.h"
#include "ipmi/runner.h"
#include "metrics/refresher.h"
#include "metrics/sdr.h"
#include "metrics/status.h"
#include "prom/collector.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace metrics {

// The eight vectors, in the order they are described and handed over.
struct SensorMetrics {
  prom::GaugeVec fanSpeed;
  prom::GaugeVec fanSpeedRatio;
  prom::GaugeVec fanSpeedState;
  prom::GaugeVec cpuTemp;
  prom::GaugeVec psuVoltage;
  prom::GaugeVec psuCurrent;
  prom::GaugeVec psuPower;
  prom::GaugeVec componentTemp;

  std::array<const prom::Metric*, 8> List() const {
    return {&fanSpeed,   &fanSpeedRatio, &fanSpeedState, &cpuTemp,
            &psuVoltage, &psuCurrent,    &psuPower,      &componentTemp};
  }
};

SensorMetrics NewSensorMetric();

// Key "first|second" (the two label values in label order) to a reading.
using SensorCache = std::map<std::string, double>;

struct SensorCachedData {
  SensorCache fanMetrics;
  SensorCache tempMetrics;
  SensorCache psuMetrics;
};

// Compiles the six sensor patterns now rather than on the first scrape.
void CompileSensorPatterns();

class SensorCollector : public prom::Collector {
 public:
  // Use NewSensorCollector, which also starts the background task.
  SensorCollector(const ipmi::Runner& client, util::Duration cacheTTL, util::Clock& clock);
  // Stops the background task, cancelling a refresh in progress.
  ~SensorCollector() override;
  SensorCollector(const SensorCollector&) = delete;
  SensorCollector& operator=(const SensorCollector&) = delete;

  // The eight vectors; with the ipmi_* sensor families on, theirs too.
  void Describe(prom::DescSink& sink) override;
  // Waits while the background task refreshes, unless ctx ends first: then
  // nothing is handed over. With the ipmi_* sensor families on, hands over
  // those of the last successful refresh beside the eight vectors, unless
  // they are stale.
  void Collect(const util::Context& ctx, prom::Sink& sink) override;

  // What `extra_metrics` asks of this collector. Sensors: every successful
  // refresh also reads the ipmi_* sensor families from its output (from
  // the next refresh on). Status: those families are withheld once their
  // refresh is older than SensorsStaleAfter, or three cache lifetimes when
  // that is 0. Meant for start-up, before serving; safe at any time.
  void SetExtraMetrics(const exporter::ExtraMetrics& em);

  // How the last refresh went (a tick that finds the data fresh is none).
  const CollectorStatus& status() const { return status_; }

  // Ends the background task: no further tick is taken, a refresh in
  // progress is cancelled. Idempotent. The process itself never calls it.
  void Stop();

  // For an owner that drives the pace itself and never starts the
  // background task (a collector built with the constructor, not
  // NewSensorCollector): one tick's work, run now on the caller's thread. It
  // refreshes only when the data is older than the cache lifetime.
  void RefreshIfStale(const util::Context& ctx) { tick(ctx); }

  // A copy of the caches, taken under the lock.
  SensorCachedData CachedDataForTesting();

  // Classifies one output line: at most one map entry, at most one series.
  // Fan states and component temperatures go straight into `sensor`.
  static void processSensor(SensorMetrics& sensor, std::string_view line, SensorCache& fan,
                            SensorCache& temp, SensorCache& psu);

 private:
  friend std::unique_ptr<SensorCollector> NewSensorCollector(const ipmi::Runner&, util::Duration,
                                                             util::Clock&);
  // One tick of the background task.
  void tick(const util::Context& ctx);
  // One run of "sdr elist full" (without mu_) and its parse (under mu_).
  util::Error Scrape(const util::Context& ctx);
  // REQUIRES: mu_ held.
  void updateMetricsFromCache();

  std::mutex mu_;  // guards lastUpdate_, cachedData_ and the direct sets
  const ipmi::Runner& client_;
  SensorMetrics sensor_;
  const util::Duration cacheTTL_;
  std::optional<util::MonoTime> lastUpdate_;  // unset: older than any lifetime
  SensorCachedData cachedData_;

  // The ipmi_* sensor families. sdrOn_ is also read by Describe, which
  // takes no lock; the rest is guarded by mu_.
  std::atomic<bool> sdrOn_{false};
  std::optional<util::Duration> sdrStaleAfter_;  // none: never withheld
  SDRFamilies sdr_;                              // of the last successful refresh
  std::optional<util::MonoTime> sdrUpdate_;      // when sdr_ was read

  util::Clock& clock_;
  CollectorStatus status_;
  Refresher refresher_;  // last: its thread uses everything above
};

// Builds the collector and starts its background task; runs no command.
// A lifetime <= 0 cannot drive the timer and is taken as 30 s.
std::unique_ptr<SensorCollector> NewSensorCollector(const ipmi::Runner& client,
                                                    util::Duration cacheTTL,
                                                    util::Clock& clock = util::RealClock());

}  // namespace metrics

#endif  // CORVANE_METRICS_SENSOR_H_
