/*
 * Builds a simulated BMC's Model from two texts: a sensor table and a script of ipmi_sim-style
 * commands. ParseSimBmc first sets a fixed GUID and the LAN parameters, then ParseTable appends
 * one Sensor per table line, then RunEmu applies the script, which sets device identity, power and
 * chassis values, fills the event log and changes sensor states. The table must be parsed before
 * the script, because the sensor commands look sensors up by number. Any error comes back as a
 * "name:line: message" string, and LoadSimBmc swaps the name for the real file path.
 */
#include "simfile.h"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace swarm {
namespace {

// Splits on any run of whitespace, so a name with spaces must be written with '~' in the table.
std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Base 0 lets stol accept "0x1f" as hex, "017" as octal and "12" as decimal. Text after the
// digits, such as "12abc", or a value out of range makes this return nullopt instead of a partial
// number or an exception.
std::optional<long> Number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  try {
    size_t used = 0;
    long v = std::stol(s, &used, 0);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// sdrcomp's unit names that the tables use.
std::optional<uint8_t> UnitCode(const std::string& u) {
  static const std::map<std::string, uint8_t> kUnits = {
      {"unspecified", 0}, {"degrees_C", 1}, {"Volts", 4}, {"Amps", 5},
      {"Watts", 6},       {"CFM", 17},      {"RPM", 18},
  };
  auto it = kUnits.find(u);
  if (it == kUnits.end()) return std::nullopt;
  return it->second;
}

// Turns a comma list of state offsets into a bit mask, for example "0,3,14" gives 0x4009. Offsets
// outside 0..14 and parts that are not numbers are silently skipped, and "-" means no states.
uint16_t OffsetMask(const std::string& list) {
  uint16_t m = 0;
  if (list == "-") return 0;
  std::istringstream in(list);
  for (std::string part; std::getline(in, part, ',');)
    if (auto v = Number(part); v && *v >= 0 && *v < 15) m |= static_cast<uint16_t>(1 << *v);
  return m;
}

class Reader {
 public:
  Reader(std::string file) : file_(std::move(file)) {}
  // The name given here is the prefix that LoadSimBmc later matches and replaces with a real path.
  std::string Error(int line, const std::string& what) const {
    return file_ + ":" + std::to_string(line) + ": " + what;
  }

 private:
  std::string file_;
};

std::optional<std::string> ParseTable(const std::string& text, Model& m) {
  Reader rd("sensor table");
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    auto f = Fields(line);
    if (f.empty() || f[0][0] == '#') continue;
    Sensor s;
    // A line with only a kind field gets "" here, which Number rejects, so it is reported as a bad
    // sensor number.
    auto num = Number(f.size() > 1 ? f[1] : "");
    if (!num || *num < 0 || *num > 255) return rd.Error(n, "bad sensor number");
    s.number = static_cast<uint8_t>(*num);
    s.name = f[2];
    // The table cannot hold spaces inside a field, so '~' stands in for them in names.
    for (char& c : s.name)
      if (c == '~') c = ' ';
    if (s.name.size() > 16) return rd.Error(n, "name longer than 16 characters");
    std::vector<long> v;
    // v[i-3] holds field i, so its indices are three lower than f's. For "T" lines the unit column
    // (field 6) and any "-" become -1, so v keeps its positions: v[4..6] are m, rExp and raw, and
    // v[7..12] are the six thresholds. Other kinds stop at field 6, whose fields are offset lists.
    for (size_t i = 3; i < f.size(); ++i) {
      if (f[0] == "T" && (i == 6 || f[i] == "-")) {
        v.push_back(-1);
        continue;
      }
      if (f[0] != "T" && i >= 6) break;
      auto x = Number(f[i]);
      if (!x) return rd.Error(n, "not a number: " + f[i]);
      v.push_back(*x);
    }
    if (f[0] == "T") {
      if (f.size() != 16) return rd.Error(n, "threshold sensor needs 16 fields");
      s.threshold = true;
      s.sensorType = static_cast<uint8_t>(v[0]);
      s.entityId = static_cast<uint8_t>(v[1]);
      s.entityInstance = static_cast<uint8_t>(v[2]);
      if (f[6] == "percent") {
        s.percentage = true;
      } else {
        auto u = UnitCode(f[6]);
        if (!u) return rd.Error(n, "unknown unit: " + f[6]);
        s.baseUnit = *u;
      }
      s.m = static_cast<int16_t>(v[4]);
      s.rExp = static_cast<int8_t>(v[5]);
      s.raw = static_cast<uint8_t>(v[6]);
      // Columns: lnr lc lnc unc uc unr.
      const int order[6] = {kLnr, kLc, kLnc, kUnc, kUc, kUnr};
      for (int i = 0; i < 6; ++i) {
        // A "-" threshold is left out of the readable mask, and its stored value stays as it was.
        if (v[7 + i] < 0) continue;
        s.readable |= static_cast<uint8_t>(1 << order[i]);
        s.thresholds[order[i]] = static_cast<uint8_t>(v[7 + i]);
      }
    } else if (f[0] == "D" || f[0] == "F") {
      if (f.size() != 8) return rd.Error(n, "discrete sensor needs 8 fields");
      s.threshold = false;
      // "D" and "F" lines differ only in this flag.
      s.compact = f[0] == "D";
      s.sensorType = static_cast<uint8_t>(v[0]);
      s.entityId = static_cast<uint8_t>(v[1]);
      s.entityInstance = static_cast<uint8_t>(v[2]);
      s.supported = OffsetMask(f[6]);
      s.states = OffsetMask(f[7]);
    } else {
      return rd.Error(n, "unknown line kind: " + f[0]);
    }
    m.sensors.push_back(std::move(s));
  }
  return std::nullopt;
}

Sensor* FindSensor(Model& m, long number) {
  for (Sensor& s : m.sensors)
    if (s.number == number && s.lun == 0) return &s;
  return nullptr;
}

void AddEvent(Model& m, uint32_t now, const Sensor& s, uint8_t dirType, uint8_t d1, uint8_t d2,
              uint8_t d3) {
  SelEntry e;
  // Ids run 1, 2, 3 in the order entries are appended. The cast wraps after 65535 entries.
  e.id = static_cast<uint16_t>(m.sel.size() + 1);
  e.time = now;
  e.sensorType = s.sensorType;
  e.sensorNumber = s.number;
  e.eventDirType = dirType;
  e.data[0] = d1;
  e.data[1] = d2;
  e.data[2] = d3;
  m.sel.push_back(e);
}

std::optional<std::string> RunEmu(const std::string& text, Model& m, uint32_t now) {
  Reader rd("bmc.emu");
  std::istringstream in(text);
  int n = 0;
  static constexpr uint8_t kEventOffset[6] = {0x00, 0x02, 0x04, 0x07, 0x09, 0x0b};
  for (std::string line; std::getline(in, line);) {
    ++n;
    auto f = Fields(line);
    if (f.empty() || f[0][0] == '#') continue;
    const std::string& cmd = f[0];
    // Only numeric arguments go into v, so word arguments shift the positions. In mc_add,
    // "has-device-sdrs" at f[3] is skipped, leaving v[1] as the device id and v[2] as the
    // revision.
    std::vector<long> v;
    for (size_t i = 1; i < f.size(); ++i)
      if (auto x = Number(f[i])) v.push_back(*x);
    auto need = [&](size_t k) { return v.size() >= k; };
    if (cmd == "mc_setbmc" || cmd == "mc_enable" || cmd == "sel_clock" || cmd == "include") {
      continue;  // the sensors come from the table; times are the start time
    } else if (cmd == "mc_add") {
      // mc_add addr device-id has-device-sdrs rev fw-major fw-minor support mfg product
      if (f.size() < 10 || !need(8)) return rd.Error(n, "mc_add needs 9 arguments");
      m.deviceId = static_cast<uint8_t>(v[1]);
      // The device-SDR flag goes in bit 7 and the low nibble of the revision below it, for example
      // revision 0x13 with the flag gives 0x83.
      m.deviceRev = static_cast<uint8_t>((f[3] == "has-device-sdrs" ? 0x80 : 0) | (v[2] & 0x0f));
      m.fwMajor = static_cast<uint8_t>(v[3]);
      m.fwMinor = static_cast<uint8_t>(v[4]);
      m.support = static_cast<uint8_t>(v[5]);
      m.manufacturer = static_cast<uint32_t>(v[6]);
      m.product = static_cast<uint16_t>(v[7]);
      m.aux = std::array<uint8_t, 4>{0, 0, 0, 0};
    } else if (cmd == "board_id") {
      if (!need(2)) return rd.Error(n, "board_id needs 2 arguments");
      m.boardId = static_cast<uint16_t>(v[1]);
    } else if (cmd == "sel_enable") {
      if (!need(3)) return rd.Error(n, "sel_enable needs 3 arguments");
      m.selCapacity = static_cast<uint16_t>(v[1]);
      m.selOps = static_cast<uint8_t>(v[2]);
    } else if (cmd == "dcmi_power") {
      if (!need(5)) return rd.Error(n, "dcmi_power needs at least 5 arguments");
      m.power = static_cast<uint16_t>(v[1]);
      m.powerMin = static_cast<uint16_t>(v[2]);
      m.powerMax = static_cast<uint16_t>(v[3]);
      m.powerAvg = static_cast<uint16_t>(v[4]);
      // The script gives the period in seconds, and the model keeps milliseconds.
      if (need(6)) m.powerPeriodMs = static_cast<uint32_t>(v[5] * 1000);
      if (need(7)) m.powerActive = v[6] != 0;
    } else if (cmd == "chassis_status") {
      if (!need(4)) return rd.Error(n, "chassis_status needs at least 4 arguments");
      // v[0] is skipped, and v[1..4] fill the four chassis bytes. A missing fourth value becomes
      // 0.
      for (size_t i = 0; i < 4; ++i)
        m.chassis[i] = static_cast<uint8_t>(i + 1 < v.size() ? v[i + 1] : 0);
    } else if (cmd == "sel_add") {
      // sel_add mc type ts*4 gen*2 evm stype snum dirtype d1 d2 d3
      if (!need(15)) return rd.Error(n, "sel_add needs 15 arguments");
      SelEntry e;
      e.id = static_cast<uint16_t>(m.sel.size() + 1);
      // The four timestamp bytes are little-endian, for example 0x10 0x20 0x30 0x40 gives
      // 0x40302010. v[8] is not used.
      uint32_t ts = static_cast<uint32_t>(v[2] | v[3] << 8 | v[4] << 16 | v[5] << 24);
      // ipmi_sim stamps an entry added with time 0 with its clock.
      e.time = ts ? ts : now;
      e.generator[0] = static_cast<uint8_t>(v[6]);
      e.generator[1] = static_cast<uint8_t>(v[7]);
      e.sensorType = static_cast<uint8_t>(v[9]);
      e.sensorNumber = static_cast<uint8_t>(v[10]);
      e.eventDirType = static_cast<uint8_t>(v[11]);
      for (int i = 0; i < 3; ++i) e.data[i] = static_cast<uint8_t>(v[12 + i]);
      m.sel.push_back(e);
    } else if (cmd == "sensor_set_value") {
      // sensor_set_value mc lun num raw gen-events
      if (!need(5)) return rd.Error(n, "sensor_set_value needs 5 arguments");
      Sensor* s = FindSensor(m, v[2]);
      if (!s || !s->threshold) return rd.Error(n, "no threshold sensor " + f[3]);
      uint8_t before = ComparisonBits(*s, s->raw);
      // The new raw value is stored even when gen-events is 0. Only the events are skipped.
      s->raw = static_cast<uint8_t>(v[3]);
      uint8_t after = ComparisonBits(*s, s->raw);
      if (v[4] == 0) continue;
      // An assertion for each threshold newly crossed, a deassertion for
      // each one left, lower before upper as the bits go.
      for (int t = 0; t < 6; ++t) {
        uint8_t bit = static_cast<uint8_t>(1 << t);
        // Only bits that differ between before and after produce an event. Bit 7 of the direction
        // byte is clear for an assertion and set for a deassertion. For t=1 the first data byte is
        // 0x50|0x02 = 0x52, followed by the new raw reading and that threshold's value.
        if ((before ^ after) & bit)
          AddEvent(m, now, *s, static_cast<uint8_t>((after & bit ? 0x00 : 0x80) | 0x01),
                   static_cast<uint8_t>(0x50 | kEventOffset[t]), s->raw, s->thresholds[t]);
      }
    } else if (cmd == "sensor_set_bit") {
      // sensor_set_bit mc lun num bit value gen-events
      if (!need(6)) return rd.Error(n, "sensor_set_bit needs 6 arguments");
      Sensor* s = FindSensor(m, v[2]);
      if (!s || s->threshold || v[3] < 0 || v[3] > 14)
        return rd.Error(n, "no discrete sensor or state " + f[3]);
      uint16_t bit = static_cast<uint16_t>(1 << v[3]);
      bool was = s->states & bit;
      s->states = static_cast<uint16_t>(v[4] ? s->states | bit : s->states & ~bit);
      // An event is logged only when gen-events is set and the state actually changed. Setting a
      // bit that is already set logs nothing.
      if (v[5] != 0 && was != (v[4] != 0))
        AddEvent(m, now, *s, static_cast<uint8_t>((v[4] ? 0x00 : 0x80) | 0x6f),
                 static_cast<uint8_t>(v[3]), 0xff, 0xff);
    } else if (cmd == "sensor_no_reading") {
      if (!need(4)) return rd.Error(n, "sensor_no_reading needs 4 arguments");
      Sensor* s = FindSensor(m, v[2]);
      if (!s) return rd.Error(n, "no sensor " + f[3]);
      s->noReading = v[3] != 0;
    } else {
      return rd.Error(n, "command the swarm does not interpret: " + cmd);
    }
  }
  return std::nullopt;
}

// A failure is reported only when the file cannot be opened.
std::optional<std::string> ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return "cannot read " + path;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return std::nullopt;
}

