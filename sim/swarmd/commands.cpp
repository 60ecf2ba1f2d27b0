/*
 * Answers IPMI requests for one simulated BMC. Dispatch hands each request to Route, which sends
 * DCMI group-extension requests (netfn 2Ch) to their own handlers and looks up every other netfn
 * and command pair in a fixed table. Each table entry carries a minimum privilege, which is
 * checked against the session's current privilege only when a session is present. Handlers read
 * the device model, the clock and the Bmc's sessions, and some change Bmc state: the reservation
 * counters and a session's privilege. Close Session removes nothing here; it only marks the Answer
 * with the ID to close.
 */
#include "commands.h"

#include <algorithm>

namespace swarm {
namespace {

// Completion codes (IPMI v2.0 table 5-2).
enum Cc : uint8_t {
  kCcOk = 0x00,
  kCcInvalidCommand = 0xc1,
  kCcReservationCanceled = 0xc5,
  kCcLengthInvalid = 0xc7,
  kCcOutOfRange = 0xc9,
  kCcNotPresent = 0xcb,
  kCcInvalidField = 0xcc,
  kCcIllegalForSensor = 0xcd,
  kCcInsufficientPrivilege = 0xd4,
  kCcParameterNotSupported = 0x80,
  kCcInvalidSessionId = 0x87,
  kCcPrivilegeLimit = 0x81,
};

constexpr uint8_t kLanChannel = 1;
constexpr uint8_t kDcmiGroup = 0xdc;
constexpr uint16_t kLastRecord = 0xffff;

// Cc gives a bare completion code with no data; Ok pairs code 00h with the data.
Answer Cc(uint8_t cc) { return Answer{cc, {}}; }
Answer Ok(Bytes data) { return Answer{kCcOk, std::move(data)}; }

// The channel number is the low nibble. 0Eh, which asks for the current channel, is answered as
// the LAN channel, so a request byte of 8Eh gives channel 1.
uint8_t Channel(uint8_t b) {
  uint8_t ch = b & 0x0f;
  return ch == 0x0e ? kLanChannel : ch;
}

// --- Application commands ---------------------------------------------

Answer GetDeviceId(const CommandContext& c) {
  const Model& m = c.model;
  Bytes d = {m.deviceId, m.deviceRev, m.fwMajor, m.fwMinor, 0x02, m.support};
  // The manufacturer ID is a three-byte little-endian field, so it is pushed byte by byte; PutLe32
  // would add a fourth byte.
  d.push_back(static_cast<uint8_t>(m.manufacturer));
  d.push_back(static_cast<uint8_t>(m.manufacturer >> 8));
  d.push_back(static_cast<uint8_t>(m.manufacturer >> 16));
  PutLe16(d, m.product);
  // The base answer is 11 bytes, and the auxiliary firmware bytes follow only when the model has
  // them.
  if (m.aux) d.insert(d.end(), m.aux->begin(), m.aux->end());
  return Ok(d);
}

Answer GetChannelAuthCapabilities(const Request& rq) {
  if (rq.data.size() < 2) return Cc(kCcLengthInvalid);
  uint8_t ch = Channel(rq.data[0]);
  if (ch != kLanChannel) return Cc(kCcInvalidField);
  // Bit 7 of the request byte asks for v2.0 data. For request byte 8Eh, answer bytes 1 and 3
  // become 94h and 02h; for 0Eh they are 14h and 00h.
  bool v2 = rq.data[0] & 0x80;
  // MD5 and straight password are listed for v1.5 consoles; users need
  // a name; IPMI v2.0 (RMCP+) connections only.
  return Ok({kLanChannel, static_cast<uint8_t>((v2 ? 0x80 : 0x00) | 0x14), 0x04,
             static_cast<uint8_t>(v2 ? 0x02 : 0x00), 0, 0, 0, 0});
}

Answer GetChannelCipherSuites(const Request& rq) {
  if (rq.data.size() < 3) return Cc(kCcLengthInvalid);
  if (Channel(rq.data[0]) != kLanChannel) return Cc(kCcInvalidField);
  Bytes records;
  // Bit 7 of byte 2 asks for the list by cipher suite, built from Suites(). Otherwise the fixed
  // five-byte list below is used, which does not follow Suites().
  if (rq.data[2] & 0x80) {
    // By cipher suite: start of record, suite ID, then its three algorithms.
    for (const CipherSuite& s : Suites())
      records.insert(records.end(), {0xc0, s.id, s.auth, static_cast<uint8_t>(0x40 | s.integrity),
                                     static_cast<uint8_t>(0x80 | s.confidentiality)});
  } else {
    records = {0x01, 0x03, 0x41, 0x44, 0x81};
  }
  Bytes d = {kLanChannel};
  // Records are returned only for payload type 00h (IPMI); any other payload type gets the channel
  // byte alone.
  if (rq.data[1] == 0x00) {
    // The low six bits of byte 2 pick a 16-byte window of the records. With three suites (15
    // bytes), index 0 returns all 15 bytes and index 1 returns none, which ends the listing.
    size_t from = std::min<size_t>(records.size(), (rq.data[2] & 0x3f) * 16u);
    size_t to = std::min<size_t>(records.size(), from + 16);
    d.insert(d.end(), records.begin() + static_cast<long>(from),
             records.begin() + static_cast<long>(to));
  }
  return Ok(d);
}

Answer SetSessionPrivilege(const Request& rq, CommandContext& c) {
  if (rq.data.empty()) return Cc(kCcLengthInvalid);
  // Only the low nibble is the requested level, and 0 reports the current level without changing
  // it.
  uint8_t want = rq.data[0] & 0x0f;
  Session& s = *c.session;
  if (want == 0) return Ok({s.priv});
  if (want > kOem || want < kCallback) return Cc(kCcInvalidField);
  // The ceiling is the low nibble of the role byte sent in RAKP 1. For example, role 03h allows up
  // to OPERATOR, so asking for ADMINISTRATOR gets 81h.
  if (want > (s.role & 0x0f)) return Cc(kCcPrivilegeLimit);
  s.priv = want;
  return Ok({s.priv});
}

Answer CloseSession(const Request& rq, CommandContext& c) {
  if (rq.data.size() < 4) return Cc(kCcLengthInvalid);
  // The ID to close is the BMC-side session ID, four bytes little-endian. It is matched against
  // every session in the list, whatever its state.
  uint32_t id = Le32(rq.data, 0);
  bool known = false;
  for (const Session& s : c.bmc.Sessions()) known = known || s.bmcId == id;
  if (!known) return Cc(kCcInvalidSessionId);
  // A session may close another only with ADMINISTRATOR privilege.
  if (id != c.session->bmcId && c.session->priv < kAdmin) return Cc(kCcInsufficientPrivilege);
  // The answer carries closeSession and closeId. The session list is not touched here.
  Answer a = Ok({});
  a.closeSession = true;
  a.closeId = id;
  return a;
}

Answer GetSessionInfo(const Request& rq, CommandContext& c) {
  if (rq.data.empty()) return Cc(kCcLengthInvalid);
  const Session* s = nullptr;
  uint8_t handle = 0;
  const auto& all = c.bmc.Sessions();
  // Sets both the session pointer and its 1-based handle. An index past the end leaves s null and
  // the handle 0, so handles are simply positions in Sessions().
  auto byIndex = [&](size_t i) {
    if (i < all.size()) {
      s = &all[i];
      handle = static_cast<uint8_t>(i + 1);
    }
  };
  // Byte 0 selects the session. 00h is the requesting session; FFh takes a handle in byte 1; FEh
  // takes a session ID in bytes 1 to 4; 01h to FDh is itself a handle, so 02h gives the second
  // session with handle 2. FFh or FEh with too few bytes match nothing.
  if (rq.data[0] == 0x00) {
    for (size_t i = 0; i < all.size(); ++i)
      if (&all[i] == c.session) byIndex(i);
  } else if (rq.data[0] == 0xff && rq.data.size() >= 2) {
    if (rq.data[1] > 0) byIndex(rq.data[1] - 1u);
  } else if (rq.data[0] == 0xfe && rq.data.size() >= 5) {
    uint32_t id = Le32(rq.data, 1);
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].bmcId == id) byIndex(i);
  } else if (rq.data[0] < 0xfe) {
    byIndex(rq.data[0] - 1u);
  }
  // The handle, slot count and active count are always sent; the per-session bytes follow only
  // when a session was found.
  Bytes d = {handle, c.bmc.slots, static_cast<uint8_t>(c.bmc.ActiveSessions())};
  if (!s) return Ok(d);
  // User 2 (user 1 is the null user); the channel, over IPMI v2.0/RMCP+.
  d.insert(d.end(), {0x02, s->priv, static_cast<uint8_t>(0x10 | kLanChannel)});
  return Ok(d);
}

