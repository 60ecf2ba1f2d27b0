#include "ipmi/parse.h"

#include <re2/re2.h>
#include <time.h>

#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "util/regex.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace ipmi {
namespace {

struct Patterns {
  // "mc info", on the whole text.
  RE2 ipmiVersion{R"((?mi)^IPMI\s+Version\s+: (.+)$)"};
  RE2 ipmiInfo{R"((?mi)^([\w\s]+)\s+: (.+)$)"};
  // "lan print": the first match of each counts.
  RE2 ipAddress{R"(IP Address\s+: (\S+))"};
  RE2 gateway{R"(Default Gateway IP\s+: (\S+))"};
  RE2 setState{R"(Set in Progress\s+: (.+))"};
  // "chassis status", on each line by itself.
  RE2 chassisStatus{R"((?mi)^([\w/\s-]+)\s*:\s*(\w+))"};
  // "dcmi power reading", on the whole text.
  RE2 powerReading{R"((?im)(\w+\s*[\w\s]+):\s*([\d.]+)\s*(\w+))"};
  RE2 powerSupply{R"(Power Supply\s+\|\s+(\w+))"};
  // The backslash only quotes the colon; RE2 takes it as a plain ':'.
  RE2 overallHealth{R"(Overall Health\s+\:\s+(\w+))"};
  RE2 powerState{R"(Power reading state is:\s*(\w+))"};
  // "sel info" and "sel list", on each line by itself.
  RE2 selInfo{R"((?mi)^([\w\s]+)\s*:\s+([^\n]+))"};
  RE2 selList{
      R"((?mi)^\s*([^\|]+)\s+\|\s+([^\|]+)\s+\|\s+([^\|]+)\s+\|\s+([^\|]+)\s+\|\s+([^\|]+)\s+\|\s+([^\|]+))"};
};

// Built on first use, so that nothing runs during static initialization.
const Patterns& P() {
  static const Patterns* p = [] {
    auto* q = new Patterns();
    for (const RE2* re : {&q->ipmiVersion, &q->ipmiInfo, &q->ipAddress, &q->gateway, &q->setState,
                          &q->chassisStatus, &q->powerReading, &q->powerSupply, &q->overallHealth,
                          &q->powerState, &q->selInfo, &q->selList})
      util::MustCompile(*re);
    return q;
  }();
  return *p;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "Manufacturer ID : 10876" -> 10876. The maker table is keyed by the
// number as printed, so only a canonical decimal (no sign, no leading zero)
// reads; any other value was still given and reads as 0.
uint32_t ManufacturerNumber(std::string_view value) {
  std::vector<std::string> words = util::Fields(value);
  if (words.empty()) return 0;
  const std::string& w = words[0];
  if (w.size() > 10 || (w.size() > 1 && w[0] == '0')) return 0;
  uint64_t v = 0;
  for (char c : w) {
    if (!IsDigit(c)) return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(v);
}

// "1832 (0x0728)" -> 1832; 0 when it does not read.
uint16_t ProductNumber(std::string_view value) {
  std::vector<std::string> words = util::Fields(value);
  if (words.empty() || words[0].size() > 5) return 0;
  uint32_t v = 0;
  for (char c : words[0]) {
    if (!IsDigit(c)) return 0;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v > 0xFFFF ? 0 : static_cast<uint16_t>(v);
}

std::string Key(std::string_view raw) {
  return util::ToLowerASCII(util::ReplaceAll(util::TrimSpace(raw), " ", "_"));
}

// --- sensor lines ---

// ipmitool prints at most 16 bytes of a name and 15 of a unit; anything much
// longer is not a sensor line, and would make a label of any size.
constexpr size_t kMaxName = 64;
constexpr size_t kMaxUnit = 32;

bool IsWordChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsWordChar(c)) return false;
  return true;
}

// The white space of the collectors' patterns (\s): no vertical tab.
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// "0Eh" -> 14.
std::optional<uint8_t> SensorNumber(std::string_view s) {
  if (s.size() != 3 || !IsHex(s[0]) || !IsHex(s[1]) || s[2] != 'h') return std::nullopt;
  auto nibble = [](char c) {
    return IsDigit(c) ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
  };
  return static_cast<uint8_t>(nibble(s[0]) * 16 + nibble(s[1]));
}

// "7.1", "32.11", "210.1": entity id and instance, each a byte.
bool ReadEntity(std::string_view s, uint8_t* id, uint8_t* instance) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  auto number = [](std::string_view d, uint8_t* out) {
    if (d.empty() || d.size() > 3) return false;
    int v = 0;
    for (char c : d) {
      if (!IsDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    *out = static_cast<uint8_t>(v);
    return true;
  };
  return number(s.substr(0, dot), id) && number(s.substr(dot + 1), instance);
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

// --- event-log times ---

// Reads exactly `width` digits at s[*pos].
bool Digits(std::string_view s, size_t* pos, size_t width, int* out) {
  if (*pos + width > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < width; ++k) {
    char c = s[*pos + k];
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *pos += width;
  *out = v;
  return true;
}

bool Literal(std::string_view s, size_t* pos, std::string_view lit) {
  if (s.substr(*pos, lit.size()) != lit) return false;
  *pos += lit.size();
  return true;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The local zone's standard and daylight abbreviations, as tzset reads TZ.
std::pair<std::string, std::string> LocalZoneNames() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  tzset();
  return {tzname[0] ? tzname[0] : "", tzname[1] ? tzname[1] : ""};
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix)
    s.remove_suffix(suffix.size());
  return s;
}

// "   1" (ipmitool prints the record id in hexadecimal) -> 1; 0 when it does
// not read.
uint16_t RecordID(std::string_view s) {
  if (s.empty() || s.size() > 4) return 0;
  unsigned v = 0;
  for (char c : s) {
    if (!IsHex(c)) return 0;
    v = v * 16 + static_cast<unsigned>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

void CompilePatterns() { P(); }

bmc::DeviceID ParseMCInfo(std::string_view raw) {
  // RE2 lets neither `.` nor `\S` match a byte that is not UTF-8, so a value
  // with such a byte would be cut short or lost where it should be read
  // whole. Replacing the bad bytes first keeps each value whole and makes it
  // fit for a label value too.
  const std::string text = util::ToValidUTF8(raw);
  bmc::DeviceID d;
  if (auto m = util::FindFirst(P().ipmiVersion, text))
    d.ipmiVersion = std::string(util::TrimSpace(m->Group(1)));
  for (const util::Match& m : util::FindAll(P().ipmiInfo, text)) {
    std::string key = Key(m.Group(1));
    std::string value(util::TrimSpace(m.Group(2)));
    if (key == "product_name") {
      d.productName = value;
    } else if (key == "product_id") {
      d.productID = ProductNumber(value);
    } else if (key == "manufacturer_id") {
      d.manufacturerID = ManufacturerNumber(value);
    } else if (key == "device_available") {
      // Read as the collectors have always read these two lines, one after
      // the other: a "yes" here outweighs an earlier SDRs "no", and neither
      // line's other answer undoes what an earlier line found. ipmitool
      // prints each once, this one first.
      if (util::EqualFoldASCII(value, "yes")) {
        d.deviceAvailable = true;
        if (d.providesDeviceSDRs == false) d.providesDeviceSDRs.reset();
      } else if (!d.deviceAvailable) {
        d.deviceAvailable = false;
      }
    } else if (key == "firmware_revision") {
      d.firmwareRevision = value;
    } else if (key == "provides_device_sdrs") {
      if (!util::EqualFoldASCII(value, "yes"))
        d.providesDeviceSDRs = false;
      else if (!d.providesDeviceSDRs)
        d.providesDeviceSDRs = true;
    }
  }
  return d;
}

bmc::LANConfig ParseLANPrint(std::string_view raw) {
  const std::string text = util::ToValidUTF8(raw);  // as in ParseMCInfo
  bmc::LANConfig c;
  auto first = [&](const RE2& re) -> std::optional<std::string> {
    if (auto m = util::FindFirst(re, text)) return std::string(util::TrimSpace(m->Group(1)));
    return std::nullopt;
  };
  c.setInProgress = first(P().setState);
  c.ipAddress = first(P().ipAddress);
  c.defaultGateway = first(P().gateway);
  return c;
}

bmc::ChassisStatus ParseChassisStatus(std::string_view text) {
  bmc::ChassisStatus s;
  // One line at a time: \s would otherwise let an empty value take the next
  // line's key as its value.
  for (const std::string& line : util::Split(text, "\n")) {
    auto m = util::FindFirst(P().chassisStatus, line);
    if (!m) continue;
    std::string_view key = util::TrimSpace(m->Group(1));
    std::string value = util::ToLowerASCII(util::TrimSpace(m->Group(2)));
    if (key == "System Power") {
      s.powerOn = value == "on";
    } else if (key == "Power Overload") {
      s.powerOverload = value == "true";
    } else if (key == "Power Interlock") {
      s.powerInterlock = value == "active";
    } else if (key == "Main Power Fault") {
      s.mainPowerFault = value == "true";
    } else if (key == "Power Control Fault") {
      s.powerControlFault = value == "true";
    } else if (key == "Chassis Intrusion") {
      s.intrusion = value == "active";
    } else if (key == "Front-Panel Lockout") {
      s.frontPanelLockout = value == "active";
    } else if (key == "Drive Fault") {
      s.driveFault = value == "true";
    } else if (key == "Cooling/Fan Fault") {
      s.coolingFault = value == "true";
    }
  }
  return s;
}

bmc::PowerReading ParseDCMIPowerReading(std::string_view text) {
  bmc::PowerReading r;
  for (const util::Match& m : util::FindAll(P().powerReading, text)) {
    std::string_view label = util::TrimSpace(m.Group(1));
    std::optional<double> v = util::ParseFloat(m.Group(2));
    if (!v) continue;
    if (util::Contains(label, "Instantaneous")) {
      r.current = *v;
    } else if (util::Contains(label, "Average")) {
      r.average = *v;
    } else if (util::Contains(label, "Maximum")) {
      r.maximum = *v;
    } else if (util::Contains(label, "Input Voltage")) {
      r.inputVoltages.push_back(*v);
    } else if (util::Contains(label, "Minimum")) {
      r.minimum = *v;
    }
  }
  for (const util::Match& m : util::FindAll(P().powerSupply, text))
    r.supplyStates.emplace_back(m.Group(1));
  if (auto m = util::FindFirst(P().overallHealth, text)) r.overallHealth = std::string(m->Group(1));
  if (auto m = util::FindFirst(P().powerState, text)) {
    std::string_view state = m->Group(1);
    if (state == "activated") r.active = true;
    if (state == "deactivated") r.active = false;
  }
  return r;
}

std::optional<bmc::Sensor> ParseSDRLine(std::string_view line) {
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
  bmc::Sensor out;
  std::optional<uint8_t> number = SensorNumber(util::TrimSpace(col[1]));
  if (name.size() > kMaxName || !number || !IsWord(status) ||
      !ReadEntity(entity, &out.entityID, &out.entityInstance))
    return std::nullopt;
  if (IsLocator(reading)) return std::nullopt;

  out.name = util::ToValidUTF8(name);
  out.number = *number;
  out.status = std::string(status);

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
  if (unit.empty()) {
    // A blank after the number but no unit word: a unit not specified. A
    // number with nothing after it keeps no unit at all, which the designed
    // sensor families do not take as a reading.
    size_t after = static_cast<size_t>(reading.data() - col[4].data()) + token.size();
    if (after < col[4].size() && IsPatternSpace(col[4][after])) unit = "unspecified";
  }
  out.unit = std::string(unit);
  if (comma != std::string_view::npos) SplitStates(rest.substr(comma + 1), &out.states);
  return out;
}

bmc::SensorList ParseSDRElist(std::string_view text, size_t maxSensors) {
  bmc::SensorList list;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::optional<bmc::Sensor> s = ParseSDRLine(line);
    if (!s) continue;
    if (list.sensors.size() >= maxSensors) {
      ++list.leftOut;
      continue;
    }
    list.sensors.push_back(std::move(*s));
  }
  return list;
}

namespace {

// "PSU2_Status (0x5a)" -> name and 0x5a; "Power Supply (0x08)" likewise.
bool NameAndNumber(std::string_view v, std::string* name, uint8_t* number) {
  size_t open = v.rfind(" (0x");
  if (open == std::string_view::npos || v.back() != ')') return false;
  std::string_view hex = v.substr(open + 4, v.size() - open - 5);
  if (hex.empty() || hex.size() > 2) return false;
  unsigned n = 0;
  for (char c : hex) {
    if (!IsHex(c)) return false;
    n = n * 16 + (IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  *name = util::ToValidUTF8(util::TrimSpace(v.substr(0, open)));
  *number = static_cast<uint8_t>(n);
  return !name->empty();
}

bool NoReading(std::string_view v) {
  std::string l = util::ToLowerASCII(v);
  return v.empty() || l.find("no reading") != std::string::npos ||
         l.find("not available") != std::string::npos || l.find("unable") != std::string::npos ||
         l.find("disabled") != std::string::npos;
}

}  // namespace

std::vector<VerboseSensor> ParseSDRVerbose(std::string_view text, size_t maxSensors) {
  std::vector<VerboseSensor> out;
  std::optional<VerboseSensor> cur;
  bool typed = false, readable = false, inStates = false;
  std::string reading, status;
  auto finish = [&] {
    if (cur && typed && readable && out.size() < maxSensors) {
      bmc::Sensor& s = cur->sensor;
      if (cur->threshold) {
        s.status = status.empty() || NoReading(status) ? "ns" : status;
      } else {
        s.status = NoReading(reading) ? "ns" : "ok";
      }
      s.noReading = s.status == "ns";
      out.push_back(std::move(*cur));
    }
    cur.reset();
    typed = readable = inStates = false;
    reading.clear();
    status.clear();
  };
  for (const std::string& raw : util::Split(text, "\n")) {
    std::string_view line = util::TrimSpace(raw);
    if (line.empty()) {
      finish();
      continue;
    }
    if (inStates && line.front() == '[' && line.back() == ']') {
      cur->sensor.states.push_back(util::ToValidUTF8(line.substr(1, line.size() - 2)));
      continue;
    }
    inStates = false;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = util::TrimSpace(line.substr(0, colon));
    std::string_view value = util::TrimSpace(line.substr(colon + 1));
    if (key == "Sensor ID") {
      finish();
      VerboseSensor v;
      if (NameAndNumber(value, &v.sensor.name, &v.sensor.number)) cur = std::move(v);
    } else if (!cur) {
      continue;
    } else if (key == "Entity ID") {
      std::string_view e = value.substr(0, value.find(' '));
      ReadEntity(e, &cur->sensor.entityID, &cur->sensor.entityInstance);
    } else if (key.starts_with("Sensor Type (")) {
      std::string name;
      typed = NameAndNumber(value, &name, &cur->sensor.sensorType);
      cur->threshold = key.find("Threshold") != std::string_view::npos;
    } else if (key == "Sensor Reading") {
      readable = true;
      reading = std::string(value);
    } else if (key == "Status") {
      status = std::string(value);
    } else if (key == "States Asserted") {
      inStates = true;
    }
  }
  finish();
  return out;
}

bmc::SELInfo ParseSELInfo(std::string_view text) {
  bmc::SELInfo info;
  // \s and [^\|] run across line feeds, so each line is searched by itself.
  for (const std::string& line : util::Split(text, "\n")) {
    auto m = util::FindFirst(P().selInfo, line);
    if (!m) continue;
    std::string key = Key(m->Group(1));
    std::string_view value = util::TrimSpace(m->Group(2));
    if (key == "overflow") {
      info.overflow = value == "true";
    } else if (key == "free_space") {
      std::vector<std::string> words = util::Fields(value);
      if (!words.empty()) {
        if (auto v = util::ParseFloat(words[0])) info.freeSpace = *v;
      }
    } else if (key == "percent_used") {
      if (auto v = util::ParseFloat(TrimSuffix(value, "%"))) info.percentUsed = *v;
    } else if (key == "entries") {
      if (auto v = util::ParseFloat(value)) info.entries = *v;
    }
  }
  // ipmitool prints the last addition and erase times in a form of its own
  // locale; nothing reads them from its printout.
  return info;
}

std::vector<bmc::SELEntry> ParseSELList(std::string_view text) {
  std::vector<bmc::SELEntry> entries;
  for (const std::string& line : util::Split(text, "\n")) {
    auto m = util::FindFirst(P().selList, line);
    if (!m) continue;
    std::string_view field[6];
    for (size_t i = 0; i < 6; ++i) field[i] = util::TrimSpace(m->Group(i + 1));
    bmc::SELEntry e;
    e.recordID = RecordID(field[0]);
    e.timestamp = ParseSELTime(std::string(field[1]) + " | " + std::string(field[2]));
    e.sensor = std::string(field[3]);
    e.event = std::string(field[4]);
    e.direction = std::string(field[5]);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Reads "MM/DD/YYYY | hh:mm:ss" in UTC, with an optional fraction of the
// second after "." or ",". ipmitool prints event times in the C library's
// date form of its own environment, so these are read as well:
//   - a two-digit year, "12/17/26" (69-99 are 19xx, 00-68 are 20xx);
//   - a 12-hour time with AM or PM, "10:06:50 PM";
//   - a zone abbreviation at the end: "UTC" and "GMT" read as UTC, this
//     process's own standard or daylight abbreviation as local time. Any
//     other zone cannot be placed in time and the text reads as 0.
double ParseSELTime(std::string_view s) {
  size_t pos = 0;
  int month, day, year, hour, minute, second;
  if (!Digits(s, &pos, 2, &month) || !Literal(s, &pos, "/") || !Digits(s, &pos, 2, &day) ||
      !Literal(s, &pos, "/"))
    return 0;
  if (Digits(s, &pos, 4, &year)) {
  } else if (Digits(s, &pos, 2, &year)) {
    year += year >= 69 ? 1900 : 2000;
  } else {
    return 0;
  }
  if (pos < s.size() && IsDigit(s[pos])) return 0;
  if (!Literal(s, &pos, " | ")) return 0;
  if (!Digits(s, &pos, 2, &hour) && !Digits(s, &pos, 1, &hour)) return 0;
  if (!Literal(s, &pos, ":") || !Digits(s, &pos, 2, &minute) || !Literal(s, &pos, ":") ||
      !Digits(s, &pos, 2, &second))
    return 0;
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && IsDigit(s[pos + 1])) {
    ++pos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  }

  std::string_view rest = s.substr(pos);
  bool twelveHour = false, pm = false;
  if (rest.substr(0, 3) == " AM" || rest.substr(0, 3) == " PM") {
    twelveHour = true;
    pm = rest[1] == 'P';
    rest.remove_prefix(3);
  }
  enum { kUTC, kLocalStandard, kLocalDaylight, kLocalEither } zone = kUTC;
  if (!rest.empty()) {
    if (rest[0] != ' ') return 0;
    std::string_view name = rest.substr(1);
    if (name == "UTC" || name == "GMT") {
      zone = kUTC;
    } else {
      auto [std_name, dst_name] = LocalZoneNames();
      if (name.empty() || name.find(' ') != std::string_view::npos) return 0;
      if (name == std_name && name == dst_name)
        zone = kLocalEither;
      else if (name == std_name)
        zone = kLocalStandard;
      else if (name == dst_name)
        zone = kLocalDaylight;
      else
        return 0;
    }
  }

  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year)) return 0;
  if (twelveHour) {
    if (hour < 1 || hour > 12) return 0;
    hour = hour % 12 + (pm ? 12 : 0);
  } else if (hour > 23) {
    return 0;
  }
  if (minute > 59 || second > 59) return 0;

  if (zone == kUTC) {
    return static_cast<double>(DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                               second);
  }
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = zone == kLocalStandard ? 0 : zone == kLocalDaylight ? 1 : -1;
  return static_cast<double>(mktime(&tm));
}

}  // namespace ipmi
