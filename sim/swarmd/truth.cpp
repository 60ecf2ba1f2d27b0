// The generated truth of one BMC as JSON: what its listings must say.
#include <cmath>
#include <nlohmann/json.hpp>

#include "swarm.h"

namespace swarm {
namespace {

// The percentage flag wins over the base unit; any base unit not listed below, 0 included, reads
// "unspecified".
const char* UnitName(const Sensor& s) {
  if (s.percentage) return "percent";
  switch (s.baseUnit) {
    case 1:
      return "degrees C";
    case 4:
      return "Volts";
    case 5:
      return "Amps";
    case 6:
      return "Watts";
    case 17:
      return "CFM";
    case 18:
      return "RPM";
    default:
      return "unspecified";
  }
}

// Gives two lowercase hex digits per byte, with sep only between bytes: 0xaa 0x0b 0xcc with ":"
// give "aa:0b:cc", and n of 0 gives an empty text.
std::string Hex(const uint8_t* b, size_t n, const char* sep) {
  std::string out;
  char x[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(x, sizeof x, "%02x", b[i]);
    if (i) out += sep;
    out += x;
  }
  return out;
}

// Gives an empty text when the parameter is absent or not four bytes. The first byte is the most
// significant, so 10,0,0,1 packs to 0x0a000001. The cast before the shift by 24 keeps a first byte
// of 0x80 or more out of int's sign bit.
std::string Ipv4(const Bytes* b) {
  if (!b || b->size() != 4) return "";
  return FormatAddress(static_cast<uint32_t>((*b)[0]) << 24 | (*b)[1] << 16 | (*b)[2] << 8 |
                       (*b)[3]);
}

}  // namespace

// Every section comes from one Model and one instant t, which is at minus o.epoch, so the power
// reading and the sensor raws are those the simulated BMC gives at `at`. The JSON is indented by
// one space and ends in a newline.
std::string Truth(const Roster& roster, uint32_t i, double at) {
  using nlohmann::json;
  const Options& o = roster.options();
  Model m = roster.Build(i);
  double t = at - o.epoch;
  Credentials cred = roster.BmcCredentials(i);
  json j;
  j["index"] = i;
  j["address"] = FormatAddress(roster.Address(i));
  j["port"] = o.port;
  j["role"] = RoleName(roster.RoleOf(i));
  j["user"] = roster.User(i);
  j["password"] = roster.ListedPassword(i);
  j["bmc_password"] = cred.password;
  j["personality"] = o.personality;
  j["at"] = at;

  char fw[16];
  // Bit 7 of fwMajor is the unavailable flag, so the major is the low seven bits in decimal and
  // the minor is two hex digits. For example, 0x83 and 0x88 give "3.88" with device_available
  // false.
  snprintf(fw, sizeof fw, "%d.%02x", m.fwMajor & 0x7f, m.fwMinor);
  j["device"] = {{"device_id", m.deviceId},
                 {"device_revision", m.deviceRev & 0x0f},
                 {"firmware", fw},
                 {"ipmi_version", "2.0"},
                 {"manufacturer_id", m.manufacturer},
                 {"product_id", m.product},
                 {"device_available", (m.fwMajor & 0x80) == 0},
                 {"provides_device_sdrs", (m.deviceRev & 0x80) != 0},
                 {"guid", Hex(m.guid.data(), m.guid.size(), "")}};

  // ip_source is "dhcp" only when parameter 4 exists and its first byte is 2; a missing parameter
  // 4 reads as static.
  const Bytes* src = m.lan.Find(4);
  const Bytes* mac = m.lan.Find(5);
  j["lan"] = {{"ip", Ipv4(m.lan.Find(3))},
              {"netmask", Ipv4(m.lan.Find(6))},
              {"gateway", Ipv4(m.lan.Find(12))},
              {"mac", mac ? Hex(mac->data(), mac->size(), ":") : ""},
              {"ip_source", src && (*src)[0] == 2 ? "dhcp" : "static"}};

  // Bits 6:5 of the first status byte pick the policy, and value 3 is "unknown". For example, 0x41
  // gives power_on and index 2, "always-on".
  static const char* kPolicy[4] = {"always-off", "previous", "always-on", "unknown"};
  j["chassis"] = {{"power_on", (m.chassis[0] & 0x01) != 0},
                  {"power_overload", (m.chassis[0] & 0x02) != 0},
                  {"power_interlock", (m.chassis[0] & 0x04) != 0},
                  {"main_power_fault", (m.chassis[0] & 0x08) != 0},
                  {"power_control_fault", (m.chassis[0] & 0x10) != 0},
                  {"power_restore_policy", kPolicy[(m.chassis[0] >> 5) & 3]},
                  {"chassis_intrusion", (m.chassis[2] & 0x01) != 0},
                  {"drive_fault", (m.chassis[2] & 0x04) != 0},
                  {"cooling_fault", (m.chassis[2] & 0x08) != 0},
                  {"bytes", m.chassis}};

  j["power"] = {{"current", PowerAt(m, t)},     {"minimum", m.powerMin},
                {"maximum", m.powerMax},        {"average", m.powerAvg},
                {"period_ms", m.powerPeriodMs}, {"active", m.powerActive}};

  // Record ids count from 2 in model order.
  json sensors = json::array();
  for (size_t k = 0; k < m.sensors.size(); ++k) {
    const Sensor& s = m.sensors[k];
    json e = {{"record_id", k + 2},
              {"name", s.name},
              {"number", s.number},
              {"lun", s.lun},
              {"record", s.compact ? "compact" : "full"},
              {"sensor_type", s.sensorType},
              {"entity", std::to_string(s.entityId) + "." + std::to_string(s.entityInstance)}};
    if (s.threshold) {
      // raw is the reading at t. With no reading it is still listed, but value is null and status
      // is "ns".
      uint8_t raw = RawAt(s, t);
      e["kind"] = "threshold";
      e["unit"] = UnitName(s);
      e["raw"] = raw;
      if (s.noReading) {
        e["value"] = nullptr;
        e["status"] = "ns";
      } else {
        e["value"] = Convert(s, raw);
        e["status"] = StatusWord(ComparisonBits(s, raw));
      }
      // How far the value may move with the drift, for readers that do
      // not ask at the same instant.
      if (s.drift) {
        // The band centres on the base raw s.raw, not on raw: drift 3 and s.raw 100 convert raws
        // 97 and 103. min and max order the ends whichever way Convert runs.
        double a = Convert(s, AddRaw(s, s.raw, -s.drift)),
               b = Convert(s, AddRaw(s, s.raw, s.drift));
        e["range"] = {std::min(a, b), std::max(a, b)};
      }
      static const char* kNames[6] = {"lnc", "lc", "lnr", "unc", "uc", "unr"};
      json th = json::object();
      // Bit x of readable lists kNames[x], so readable 0x12 (bits 1 and 4) lists only lc and uc.
      for (int x = 0; x < 6; ++x)
        if (s.readable & (1 << x)) th[kNames[x]] = Convert(s, s.thresholds[x]);
      e["thresholds"] = th;
      e["factors"] = {{"m", s.m},        {"b", s.b},           {"b_exp", s.bExp},
                      {"r_exp", s.rExp}, {"format", s.format}, {"linearization", s.linearization}};
    } else {
      e["kind"] = "discrete";
      json states = json::array();
      // Each set bit among the low 15 is listed as its offset, so 0x0005 gives [0, 2]; bit 15 is
      // never read.
      for (int b = 0; b < 15; ++b)
        if (s.states & (1 << b)) states.push_back(b);
      e["states"] = states;
      e["status"] = s.noReading ? "ns" : "ok";
    }
    sensors.push_back(e);
  }
  j["sensors"] = sensors;

  json sel = json::array();
  for (const SelEntry& e : m.sel)
    sel.push_back({{"id", e.id},
                   {"time", e.time},
                   {"sensor_type", e.sensorType},
                   {"sensor_number", e.sensorNumber},
                   {"lun", e.generator[1] & 3},
                   {"event_type", e.eventDirType & 0x7f},
                   {"direction", e.eventDirType & 0x80 ? "Deasserted" : "Asserted"},
                   {"offset", e.data[0] & 0x0f},
                   {"data", {e.data[0], e.data[1], e.data[2]}}});
  size_t n = m.sel.size();
  j["sel"] = {
      {"entries", n},
      {"capacity", m.selCapacity},
      {"free_bytes", std::min<size_t>((m.selCapacity > n ? m.selCapacity - n : 0) * 16, 0xffff)},
      {"overflow", m.selOverflow},
      {"records", sel}};
  return j.dump(1) + "\n";
}

}  // namespace swarm
