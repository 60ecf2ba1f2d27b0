#include "metrics/sdr.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "util/strconv.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace metrics {
namespace {

// ipmitool prints at most 16 bytes of a name and 15 of a unit; anything much
// longer is not a sensor line, and would make a label of any size.
constexpr size_t kMaxName = 64;
constexpr size_t kMaxUnit = 32;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The status column: "sdr elist" prints the threshold forms (lnc ... unr),
// "sdr list" the short ones (nc, cr, nr); ns is "no reading" (not scanned,
// unavailable or disabled).
std::optional<double> StatusState(std::string_view status) {
  static constexpr std::pair<std::string_view, double> kStates[] = {
      {"ok", 0},  {"nc", 1}, {"lnc", 1}, {"unc", 1}, {"cr", 2},    {"lcr", 2},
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

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `word` (lower case) occurs in `lower` where no letter precedes it, so that
// "fault" does not match inside "default".
bool HasWord(std::string_view lower, std::string_view word) {
  for (size_t at = lower.find(word); at != std::string_view::npos; at = lower.find(word, at + 1))
    if (at == 0 || !IsLetter(lower[at - 1])) return true;
  return false;
}

// "0Eh" -> "0x0e".
std::optional<std::string> SensorID(std::string_view s) {
  if (s.size() != 3 || !IsHex(s[0]) || !IsHex(s[1]) || s[2] != 'h') return std::nullopt;
  return "0x" + util::ToLowerASCII(s.substr(0, 2));
}

// "7.1", "32.11", "210.1": entity id and instance, up to three digits each.
bool ValidEntity(std::string_view s) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  auto digits = [](std::string_view d) {
    if (d.empty() || d.size() > 3) return false;
    for (char c : d)
      if (!IsDigit(c)) return false;
    return true;
  };
  return digits(s.substr(0, dot)) && digits(s.substr(dot + 1));
}

// The reading of an "elist all" locator row: "Dynamic MC @ 20h", "Logical FRU @00h".
bool IsLocator(std::string_view reading) {
  size_t at = reading.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view rest = util::TrimSpace(reading.substr(at + 1));
  return rest.size() == 3 && IsHex(rest[0]) && IsHex(rest[1]) && rest[2] == 'h';
}

// A raw hexadecimal value such as "0x00" where state texts would stand.
bool IsHexValue(std::string_view s) {
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  for (char c : s.substr(2))
    if (!IsHex(c)) return false;
  return true;
}

// A plain decimal as ipmitool prints a reading: sign, digits, fraction.
bool PlainDecimal(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  size_t digits = 0, dots = 0;
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]))
      ++digits;
    else if (s[i] == '.' && dots == 0)
      ++dots;
    else
      return false;
  }
  return digits > 0;
}

// A reading that starts like a number: a digit, sign or point, or a word
// that reads as one ("nan", "inf", "infinity" in any case).
bool LooksNumeric(std::string_view token) {
  if (token.empty()) return false;
  char c = token[0];
  if (IsDigit(c) || c == '-' || c == '+' || c == '.') return true;
  return (c == 'n' || c == 'N' || c == 'i' || c == 'I') && util::ParseFloat(token).has_value();
}

