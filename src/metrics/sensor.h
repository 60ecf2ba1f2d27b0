// The sensor collector: fan speeds and states, CPU and component temperatures
// and power-supply readings from the BMC's sensor list. It is refreshed at
// the pace of the cache lifetime; a collection only copies the cached
// readings into the vectors and hands them over.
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

#include "bmc/records.h"
#include "config/settings.h"
#include "metrics/collector.h"
#include "metrics/sdr.h"
#include "prom/collector.h"
#include "util/clock.h"
#include "util/duration.h"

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

// What these families read of a sensor: a name and a status each one word
// of ASCII letters, digits and "_", a reading that is not negative, with a
// unit after it (ipmitool prints "unspecified" where a sensor has none).
// `psuUnit`: the unit, or a state text printed after it, names Volts, Amps
// or Watts.
struct SensorReading {
  std::string_view name;
  std::string_view status;
  double value = 0;
  bool psuUnit = false;
};
std::optional<SensorReading> ReadingOf(const bmc::Sensor& sensor);

// Compiles the five name patterns now rather than on the first refresh.
void CompileSensorPatterns();

class SensorCollector : public Collector {
 public:
  explicit SensorCollector(const Env& env);
  SensorCollector(const SensorCollector&) = delete;
  SensorCollector& operator=(const SensorCollector&) = delete;

  // The eight vectors; with the ipmi_* sensor families on, theirs too.
  void Describe(prom::DescSink& sink) override;
  // One refresh when the last attempt is older than the cache lifetime
  // (failed attempts count too, so a dead BMC is retried at the same pace).
  util::Error Run(const util::Context& ctx, bool* ran) override;
  bool Due() const override;
  // With the ipmi_* sensor families on, hands over those of the last
  // successful refresh beside the eight vectors, unless they are stale.
  void Collect(prom::Sink& sink) override;

  // What `extra_metrics` asks of this collector. Sensors: every successful
  // refresh also reads the ipmi_* sensor families from its sensor list
  // (from the next refresh on). Status: those families are withheld once
  // their refresh is older than SensorsStaleAfter, or three cache lifetimes
  // when that is 0. Safe at any time.
  void SetExtraMetrics(const config::ExtraMetrics& em) override;

  // A copy of the caches, taken under the lock.
  SensorCachedData CachedDataForTesting();

  // Classifies one sensor: at most one map entry, at most one series. Fan
  // states and component temperatures go straight into `sensor`.
  static void processSensor(SensorMetrics& metrics, const bmc::Sensor& sensor, SensorCache& fan,
                            SensorCache& temp, SensorCache& psu);

 private:
  // One sensor list (without mu_) and its reading (under mu_).
  util::Error Scrape(const util::Context& ctx);
  // REQUIRES: mu_ held.
  void updateMetricsFromCache();

  mutable std::mutex mu_;  // guards lastUpdate_, cachedData_ and the direct sets
  bmc::Backend& backend_;
  util::Clock& clock_;
  const Log& log_;
  SensorMetrics sensor_;
  const util::Duration cacheTTL_;
  const size_t maxSensors_;
  std::optional<util::MonoTime> lastUpdate_;  // unset: older than any lifetime
  SensorCachedData cachedData_;

  // The ipmi_* sensor families. sdrOn_ is also read by Describe, which
  // takes no lock; the rest is guarded by mu_.
  std::atomic<bool> sdrOn_{false};
  std::optional<util::Duration> sdrStaleAfter_;  // none: never withheld
  SDRFamilies sdr_;                              // of the last successful refresh
  std::optional<util::MonoTime> sdrUpdate_;      // when sdr_ was read
};

std::unique_ptr<Collector> NewSensorCollector(const Env& env);

}  // namespace metrics

#endif  // CORVANE_METRICS_SENSOR_H_