// What ipmi_sim answers for "lan print" with sim/lancontrol's values.
void SimLan(Model& m) {
  Bytes community = {'p', 'u', 'b', 'l', 'i', 'c'};
  // The community string is zero-padded to a fixed 18 bytes.
  community.resize(18, 0);
  Bytes suites = {0x00};
  // The suite list is 0x00 followed by 1 through 16, 17 bytes in all.
  for (uint8_t i = 1; i <= 16; ++i) suites.push_back(i);
  m.lan.params = {
      {0, {0x00}},
      {1, {0x1f}},
      {2, {0x17, 0x16, 0x16, 0x16, 0x00}},
      {3, {127, 0, 0, 1}},
      {4, {0x01}},
      {5, {0x3c, 0xec, 0xef, 0x12, 0x34, 0x56}},
      {6, {255, 0, 0, 0}},
      {7, {0x00, 0x00, 0x00}},
      {12, {127, 0, 0, 254}},
      {13, {0x3c, 0xec, 0xef, 0x00, 0x00, 0xfe}},
      {14, {0, 0, 0, 0}},
      {15, {0, 0, 0, 0, 0, 0}},
      {16, community},
      {20, {0x00, 0x00}},
      {21, {0x00}},
      {22, {0x0f}},
      {23, suites},
      {24, {0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}},
  };
}

}  // namespace