void SplitStates(std::string_view text, std::vector<std::string>* out) {
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view piece = util::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out->emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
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
    {"ipmi_sensor_value", "Reading of a BMC sensor of another kind; type is its unit."},
    {"ipmi_sensor_state",
     "State of a BMC sensor of another kind (0=nominal, 1=warning, 2=critical, NaN=no "
     "reading); type is its unit, discrete for a sensor that reports states only, unknown "
     "when it gives no reading."},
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

std::optional<SDRLine> ParseSDRLine(std::string_view line) {
  std::array<std::string_view, 5> col;
  size_t n = 0;
  for (size_t start = 0;;) {
    size_t bar = line.find('|', start);
    if (n == col.size()) return std::nullopt;  // a sixth column
    col[n++] = line.substr(start, bar == std::string_view::npos ? bar : bar - start);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (n != col.size()) return std::nullopt;

  std::string_view name = util::TrimSpace(col[0]);
  std::string_view status = util::TrimSpace(col[2]);
  std::string_view entity = util::TrimSpace(col[3]);
  std::string_view reading = util::TrimSpace(col[4]);
  std::optional<std::string> id = SensorID(util::TrimSpace(col[1]));
  if (name.size() > kMaxName || !id || !StatusState(status) || !ValidEntity(entity))
    return std::nullopt;
  if (IsLocator(reading)) return std::nullopt;

  SDRLine out;
  out.name = util::ToValidUTF8(name);
  out.id = std::move(*id);
  out.status = std::string(status);
  out.entity = std::string(entity);

  if (reading == "No Reading" || reading == "Disabled") {
    out.noReading = true;
    return out;
  }
  if (reading.empty() || IsHexValue(reading)) return out;

  size_t end = reading.find_first_of(" ,");
  std::string_view token = reading.substr(0, end);
  if (!LooksNumeric(token)) {
    SplitStates(reading, &out.states);
    return out;
  }
  std::optional<double> value = PlainDecimal(token) ? util::ParseFloat(token) : std::nullopt;
  if (!value || !std::isfinite(*value)) return std::nullopt;
  out.value = *value;
  std::string_view rest = end == std::string_view::npos ? "" : reading.substr(end);
  size_t comma = rest.find(',');
  std::string_view unit = util::TrimSpace(rest.substr(0, comma));
  if (unit.size() > kMaxUnit) return std::nullopt;
  out.unit = std::string(unit);
  if (comma != std::string_view::npos) SplitStates(rest.substr(comma + 1), &out.states);
  return out;
}

int DiscreteStateSeverity(std::string_view text) {
  std::string lower = util::ToLowerASCII(text);
  for (const auto& [words, severity] : kDiscreteStates)
    if (HasWord(lower, words)) return severity;
  return 0;
}

SDRSample ClassifySDRLine(const SDRLine& line) {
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
               (line.entity.starts_with("29.") || IsFanByName(line.name))) {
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
    s.type = noReading ? "unknown" : "discrete";
  }

  if (noReading) {
    s.state = kNaN;
    return s;
  }
  s.state = *StatusState(line.status);
  for (const std::string& text : line.states)
    s.state = std::max(s.state, static_cast<double>(DiscreteStateSeverity(text)));
  return s;
}

SDRFamilies ParseSDRFamilies(std::string_view output) {
  SDRFamilies out;
  std::array<prom::MetricFamily, kFamilyCount> fams;
  for (int f = 0; f < kFamilyCount; ++f) {
    fams[f].name = std::string(kFamilies[f].name);
    fams[f].help = std::string(kFamilies[f].help);
    fams[f].type = prom::MetricType::Gauge;
  }

  std::unordered_set<std::string> seen;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view text = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);

    std::optional<SDRLine> line = ParseSDRLine(text);
    if (!line) continue;
    // Names, ids and entities hold no 0xff byte (the name is valid UTF-8).
    std::string key = line->id + '\xff' + line->name + '\xff' + line->entity;
    if (seen.count(key)) {
      if (out.duplicates++ == 0)
        out.firstDuplicate =
            "id=" + line->id + " name=" + util::Quote(line->name) + " entity=" + line->entity;
      continue;
    }
    if (seen.size() >= kMaxSDRSensors) {
      ++out.overLimit;
      continue;
    }
    seen.insert(std::move(key));

    SDRSample s = ClassifySDRLine(*line);
    // Labels in name order, as the page sorts them.
    std::vector<prometheus::ClientMetric::Label> labels = {
        {"entity", line->entity}, {"id", line->id}, {"name", line->name}};
    if (s.kind == SDRKind::kOther) labels.push_back({"type", s.type});

    if (s.value) {
      prometheus::ClientMetric m;
      m.label = labels;
      m.gauge.value = *s.value;
      fams[ValueFamily(s.kind)].metric.push_back(std::move(m));
    }
    prometheus::ClientMetric m;
    m.label = std::move(labels);
    m.gauge.value = s.state;
    fams[StateFamily(s.kind)].metric.push_back(std::move(m));
  }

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
