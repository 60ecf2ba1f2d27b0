#include "metrics/sdr.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>
#include <utility>

#include "util/strconv.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace metrics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The status column: "sdr elist" prints the threshold forms (lnc ... unr),
// "sdr list" the short ones (nc, cr, nr); ns is "no reading" (not scanned,
// unavailable or disabled). The states are FreeIPMI's default
// interpretation of threshold sensors, which the FreeIPMI-based exporter
// serves: at or past a non-critical threshold is still nominal; past a
// critical or non-recoverable one is critical. A threshold sensor is never
// a warning; warnings come from the discrete state texts.
std::optional<double> StatusState(std::string_view status) {
  static constexpr std::pair<std::string_view, double> kStates[] = {
      {"ok", 0},  {"nc", 0}, {"lnc", 0}, {"unc", 0}, {"cr", 2},    {"lcr", 2},
      {"ucr", 2}, {"nr", 2}, {"lnr", 2}, {"unr", 2}, {"ns", kNaN},
  };
  for (const auto& [word, state] : kStates)
    if (status == word) return state;
  return std::nullopt;
}

// How ipmitool's discrete state texts read. The first entry found in a text
// (any case, not right after a letter) decides; an entry that holds a word of
// other severity comes before that word's entry ("Non-Critical" before
// "Critical", "Predictive Failure" before "Failure", "input lost" before
// "out-of-range"). A text that matches nothing is nominal.
constexpr std::pair<std::string_view, int> kDiscreteStates[] = {
    {"non-recoverable", 2},         // Transition to Non-recoverable
    {"input lost", 2},              // Power Supply input lost (AC/DC), ... or out-of-range
    {"non-critical", 1},            // Transition to Non-Critical from OK
    {"predictive failure", 1},      // drive slot, power supply
    {"critical", 2},                // Transition to Critical from less severe, In Critical Array
    {"failure", 2},                 // Failure detected, FRB1/BIST failure
    {"failed", 2},                  // In Failed Array, Memory Scrub Failed
    {"fault", 2},                   // Drive Fault
    {"ac lost", 2},                 // Power Supply AC lost
    {"uncorrectable", 2},           // Uncorrectable ECC
    {"correctable", 1},             // Correctable ECC, Correctable Machine Check Error
    {"redundancy lost", 2},         // Redundancy Lost
    {"insufficient resources", 2},  // Non-Redundant:Insufficient Resources
    {"thermal trip", 2},            // processor
    {"ierr", 2},                    // processor
    {"configuration error", 2},     // processor, power supply
    {"non-redundant", 1},           // Non-Redundant:Sufficient Resources from ...
    {"degraded", 1},                // Redundancy Degraded
    {"out-of-range", 1},            // Power Supply input out-of-range, but present
    {"limit reached", 1},           // Correctable ECC logging limit reached
    {"limit exceeded", 1},          // Limit Exceeded
};

// FreeIPMI's names of the IPMI sensor types, by type code: the `type` label
// of a sensor that reports states only, as the FreeIPMI-based exporter
// gives it.
constexpr std::string_view kSensorTypeNames[] = {
    "",                                     // 00h reserved
    "Temperature",                          // 01h
    "Voltage",                              // 02h
    "Current",                              // 03h
    "Fan",                                  // 04h
    "Physical Security",                    // 05h
    "Platform Security Violation Attempt",  // 06h
    "Processor",                            // 07h
    "Power Supply",                         // 08h
    "Power Unit",                           // 09h
    "Cooling Device",                       // 0Ah
    "Other Units Based Sensor",             // 0Bh
    "Memory",                               // 0Ch
    "Drive Slot",                           // 0Dh
    "POST Memory Resize",                   // 0Eh
    "System Firmware Progress",             // 0Fh
    "Event Logging Disabled",               // 10h
    "Watchdog 1",                           // 11h
    "System Event",                         // 12h
    "Critical Interrupt",                   // 13h
    "Button Switch",                        // 14h
    "Module Board",                         // 15h
    "Microcontroller Coprocessor",          // 16h
    "Add In Card",                          // 17h
    "Chassis",                              // 18h
    "Chip Set",                             // 19h
    "Other Fru",                            // 1Ah
    "Cable Interconnect",                   // 1Bh
    "Terminator",                           // 1Ch
    "System Boot Initiated",                // 1Dh
    "Boot Error",                           // 1Eh
    "OS Boot",                              // 1Fh
    "OS Critical Stop",                     // 20h
    "Slot Connector",                       // 21h
    "System ACPI Power State",              // 22h
    "Watchdog 2",                           // 23h
    "Platform Alert",                       // 24h
    "Entity Presence",                      // 25h
    "Monitor ASIC IC",                      // 26h
    "LAN",                                  // 27h
    "Management Subsystem Health",          // 28h
    "Battery",                              // 29h
    "Session Audit",                        // 2Ah
    "Version Change",                       // 2Bh
    "FRU State",                            // 2Ch
};

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// `word` (lower case) occurs in `lower` where no letter precedes it, so that
// "fault" does not match inside "default".
bool HasWord(std::string_view lower, std::string_view word) {
  for (size_t at = lower.find(word); at != std::string_view::npos; at = lower.find(word, at + 1))
    if (at == 0 || !IsLetter(lower[at - 1])) return true;
  return false;
}

