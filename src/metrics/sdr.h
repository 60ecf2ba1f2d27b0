// Every sensor of the BMC, under the metric names of the FreeIPMI-based IPMI
// exporter (ipmi_temperature_celsius, ipmi_fan_speed_rpm, ...
// ipmi_sensor_state), whatever the BMC's vendor calls its sensors. These
// families come beside the sensor collector's own and are read from the same
// sensor list; everything here is a pure function of it.
#ifndef CORVANE_METRICS_SDR_H_
#define CORVANE_METRICS_SDR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bmc/records.h"
#include "prom/collector.h"

namespace metrics {

// The family pair a sensor falls into. Fans are sensors that read in RPM,
// and sensors that read in percent on a fan device (entity 29) or with
// "fan" in their name.
enum class SDRKind { kTemperature, kFanSpeed, kFanRatio, kVoltage, kCurrent, kPower, kOther };

struct SDRSample {
  SDRKind kind = SDRKind::kOther;
  // For kOther: the unit in lower case, other characters as "_" ("cfm",
  // "percent", "unspecified"); for state texts only, the IPMI sensor type
  // (SensorTypeLabel); "unknown" when the BMC gives no reading.
  std::string type;
  // In the family's unit (Celsius, a 0..1 ratio); NaN for state texts only;
  // none without a reading.
  std::optional<double> value;
  // 0 nominal, 1 warning, 2 critical, NaN without a reading: the worse of
  // the status (at or past a non-critical threshold is nominal, as FreeIPMI
  // reads it) and of the discrete state texts.
  double state = 0;
};

// Nothing for a sensor whose status is none of ok, ns, nc, cr, nr, lnc, unc,
// lcr, ucr, lnr, unr.
std::optional<SDRSample> ClassifySensor(const bmc::Sensor& sensor);

// The label values of a sensor: its number ("0x0e") and entity ("7.1").
std::string SensorIDLabel(const bmc::Sensor& sensor);
std::string EntityLabel(const bmc::Sensor& sensor);

// FreeIPMI's name of an IPMI sensor type ("Power Supply", "Memory",
// "OEM Reserved" for C0h and up); "discrete" for a code it has no name for
// or 0 (not known).
std::string SensorTypeLabel(uint8_t sensorType);

// 0, 1 or 2 for one discrete state text as ipmitool prints it ("Failure
// detected" 2, "Redundancy Degraded" 1, "Presence detected" 0).
int DiscreteStateSeverity(std::string_view text);

// What one sensor list gives: the families with their series, ready for a
// collection's sink, and what was left out.
struct SDRFamilies {
  // In a fixed order; a family without series is left out. Labels: id,
  // name, entity, and type on ipmi_sensor_value and ipmi_sensor_state.
  std::vector<prom::MetricFamily> families;
  // Lines whose id, name and entity repeat an earlier line's; the first
  // line is kept. firstDuplicate names the first one dropped.
  size_t duplicates = 0;
  std::string firstDuplicate;
  // Sensors past the limit, left out (with those the list itself left out).
  size_t overLimit = 0;
};

// The most sensors one output gives families for. A BMC's sensor
// repository holds a few hundred; a runaway output (16 MiB of distinct lines
// made 313,000 sensors, 626,000 series and 650 MB) must not take the
// exporter's memory.
inline constexpr size_t kMaxSDRSensors = 10000;

SDRFamilies SDRFamiliesOf(const bmc::SensorList& list, size_t maxSensors = kMaxSDRSensors);

// The descriptions of all thirteen families, in the order they are handed over.
std::vector<prom::Desc> SDRDescs();

}  // namespace metrics

#endif  // CORVANE_METRICS_SDR_H_