Answer GetChannelInfo(const Request& rq, CommandContext& c) {
  if (rq.data.empty()) return Cc(kCcLengthInvalid);
  uint8_t ch = Channel(rq.data[0]);
  // Medium, protocol, session support; vendor: the IPMI IANA number.
  switch (ch) {
    case 0:  // primary IPMB, session-less
      return Ok({0x00, 0x01, 0x01, 0x00, 0xf2, 0x1b, 0x00, 0x00, 0x00});
    case kLanChannel:
      // Byte 3 sets bit 7 and puts the active session count in its low six bits, capped at 3Fh so
      // the count cannot spill into the upper bits.
      return Ok({kLanChannel, 0x04, 0x01,
                 static_cast<uint8_t>(0x80 | std::min<size_t>(c.bmc.ActiveSessions(), 0x3f)), 0xf2,
                 0x1b, 0x00, 0x00, 0x00});
    case 0x0f:  // system interface, KCS
      return Ok({0x0f, 0x0c, 0x05, 0x00, 0xf2, 0x1b, 0x00, 0x00, 0x00});
    default:
      return Cc(kCcInvalidField);
  }
}

Answer GetChannelAccess(const Request& rq) {
  if (rq.data.size() < 2) return Cc(kCcLengthInvalid);
  uint8_t ch = Channel(rq.data[0]);
  if (ch != kLanChannel) return Cc(kCcInvalidField);
  // Always available, alerting and per-message authentication on; the
  // privilege limit is ADMINISTRATOR.
  return Ok({0x02, kAdmin});
}