// "CFM" -> "cfm", "cu feet" -> "cu_feet".
std::string TypeLabel(std::string_view unit) {
  std::string out;
  for (char c : unit) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || IsDigit(l))
      out.push_back(l);
    else if (!out.empty() && out.back() != '_')
      out.push_back('_');
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "unspecified" : out;
}

bool IsFanByName(std::string_view name) {
  return util::ToLowerASCII(name).find("fan") != std::string::npos;
}

// The families, in hand-over order.
enum Family {
  kTemperatureValue,
  kTemperatureState,
  kFanSpeedValue,
  kFanRatioValue,
  kFanState,
  kVoltageValue,
  kVoltageState,
  kCurrentValue,
  kCurrentState,
  kPowerValue,
  kPowerState,
  kSensorValue,
  kSensorState,
  kFamilyCount,
};

struct FamilyText {
  std::string_view name;
  std::string_view help;
};

constexpr FamilyText kFamilies[kFamilyCount] = {
    {"ipmi_temperature_celsius",
     "Temperature reading of a BMC sensor in degrees Celsius (Fahrenheit and Kelvin converted)."},
    {"ipmi_temperature_state",
     "State of a temperature sensor (0=nominal, 1=warning, 2=critical, NaN=no reading)."},
    {"ipmi_fan_speed_rpm", "Fan speed reading of a BMC sensor in revolutions per minute."},
    {"ipmi_fan_speed_ratio",
     "Fan speed of a BMC sensor that reads in percent, as a ratio (0 to 1)."},
    {"ipmi_fan_speed_state",
     "State of a fan sensor (0=nominal, 1=warning, 2=critical, NaN=no reading)."},
    {"ipmi_voltage_volts", "Voltage reading of a BMC sensor in volts."},
    {"ipmi_voltage_state",
     "State of a voltage sensor (0=nominal, 1=warning, 2=critical, NaN=no reading)."},
    {"ipmi_current_amperes", "Current reading of a BMC sensor in amperes."},
    {"ipmi_current_state",
     "State of a current sensor (0=nominal, 1=warning, 2=critical, NaN=no reading)."},
    {"ipmi_power_watts", "Power reading of a BMC sensor in watts."},
    {"ipmi_power_state",
     "State of a power sensor (0=nominal, 1=warning, 2=critical, NaN=no reading)."},
    {"ipmi_sensor_value",
     "Reading of a BMC sensor of another kind, NaN for a sensor that reports states only; "
     "type is its unit, or the IPMI sensor type of a sensor that reports states only."},
    {"ipmi_sensor_state",
     "State of a BMC sensor of another kind (0=nominal, 1=warning, 2=critical, NaN=no "
     "reading); type is its unit, the IPMI sensor type (discrete when not known) for a "
     "sensor that reports states only, unknown when it gives no reading."},
};

Family ValueFamily(SDRKind k) {
  switch (k) {
    case SDRKind::kTemperature:
      return kTemperatureValue;
    case SDRKind::kFanSpeed:
      return kFanSpeedValue;
    case SDRKind::kFanRatio:
      return kFanRatioValue;
    case SDRKind::kVoltage:
      return kVoltageValue;
    case SDRKind::kCurrent:
      return kCurrentValue;
    case SDRKind::kPower:
      return kPowerValue;
    case SDRKind::kOther:
      break;
  }
  return kSensorValue;
}

Family StateFamily(SDRKind k) {
  switch (k) {
    case SDRKind::kTemperature:
      return kTemperatureState;
    case SDRKind::kFanSpeed:
    case SDRKind::kFanRatio:
      return kFanState;
    case SDRKind::kVoltage:
      return kVoltageState;
    case SDRKind::kCurrent:
      return kCurrentState;
    case SDRKind::kPower:
      return kPowerState;
    case SDRKind::kOther:
      break;
  }
  return kSensorState;
}

}  // namespace

std::string SensorTypeLabel(uint8_t sensorType) {
  if (sensorType >= 0xc0) return "OEM Reserved";
  if (sensorType > 0 && sensorType < std::size(kSensorTypeNames))
    return std::string(kSensorTypeNames[sensorType]);
  return "discrete";
}

int DiscreteStateSeverity(std::string_view text) {
  std::string lower = util::ToLowerASCII(text);
  for (const auto& [words, severity] : kDiscreteStates)
    if (HasWord(lower, words)) return severity;
  return 0;
}

