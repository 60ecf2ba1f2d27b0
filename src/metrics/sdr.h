// Every sensor of "sdr elist full", under the metric names of the
// FreeIPMI-based IPMI exporter (ipmi_temperature_celsius, ipmi_fan_speed_rpm,
// ... ipmi_sensor_state), whatever the BMC's vendor calls its sensors. These
// families come beside the sensor collector's own and are read from the same
// output; everything here is a pure function of the text.
#ifndef CORVANE_METRICS_SDR_H_
#define CORVANE_METRICS_SDR_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prom/collector.h"

namespace metrics {

// One sensor line of "sdr elist", e.g.
//   "Ambient Temp     | 0Eh | ok  |  7.1 | 29 degrees C"
//   "PS 2 Status      | 5Ah | ok  | 10.2 | Presence detected, Power Supply AC lost"
struct SDRLine {
  std::string name;    // trimmed; each invalid UTF-8 sequence replaced by U+FFFD
  std::string id;      // the sensor number, "0Eh" as "0x0e"
  std::string status;  // ok, ns, nc, cr, nr, lnc, unc, lcr, ucr, lnr or unr
  std::string entity;  // "7.1", "32.11", "210.1"
  // "No Reading" or "Disabled": the BMC has no reading for the sensor.
  bool noReading = false;
  // A number leads the reading: its value and the unit printed after it
  // ("degrees C", "RPM", "percent"; empty when none follows).
  std::optional<double> value;
  std::string unit;
  // Discrete state texts, after the unit or alone ("Presence detected").
  std::vector<std::string> states;
};

// Reads one line. Nothing for a line that is no sensor: garbage, a line with
// more or fewer than five columns (a "|" in the name), an unknown status, a
// malformed sensor number or entity, a reading that starts like a number but
// is none ("1.2.3 degrees C", "nan RPM"), an overlong name or unit, and the
// locator rows of "elist all" ("Dynamic MC @ 20h", "Logical FRU @00h").
std::optional<SDRLine> ParseSDRLine(std::string_view line);

// The family pair a sensor falls into. Fans are sensors that read in RPM,
// and sensors that read in percent on a fan device (entity 29) or with
// "fan" in their name.
enum class SDRKind { kTemperature, kFanSpeed, kFanRatio, kVoltage, kCurrent, kPower, kOther };

struct SDRSample {
  SDRKind kind = SDRKind::kOther;
  // For kOther: the unit in lower case, other characters as "_" ("cfm",
  // "percent", "unspecified"), "discrete" for state texts only, "unknown"
  // when the BMC gives no reading.
  std::string type;
  // In the family's unit (Celsius, a 0..1 ratio); none without a reading.
  std::optional<double> value;
  // 0 nominal, 1 warning, 2 critical, NaN without a reading: the worse of
  // the status and of the discrete state texts.
  double state = 0;
};

SDRSample ClassifySDRLine(const SDRLine& line);

// 0, 1 or 2 for one discrete state text as ipmitool prints it ("Failure
// detected" 2, "Redundancy Degraded" 1, "Presence detected" 0).
int DiscreteStateSeverity(std::string_view text);

// What one "sdr elist full" output gives: the families with their series,
// ready for a collection's sink, and what was left out.
struct SDRFamilies {
  // In a fixed order; a family without series is left out. Labels: id,
  // name, entity, and type on ipmi_sensor_value and ipmi_sensor_state.
  std::vector<prom::MetricFamily> families;
  // Lines whose id, name and entity repeat an earlier line's; the first
  // line is kept. firstDuplicate names the first one dropped.
  size_t duplicates = 0;
  std::string firstDuplicate;
  // Sensor lines past kMaxSDRSensors, left out.
  size_t overLimit = 0;
};

// The most sensors one output gives families for. A BMC's sensor
// repository holds a few hundred; a runaway output (16 MiB of distinct lines
// made 313,000 sensors, 626,000 series and 650 MB) must not take the
// exporter's memory.
inline constexpr size_t kMaxSDRSensors = 10000;

SDRFamilies ParseSDRFamilies(std::string_view output);

// The descriptions of all thirteen families, in the order they are handed over.
std::vector<prom::Desc> SDRDescs();

}  // namespace metrics

#endif  // CORVANE_METRICS_SDR_H_