Answer GetSystemInfo(const Request& rq, const CommandContext& c) {
  // Four request bytes are needed: the revision-only flag, the parameter selector, the set
  // selector and the block selector.
  if (rq.data.size() < 4) return Cc(kCcLengthInvalid);
  if (rq.data[0] & 0x80) return Ok({0x11});  // parameter revision only
  const Model& m = c.model;
  std::string text;
  switch (rq.data[1]) {
    case 1: {  // system firmware version
      char v[16];
      // Firmware major drops bit 7, and minor prints as two hex digits. For example, fwMajor 81h
      // and fwMinor 12h give "1.12".
      snprintf(v, sizeof v, "%d.%02x", m.fwMajor & 0x7f, m.fwMinor);
      text = v;
      break;
    }
    case 2:  // system name
      text = m.systemName;
      break;
    default:
      return Cc(kCcParameterNotSupported);
  }
  // Any set after 0 returns zeros, so text past the first 14 bytes is never sent.
  if (rq.data[2] > 0) return Ok({0x11, rq.data[2], 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Set 0: set selector, encoding (ASCII), length, the first 14 bytes.
  Bytes d = {0x11, 0x00, 0x00, static_cast<uint8_t>(text.size())};
  Append(d, text);
  // Pads or cuts the text to 14 bytes. The length byte keeps the full size (mod 256), so a
  // 20-character name sends length 20 and 14 characters.
  d.resize(4 + 14, 0);
  return Ok(d);
}

// --- Chassis -------------------------------------------------------------

Answer GetChassisCapabilities() { return Ok({0x00, 0x20, 0x20, 0x20, 0x20}); }

// --- Storage: SDR repository and SEL ------------------------------------

Answer GetSdrRepositoryInfo(const CommandContext& c) {
  Bytes d = {0x51};
  // The record count is cut to 16 bits.
  PutLe16(d, static_cast<uint16_t>(SdrCount(c.model)));
  PutLe16(d, 0xfffe);  // free space: unspecified
  PutLe32(d, c.model.sdrAddTime);
  PutLe32(d, 0);
  d.push_back(0x02);  // Reserve SDR Repository supported; not modal
  return Ok(d);
}

Answer Reserve(uint16_t& reservation) {
  // IDs count up and skip 0 when they wrap, so FFFFh is followed by 0001h. Each new reservation
  // makes partial reads fail for any client still holding the old ID.
  if (++reservation == 0) ++reservation;
  Bytes d;
  PutLe16(d, reservation);
  return Ok(d);
}

// Reads part of a record as Get SDR and Get SEL Entry do: a partial read
// (offset not 0) needs the current reservation; FFh reads it all.
Answer ReadRecord(const Bytes& record, uint16_t next, uint16_t reservationGiven,
                  uint16_t reservationNow, uint8_t offset, uint8_t count) {
  // Only partial reads check the reservation; offset 0 works with any ID, including 0.
  if (offset != 0 && reservationGiven != reservationNow) return Cc(kCcReservationCanceled);
  // An offset equal to the record size gives an empty read.
  if (offset > record.size()) return Cc(kCcOutOfRange);
  // Example for a 16-byte record at offset 10: count FFh or 20 gives 6 bytes, and count 4 gives 4.
  size_t n =
      count == 0xff ? record.size() - offset : std::min<size_t>(count, record.size() - offset);
  Bytes d;
  PutLe16(d, next);
  d.insert(d.end(), record.begin() + offset, record.begin() + offset + static_cast<long>(n));
  return Ok(d);
}

Answer GetSdr(const Request& rq, CommandContext& c) {
  if (rq.data.size() < 6) return Cc(kCcLengthInvalid);
  uint16_t id = Le16(rq.data, 2);
  size_t count = SdrCount(c.model);
  // Record IDs are 1, 2, ...; 0000h asks for the first, FFFFh the last.
  size_t index = id == 0 ? 0 : id == kLastRecord ? count - 1 : id - 1u;
  if (index >= count) return Cc(kCcNotPresent);
  uint16_t next = index + 1 < count ? static_cast<uint16_t>(index + 2) : kLastRecord;
  // The record is built on demand, stamped with ID index + 1.
  Bytes rec = SdrRecord(c.model, index, static_cast<uint16_t>(index + 1));
  // The request bytes are: 0 to 1 reservation, 2 to 3 record ID, 4 offset, 5 count.
  return ReadRecord(rec, next, Le16(rq.data, 0), c.bmc.sdrReservation, rq.data[4], rq.data[5]);
}

// Builds a 16-byte system event record: ID, type, time stamp, generator ID, event message revision
// 04h, sensor type and number, event/direction type and three data bytes.
Bytes SelRecord(const SelEntry& e) {
  Bytes r;
  PutLe16(r, e.id);
  r.push_back(0x02);  // system event record
  PutLe32(r, e.time);
  r.insert(r.end(), {e.generator[0], e.generator[1], 0x04, e.sensorType, e.sensorNumber,
                     e.eventDirType, e.data[0], e.data[1], e.data[2]});
  return r;
}

Answer GetSelInfo(const CommandContext& c) {
  const Model& m = c.model;
  size_t n = m.sel.size();
  Bytes d = {0x51};
  PutLe16(d, static_cast<uint16_t>(n));
  // Counts 16 bytes per free entry. For example, capacity 512 with 100 entries gives 6592 bytes;
  // the value is capped at FFFFh.
  size_t freeBytes = (m.selCapacity > n ? m.selCapacity - n : 0) * 16;
  PutLe16(d, static_cast<uint16_t>(std::min<size_t>(freeBytes, 0xffff)));
  // The last addition time is the newest entry's time, or FFFFFFFFh when the log is empty.
  PutLe32(d, n ? m.sel.back().time : 0xffffffff);
  PutLe32(d, m.selEraseTime);
  d.push_back(static_cast<uint8_t>((m.selOverflow ? 0x80 : 0) | m.selOps));
  return Ok(d);
}

Answer GetSelEntry(const Request& rq, CommandContext& c) {
  if (rq.data.size() < 6) return Cc(kCcLengthInvalid);
  const auto& sel = c.model.sel;
  // An empty log answers not present for every ID, including 0000h and FFFFh.
  if (sel.empty()) return Cc(kCcNotPresent);
  uint16_t id = Le16(rq.data, 2);
  size_t index = id == 0 ? 0 : id == kLastRecord ? sel.size() - 1 : sel.size();
  if (id != 0 && id != kLastRecord) {
    // Entry IDs need not be consecutive, so explicit IDs are searched for. The next ID is the
    // following entry's stored ID.
    auto it = std::find_if(sel.begin(), sel.end(), [&](const SelEntry& e) { return e.id == id; });
    if (it == sel.end()) return Cc(kCcNotPresent);
    index = static_cast<size_t>(it - sel.begin());
  }
  uint16_t next = index + 1 < sel.size() ? sel[index + 1].id : kLastRecord;
  return ReadRecord(SelRecord(sel[index]), next, Le16(rq.data, 0), c.bmc.selReservation, rq.data[4],
                    rq.data[5]);
}

Answer GetSelTime(const CommandContext& c) {
  Bytes d;
  PutLe32(d, c.clock.unix);
  return Ok(d);
}

// --- Sensors ---------------------------------------------------------------

const Sensor* FindSensor(const Model& m, uint8_t lun, uint8_t number) {
  // Matches both the LUN from the request's rsLun and the number; the first match wins.
  for (const Sensor& s : m.sensors)
    if (s.number == number && s.lun == lun) return &s;
  return nullptr;
}

Answer GetSensorReading(const Request& rq, const CommandContext& c) {
  if (rq.data.empty()) return Cc(kCcLengthInvalid);
  const Sensor* s = FindSensor(c.model, rq.rsLun, rq.data[0]);
  if (!s) return Cc(kCcNotPresent);
  // Event messages and scanning enabled; "reading unavailable" when so.
  if (s->noReading) return Ok({0x00, 0xe0, 0x00, 0x00});
  // Discrete sensors send the low state byte in byte 2 and the next bits in byte 3, where bit 7 is
  // always set.
  if (!s->threshold)
    return Ok({0x00, 0xc0, static_cast<uint8_t>(s->states),
               static_cast<uint8_t>(0x80 | (s->states >> 8))});
  // The raw value is derived from the time since start, and the threshold status bits are compared
  // against that same value.
  uint8_t raw = RawAt(*s, c.clock.sinceStart);
  return Ok({raw, 0xc0, ComparisonBits(*s, raw), 0x00});
}

Answer GetSensorThresholds(const Request& rq, const CommandContext& c) {
  if (rq.data.empty()) return Cc(kCcLengthInvalid);
  const Sensor* s = FindSensor(c.model, rq.rsLun, rq.data[0]);
  if (!s) return Cc(kCcNotPresent);
  if (!s->threshold || s->compact) return Cc(kCcIllegalForSensor);
  Bytes d = {s->readable};
  // Byte 0 is the readable mask, and each threshold is sent only when its bit is set, else 0. For
  // example, mask 09h sends thresholds[0] and thresholds[3].
  for (int t = 0; t < 6; ++t) d.push_back(s->readable & (1 << t) ? s->thresholds[t] : 0);
  return Ok(d);
}

Answer GetSensorHysteresis(const Request& rq, const CommandContext& c) {
  if (rq.data.empty()) return Cc(kCcLengthInvalid);
  if (!FindSensor(c.model, rq.rsLun, rq.data[0])) return Cc(kCcNotPresent);
  return Ok({0x00, 0x00});
}

Answer GetSensorEventEnable(const Request& rq, const CommandContext& c) {
  if (rq.data.empty()) return Cc(kCcLengthInvalid);
  const Sensor* s = FindSensor(c.model, rq.rsLun, rq.data[0]);
  if (!s) return Cc(kCcNotPresent);
  uint16_t mask = s->supported;
  // Threshold sensors rebuild the mask from their readable thresholds: mask 01h enables bit 0, and
  // 08h enables bit 7 (0080h). Discrete sensors use supported as it is. The assertion and
  // deassertion masks get the same value.
  if (s->threshold) {
    static constexpr int kEventBit[6] = {0, 2, 4, 7, 9, 11};
    mask = 0;
    for (int t = 0; t < 6; ++t)
      if (s->readable & (1 << t)) mask |= static_cast<uint16_t>(1 << kEventBit[t]);
  }
  Bytes d = {0xc0};
  PutLe16(d, mask);
  PutLe16(d, mask);
  return Ok(d);
}

Answer GetSensorType(const Request& rq, const CommandContext& c) {
  if (rq.data.empty()) return Cc(kCcLengthInvalid);
  const Sensor* s = FindSensor(c.model, rq.rsLun, rq.data[0]);
  if (!s) return Cc(kCcNotPresent);
  // The event/reading type is 01h for threshold sensors and 6Fh (sensor-specific) otherwise.
  return Ok({s->sensorType, static_cast<uint8_t>(s->threshold ? 0x01 : 0x6f)});
}

// --- Transport ---------------------------------------------------------------

Answer GetLanConfig(const Request& rq, const CommandContext& c) {
  if (rq.data.size() < 4) return Cc(kCcLengthInvalid);
  if (Channel(rq.data[0]) != kLanChannel) return Cc(kCcInvalidField);
  if (rq.data[0] & 0x80) return Ok({0x11});
  // Parameters come from the model's LAN table by selector, and an absent selector gets 80h.
  const Bytes* p = c.model.lan.Find(rq.data[1]);
  if (!p) return Cc(kCcParameterNotSupported);
  Bytes d = {0x11};
  Append(d, *p);
  return Ok(d);
}

// --- DCMI (DCMI 1.5, group extension DCh) ------------------------------------

Answer DcmiCapabilities(const Request& rq, const CommandContext& c) {
  if (rq.data.size() < 2) return Cc(kCcLengthInvalid);
  // Group extension, DCMI 1.5, parameter revision 2, then the parameter.
  Bytes d = {kDcmiGroup, 0x01, 0x05, 0x02};
  switch (rq.data[1]) {
    case 1:  // supported capabilities: power management; identification,
             // SEL logging, chassis power, temperature; out-of-band LAN
      d.insert(d.end(), {0x00, 0x01, 0x0f, 0x08});
      break;
    case 2: {  // mandatory platform attributes: SEL size, temperature sampling
      // The SEL size field holds 12 bits, so the capacity is capped at FFFh.
      uint16_t sel = std::min<uint16_t>(c.model.selCapacity, 0x0fff);
      PutLe16(d, sel);
      d.insert(d.end(), {0x00, 0x05});
      break;
    }
    case 3:  // optional platform attributes: power management controller at 40h
      d.insert(d.end(), {0x40, 0x00});
      break;
    case 4:  // manageability access: LAN channel 1, no second LAN, no serial
      d.insert(d.end(), {kLanChannel, 0xff, 0xff});
      break;
    case 5:  // enhanced power statistics: no rolling averages
      d.push_back(0x00);
      break;
    default:
      return Cc(kCcInvalidField);
  }
  return Ok(d);
}

Answer DcmiPowerReading(const Request& rq, const CommandContext& c) {
  if (rq.data.size() < 4) return Cc(kCcLengthInvalid);
  // Byte 1 is the mode, and only 01h is accepted.
  if (rq.data[1] != 0x01) return Cc(kCcInvalidField);  // system power statistics only
  const Model& m = c.model;
  Bytes d = {kDcmiGroup};
  // The current power is derived from the time since start. Min, max and average come from the
  // model, and the time stamp from the wall clock.
  PutLe16(d, PowerAt(m, c.clock.sinceStart));
  PutLe16(d, m.powerMin);
  PutLe16(d, m.powerMax);
  PutLe16(d, m.powerAvg);
  PutLe32(d, c.clock.unix);
  PutLe32(d, m.powerPeriodMs);
  d.push_back(m.powerActive ? 0x40 : 0x00);
  return Ok(d);
}

// --- The command table ---------------------------------------------------------

struct Entry {
  // The minimum privilege is compared with the session's current one; entries with 0 pass for
  // every session.
  uint8_t netFn, cmd, priv;
  Answer (*run)(const Request&, CommandContext&);
};

// The lookup is linear and takes the first match, so a duplicate pair further down would never
// run.
const Entry kCommands[] = {
    // Chassis
    {0x00, 0x00, kUser, [](const Request&, CommandContext&) { return GetChassisCapabilities(); }},
    {0x00, 0x01, kUser,
     [](const Request&, CommandContext& c) {
       const auto& ch = c.model.chassis;
       return Ok(Bytes(ch.begin(), ch.end()));
     }},
    // Sensor/event
    {0x04, 0x25, kUser,
     [](const Request& r, CommandContext& c) { return GetSensorHysteresis(r, c); }},
    {0x04, 0x27, kUser,
     [](const Request& r, CommandContext& c) { return GetSensorThresholds(r, c); }},
    {0x04, 0x29, kUser,
     [](const Request& r, CommandContext& c) { return GetSensorEventEnable(r, c); }},
    {0x04, 0x2d, kUser, [](const Request& r, CommandContext& c) { return GetSensorReading(r, c); }},
    {0x04, 0x2f, kUser, [](const Request& r, CommandContext& c) { return GetSensorType(r, c); }},
    // Application
    {0x06, 0x01, kUser, [](const Request&, CommandContext& c) { return GetDeviceId(c); }},
    {0x06, 0x08, kUser,
     [](const Request&, CommandContext& c) {
       // Command 08h answers only when the model says it has a device GUID. Command 37h below
       // always returns the same bytes.
       if (!c.model.deviceGuid) return Cc(kCcInvalidCommand);
       return Ok(Bytes(c.model.guid.begin(), c.model.guid.end()));
     }},
    {0x06, 0x37, 0,
     [](const Request&, CommandContext& c) {
       return Ok(Bytes(c.model.guid.begin(), c.model.guid.end()));
     }},
    {0x06, 0x38, 0,
     [](const Request& r, CommandContext&) { return GetChannelAuthCapabilities(r); }},
    {0x06, 0x3b, kCallback,
     [](const Request& r, CommandContext& c) { return SetSessionPrivilege(r, c); }},
    {0x06, 0x3c, kCallback, [](const Request& r, CommandContext& c) { return CloseSession(r, c); }},
    {0x06, 0x3d, kUser, [](const Request& r, CommandContext& c) { return GetSessionInfo(r, c); }},
    {0x06, 0x41, kUser, [](const Request& r, CommandContext&) { return GetChannelAccess(r); }},
    {0x06, 0x42, kUser, [](const Request& r, CommandContext& c) { return GetChannelInfo(r, c); }},
    {0x06, 0x54, 0, [](const Request& r, CommandContext&) { return GetChannelCipherSuites(r); }},
    {0x06, 0x59, kUser,
     [](const Request& r, CommandContext& c) {
       if (!c.model.systemInfo) return Cc(kCcInvalidCommand);
       return GetSystemInfo(r, c);
     }},
    // Storage
    {0x0a, 0x20, kUser, [](const Request&, CommandContext& c) { return GetSdrRepositoryInfo(c); }},
    {0x0a, 0x22, kUser,
     [](const Request&, CommandContext& c) { return Reserve(c.bmc.sdrReservation); }},
    {0x0a, 0x23, kUser, [](const Request& r, CommandContext& c) { return GetSdr(r, c); }},
    {0x0a, 0x40, kUser, [](const Request&, CommandContext& c) { return GetSelInfo(c); }},
    {0x0a, 0x42, kUser,
     [](const Request&, CommandContext& c) { return Reserve(c.bmc.selReservation); }},
    {0x0a, 0x43, kUser, [](const Request& r, CommandContext& c) { return GetSelEntry(r, c); }},
    {0x0a, 0x48, kUser, [](const Request&, CommandContext& c) { return GetSelTime(c); }},
    // Transport
    {0x0c, 0x02, kOperator, [](const Request& r, CommandContext& c) { return GetLanConfig(r, c); }},
    // Supermicro OEM: Get Board ID
    {0x30, 0x21, kUser,
     [](const Request&, CommandContext& c) {
       // The board ID is sent as two bytes little-endian, and only when the model has one.
       if (!c.model.boardId) return Cc(kCcInvalidCommand);
       Bytes d;
       PutLe16(d, *c.model.boardId);
       return Ok(d);
     }},
};

// A single hook shared by every Bmc in the process; null means no tracing.
void (*g_trace)(const Request&, const Answer&) = nullptr;

Answer Route(const Request& rq, CommandContext& c) {
  // DCMI commands share netfn 2Ch with other group extensions.
  if (rq.netFn == 0x2c) {
    // Other groups (PICMG, which ipmitool asks for HPM.x) are not implemented.
    if (rq.data.empty() || rq.data[0] != kDcmiGroup) return Cc(kCcInvalidCommand);
    // The privilege is checked before the command, so a CALLBACK session gets D4h even for an
    // unknown DCMI command.
    if (c.session && c.session->priv < kUser) return Cc(kCcInsufficientPrivilege);
    if (rq.cmd == 0x01) return DcmiCapabilities(rq, c);
    if (rq.cmd == 0x02) return DcmiPowerReading(rq, c);
    return Cc(kCcInvalidCommand);
  }
  for (const Entry& e : kCommands) {
    if (e.netFn != rq.netFn || e.cmd != rq.cmd) continue;
    // A session below the entry's level gets D4h before the handler runs. Requests without a
    // session skip this check.
    if (c.session && c.session->priv < e.priv) return Cc(kCcInsufficientPrivilege);
    return e.run(rq, c);
  }
  return Cc(kCcInvalidCommand);
}

}  // namespace

// Passing nullptr turns tracing off.
void SetTrace(void (*trace)(const Request&, const Answer&)) { g_trace = trace; }

Answer Dispatch(const Request& rq, CommandContext& c) {
  Answer a = Route(rq, c);
  // Every answer, error codes included, reaches the hook after routing.
  if (g_trace) g_trace(rq, a);
  return a;
}

}  // namespace swarm