std::string SensorIDLabel(const bmc::Sensor& sensor) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", sensor.number);
  return buf;
}

std::string EntityLabel(const bmc::Sensor& sensor) {
  return std::to_string(sensor.entityID) + "." + std::to_string(sensor.entityInstance);
}

std::optional<SDRSample> ClassifySensor(const bmc::Sensor& line) {
  std::optional<double> status = StatusState(line.status);
  if (!status) return std::nullopt;
  SDRSample s;
  const bool noReading = line.noReading || line.status == "ns";

  if (line.value) {
    const std::string& u = line.unit;
    double v = *line.value;
    if (util::EqualFoldASCII(u, "degrees C")) {
      s.kind = SDRKind::kTemperature;
    } else if (util::EqualFoldASCII(u, "degrees F")) {
      s.kind = SDRKind::kTemperature;
      v = (v - 32) * 5 / 9;
    } else if (util::EqualFoldASCII(u, "degrees K")) {
      s.kind = SDRKind::kTemperature;
      v -= 273.15;
    } else if (util::EqualFoldASCII(u, "RPM")) {
      s.kind = SDRKind::kFanSpeed;
    } else if (util::EqualFoldASCII(u, "percent") &&
               (line.entityID == 29 || IsFanByName(line.name))) {
      s.kind = SDRKind::kFanRatio;
      v /= 100;
    } else if (util::EqualFoldASCII(u, "Volts")) {
      s.kind = SDRKind::kVoltage;
    } else if (util::EqualFoldASCII(u, "Amps")) {
      s.kind = SDRKind::kCurrent;
    } else if (util::EqualFoldASCII(u, "Watts")) {
      s.kind = SDRKind::kPower;
    } else {
      s.type = TypeLabel(u);
    }
    if (!noReading) s.value = v;
  } else {
    s.type = noReading ? "unknown" : SensorTypeLabel(line.sensorType);
    if (!noReading) s.value = kNaN;
  }

  if (noReading) {
    s.state = kNaN;
    return s;
  }
  s.state = *status;
  for (const std::string& text : line.states)
    s.state = std::max(s.state, static_cast<double>(DiscreteStateSeverity(text)));
  return s;
}

SDRFamilies SDRFamiliesOf(const bmc::SensorList& list, size_t maxSensors) {
  SDRFamilies out;
  std::array<prom::MetricFamily, kFamilyCount> fams;
  for (int f = 0; f < kFamilyCount; ++f) {
    fams[f].name = std::string(kFamilies[f].name);
    fams[f].help = std::string(kFamilies[f].help);
    fams[f].type = prom::MetricType::Gauge;
  }

  std::unordered_set<std::string> seen;
  for (const bmc::Sensor& sensor : list.sensors) {
    std::optional<SDRSample> s = ClassifySensor(sensor);
    if (!s) continue;
    // Label values must be UTF-8: a backend gives valid names, this keeps
    // it so whatever it gave.
    const std::string name = util::ToValidUTF8(sensor.name);
    const std::string id = SensorIDLabel(sensor), entity = EntityLabel(sensor);
    // Names, ids and entities hold no 0xff byte (the name is valid UTF-8).
    std::string key = id + '\xff' + name + '\xff' + entity;
    if (seen.count(key)) {
      if (out.duplicates++ == 0)
        out.firstDuplicate = "id=" + id + " name=" + util::Quote(name) + " entity=" + entity;
      continue;
    }
    if (seen.size() >= maxSensors) {
      ++out.overLimit;
      continue;
    }
    seen.insert(std::move(key));

    // Labels in name order, as the page sorts them.
    std::vector<prometheus::ClientMetric::Label> labels = {
        {"entity", entity}, {"id", id}, {"name", name}};
    if (s->kind == SDRKind::kOther) labels.push_back({"type", s->type});

    if (s->value) {
      prometheus::ClientMetric m;
      m.label = labels;
      m.gauge.value = *s->value;
      fams[ValueFamily(s->kind)].metric.push_back(std::move(m));
    }
    prometheus::ClientMetric m;
    m.label = std::move(labels);
    m.gauge.value = s->state;
    fams[StateFamily(s->kind)].metric.push_back(std::move(m));
  }
  out.overLimit += list.leftOut;

  for (auto& f : fams)
    if (!f.metric.empty()) out.families.push_back(std::move(f));
  return out;
}

std::vector<prom::Desc> SDRDescs() {
  std::vector<prom::Desc> out;
  for (int f = 0; f < kFamilyCount; ++f) {
    std::vector<std::string> labels = {"id", "name", "entity"};
    if (f == kSensorValue || f == kSensorState) labels.push_back("type");
    out.push_back({std::string(kFamilies[f].name), std::string(kFamilies[f].help),
                   prom::MetricType::Gauge, std::move(labels)});
  }
  return out;
}

}  // namespace metrics