std::variant<Model, std::string> ParseSimBmc(const std::string& table, const std::string& emu,
                                             uint32_t now) {
  Model m;
  m.guid = {0x7c, 0x0a, 0x9e, 0x51, 0xd3, 0xb2, 0x4f, 0x6e,
            0x8a, 0x15, 0xc2, 0xd9, 0x4b, 0x6e, 0x0f, 0x37};
  // Every SEL event the script adds without its own timestamp gets this same time, as does the SDR
  // add time.
  m.sdrAddTime = now;
  m.deviceGuid = false;
  m.systemInfo = false;
  SimLan(m);
  if (auto err = ParseTable(table, m)) return *err;
  if (auto err = RunEmu(emu, m, now)) return *err;
  return m;
}

std::variant<Model, std::string> LoadSimBmc(const std::string& tablePath,
                                            const std::string& emuPath, uint32_t now) {
  std::string table, emu;
  if (auto err = ReadFile(tablePath, table)) return *err;
  if (auto err = ReadFile(emuPath, emu)) return *err;
  auto r = ParseSimBmc(table, emu, now);
  // "sensor table" is 12 characters and "bmc.emu" is 7, so "sensor table:4: bad sensor number"
  // becomes "<tablePath>:4: bad sensor number". Read errors have already returned above and keep
  // their own wording.
  if (auto* e = std::get_if<std::string>(&r)) {
    // Name the file the line belongs to.
    if (e->rfind("sensor table", 0) == 0) return tablePath + e->substr(12);
    if (e->rfind("bmc.emu", 0) == 0) return emuPath + e->substr(7);
  }
  return r;
}

}  // namespace swarm
