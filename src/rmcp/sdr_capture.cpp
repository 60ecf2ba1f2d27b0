/*
 * Parses the line-based capture text into a Capture and serves it back as a BMC. CapturedBMC::Do
 * dispatches each request by network function and command to one of several sources: the device
 * bytes, the SDR and SEL handlers, or the per-sensor reading and factor tables. The constructor
 * renumbers the SDR and SEL lists so that IDs are unique and nonzero. Get SDR and Get SEL Entry
 * then find records by those IDs and chain each record to the next record's ID, with 0xFFFF after
 * the last. One reservation counter serves both reservation commands, and cancelReservations makes
 * reads under a matching reservation answer 0xC5.
 */
#include "rmcp/sdr_capture.h"

#include <algorithm>
#include <set>
#include <utility>

namespace rmcp {
namespace {

constexpr uint8_t kCCInvalidCommand = 0xc1;
constexpr uint8_t kCCReservation = 0xc5;
constexpr uint8_t kCCCannotReturn = 0xca;
constexpr uint8_t kCCNotPresent = 0xcb;

// Returns -1 for anything that is not a hexadecimal digit, so callers reject the whole field.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal bytes, blanks anywhere between them.
bool Hex(std::string_view s, std::vector<uint8_t>* out) {
  out->clear();
  int hi = -1;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      // A blank inside a byte, as in "a b" passed here directly, rejects the text rather than
      // joining the nibbles.
      if (hi >= 0) return false;
      continue;
    }
    int n = Nibble(c);
    if (n < 0) return false;
    if (hi < 0) {
      hi = n;
    } else {
      out->push_back(static_cast<uint8_t>(hi << 4 | n));
      hi = -1;
    }
  }
  // An odd number of digits leaves a high nibble pending and fails, so "abc" does not read.
  return hi < 0;
}

// Splits on spaces and tabs and drops empty pieces; the views point into s, so s must outlive the
// result.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> w;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > b) w.push_back(s.substr(b, i - b));
  }
  return w;
}

// One byte: one or two hexadecimal digits, "0x" before them optional.
bool Byte(std::string_view s, uint8_t* out) {
  // Only a lowercase "0x" is stripped; "0X20" fails because 'X' is not a digit, "5" reads as 0x05
  // and "123" fails.
  if (s.substr(0, 2) == "0x") s.remove_prefix(2);
  if (s.empty() || s.size() > 2) return false;
  int v = 0;
  for (char c : s) {
    int n = Nibble(c);
    if (n < 0) return false;
    v = v << 4 | n;
  }
  *out = static_cast<uint8_t>(v);
  return true;
}

// "<addr> <lun> <num> <cc> [data]"
bool SensorAnswer(const std::vector<std::string_view>& w, Capture::SensorKey* key, Response* r) {
  // Word 0 is the keyword, so at least five words are needed to reach the completion code; the
  // data may be empty.
  if (w.size() < 5) return false;
  uint8_t addr, lun, num;
  if (!Byte(w[1], &addr) || !Byte(w[2], &lun) || !Byte(w[3], &num) ||
      !Byte(w[4], &r->completionCode))
    return false;
  std::string rest;
  for (size_t i = 5; i < w.size(); ++i) rest += w[i];
  if (!Hex(rest, &r->data)) return false;
  *key = {addr, lun, num};
  return true;
}

uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLE16(std::vector<uint8_t>* v, uint16_t x) {
  v->push_back(static_cast<uint8_t>(x));
  v->push_back(static_cast<uint8_t>(x >> 8));
}
void PutLE32(std::vector<uint8_t>* v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Record IDs that are missing or repeat are given anew, 1 upwards.
template <typename Records>
void Renumber(Records* recs) {
  // If any record is shorter than two bytes, nothing is renumbered. Otherwise IDs stay unless one
  // is 0, 0xFFFF or a repeat, and then every record is renumbered 1, 2, 3 in file order. For
  // example, IDs 5, 5, 7 become 1, 2, 3.
  std::set<uint16_t> ids;
  bool fine = true;
  for (auto& r : *recs) {
    if (r.size() < 2) return;
    uint16_t id = LE16(r.data());
    if (id == 0 || id == 0xffff || !ids.insert(id).second) fine = false;
  }
  if (fine) return;
  uint16_t id = 1;
  for (auto& r : *recs) {
    r[0] = static_cast<uint8_t>(id);
    r[1] = static_cast<uint8_t>(id >> 8);
    ++id;
  }
}

}  // namespace

// The result is built in a local and moved into *out only on success, so a failed parse leaves
// *out as it was. Blank and comment-only lines still count toward lineNo.
util::Error ParseCapture(std::string_view text, Capture* out) {
  Capture c;
  int lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line, with no newline after it, consumes the rest of the text.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> w = Words(line);
    if (w.empty()) continue;
    std::string rest;
    // The arguments are joined with no separator, so Hex sees one run of digits, and a byte may
    // span two words ("a b" reads as 0xAB).
    for (size_t i = 1; i < w.size(); ++i) rest += w[i];
    std::vector<uint8_t> bytes;
    bool ok = true;
    if (w[0] == "device") {
      ok = Hex(rest, &c.device);
    } else if (w[0] == "sdr") {
      ok = Hex(rest, &bytes) && bytes.size() >= 5;
      c.sdr.push_back(bytes);
    } else if (w[0] == "reading" || w[0] == "factors") {
      Capture::SensorKey key;
      Response r;
      ok = SensorAnswer(w, &key, &r);
      (w[0] == "reading" ? c.readings : c.factors)[key] = r;
    } else if (w[0] == "selinfo") {
      ok = Hex(rest, &c.selInfo);
    } else if (w[0] == "sel") {
      ok = Hex(rest, &bytes) && bytes.size() == 16;
      if (ok) {
        std::array<uint8_t, 16> e;
        std::copy(bytes.begin(), bytes.end(), e.begin());
        c.sel.push_back(e);
      }
    } else {
      ok = false;
    }
    if (!ok) return util::Error::New("capture line " + std::to_string(lineNo) + " does not read");
  }
  *out = std::move(c);
  return util::Error();
}

// Renumbering here lets GetSDR and GetSELEntry rely on unique IDs, none of them the 0 or 0xFFFF
// markers.
CapturedBMC::CapturedBMC(Capture c) : c_(std::move(c)) {
  Renumber(&c_.sdr);
  Renumber(&c_.sel);
}

// Counts only requests logged while keepLog was set.
int CapturedBMC::Count(uint8_t netFn, uint8_t cmd) const {
  return static_cast<int>(std::count_if(
      log.begin(), log.end(), [&](const Request& r) { return r.netFn == netFn && r.cmd == cmd; }));
}

// The new ID is one more than the highest existing ID, and at least 1; with entries 3 and 9 it
// gets 10. Clearing selInfo makes SELInfo synthesize its answer, so the count and addition time
// show the change.
void CapturedBMC::AddSEL(std::array<uint8_t, 16> entry) {
  uint16_t id = 1;
  for (const auto& e : c_.sel) id = std::max<uint16_t>(id, LE16(e.data()) + 1);
  entry[0] = static_cast<uint8_t>(id);
  entry[1] = static_cast<uint8_t>(id >> 8);
  c_.sel.push_back(entry);
  c_.selInfo.clear();
  ++selAddition_;
}

void CapturedBMC::ClearSEL() {
  c_.sel.clear();
  c_.selInfo.clear();
  ++selErase_;
}

// Reservation 0 always passes and uses up no cancellation. A matching ID uses up one cancellation
// per call until the knob is zero, and any other ID fails.
bool CapturedBMC::ReservationOK(uint16_t id) {
  if (id == 0) return true;
  if (id != reservation_) return false;
  if (cancelReservations > 0) {
    --cancelReservations;
    return false;
  }
  return true;
}

// Answer layout: a leading byte, the record count at bytes 1..2, free space at 3..4, the addition
// time at 5..8, the erase time at 9..12 (here 0), then one more byte. SDRRepository reads its key
// from exactly these offsets, so TouchSDR makes it walk again.
Response CapturedBMC::SDRInfo() const {
  Response r;
  r.data = {0x51};
  PutLE16(&r.data, static_cast<uint16_t>(c_.sdr.size()));
  PutLE16(&r.data, 0x1000);
  PutLE32(&r.data, sdrAddition_);
  PutLE32(&r.data, 0);
  r.data.push_back(0x02);
  return r;
}

// The request is reservation, record ID (0 picks the first), offset and count, each 16-bit value
// least significant byte first.
Response CapturedBMC::GetSDR(const Request& req) {
  Response r;
  if (req.data.size() != 6) return Response{0xc7, {}};
  const uint16_t res = LE16(&req.data[0]), id = LE16(&req.data[2]);
  const uint8_t offset = req.data[4], count = req.data[5];
  size_t i = 0;
  while (i < c_.sdr.size() && id != 0 && LE16(c_.sdr[i].data()) != id) ++i;
  if (i == c_.sdr.size()) return Response{kCCNotPresent, {}};
  // A count of 0xFF means the whole record and is never limited by maxChunk.
  if (count != 0xff && count > maxChunk) return Response{kCCCannotReturn, {}};
  // Reads at offset 0 (the header) need no reservation; only body reads can be cancelled.
  if (offset > 0 && !ReservationOK(res)) return Response{kCCReservation, {}};
  const std::vector<uint8_t>& rec = c_.sdr[i];
  PutLE16(&r.data, i + 1 < c_.sdr.size() ? LE16(c_.sdr[i + 1].data()) : 0xffff);
  // An offset past the end gives no bytes, and the count is clipped; a 20-byte record read at
  // offset 16 for 16 bytes returns bytes 16..19.
  size_t from = std::min<size_t>(offset, rec.size());
  size_t to = count == 0xff ? rec.size() : std::min<size_t>(rec.size(), from + count);
  r.data.insert(r.data.end(), rec.begin() + from, rec.begin() + to);
  return r;
}

Response CapturedBMC::SELInfo() const {
  Response r;
  if (!c_.selInfo.empty()) {
    r.data = c_.selInfo;
    // Captured info bytes are served as written, apart from the overflow flag in bit 7 of byte 13.
    if (selOverflow && r.data.size() >= 14) r.data[13] |= 0x80;
    return r;
  }
  r.data = {0x51};
  PutLE16(&r.data, static_cast<uint16_t>(c_.sel.size()));
  // Free space is 16 bytes for each entry short of 1000; 10 entries give 15840, and 1000 or more
  // give 0.
  PutLE16(&r.data, static_cast<uint16_t>(c_.sel.size() >= 1000 ? 0 : (1000 - c_.sel.size()) * 16));
  // The addition time reads 0 while the log is empty and no entry was added since construction.
  PutLE32(&r.data, c_.sel.empty() && selAddition_ == 0x5f000000 ? 0 : selAddition_);
  PutLE32(&r.data, selErase_);
  r.data.push_back(0x0a | (selOverflow ? 0x80 : 0));
  return r;
}

Response CapturedBMC::GetSELEntry(const Request& req) {
  Response r;
  if (req.data.size() != 6) return Response{0xc7, {}};
  const uint16_t res = LE16(&req.data[0]), id = LE16(&req.data[2]);
  // Unlike GetSDR, every entry read is checked against the reservation, though reservation 0 still
  // passes.
  if (!ReservationOK(res)) return Response{kCCReservation, {}};
  size_t i = 0;
  // 0xFFFF asks for the last entry; the search below skips both 0 and 0xFFFF.
  if (id == 0xffff) i = c_.sel.empty() ? 0 : c_.sel.size() - 1;
  while (i < c_.sel.size() && id != 0 && id != 0xffff && LE16(c_.sel[i].data()) != id) ++i;
  // An empty log answers not present for any ID, including 0 and 0xFFFF.
  if (i >= c_.sel.size()) return Response{kCCNotPresent, {}};
  PutLE16(&r.data, i + 1 < c_.sel.size() ? LE16(c_.sel[i + 1].data()) : 0xffff);
  r.data.insert(r.data.end(), c_.sel[i].begin(), c_.sel[i].end());
  return r;
}

util::Error CapturedBMC::Do(const util::Context& ctx, const Request& req, Response* out) {
  if (keepLog) log.push_back(req);
  // The fail hook sees the request before the context check, so it can fail requests even after
  // cancellation.
  if (fail) {
    if (std::optional<util::Error> err = fail(req)) return *err;
  }
  if (util::Error err = ctx.Err()) return err;
  // Unknown commands answer 0xC1 with no error; only the hook or the context gives an error.
  Response r{kCCInvalidCommand, {}};
  const auto key = std::pair(req.netFn, req.cmd);
  if (key == std::pair<uint8_t, uint8_t>(0x06, 0x01)) {
    // Without captured device bytes, Get Device ID stays 0xC1.
    if (!c_.device.empty()) r = Response{0, c_.device};
  } else if (key == std::pair<uint8_t, uint8_t>(0x0a, 0x20)) {
    r = SDRInfo();
  } else if (key == std::pair<uint8_t, uint8_t>(0x0a, 0x22) ||
             key == std::pair<uint8_t, uint8_t>(0x0a, 0x42)) {
    // The counter skips 0 when it wraps, because ReservationOK lets reservation 0 pass unchecked.
    ++reservation_;
    if (reservation_ == 0) reservation_ = 1;
    r = Response{0, {static_cast<uint8_t>(reservation_), static_cast<uint8_t>(reservation_ >> 8)}};
  } else if (key == std::pair<uint8_t, uint8_t>(0x0a, 0x23)) {
    r = GetSDR(req);
  } else if (key == std::pair<uint8_t, uint8_t>(0x04, 0x2d) ||
             key == std::pair<uint8_t, uint8_t>(0x04, 0x23)) {
    // Command 0x2D looks in the readings table and 0x23 in the factors table.
    const auto& table = req.cmd == 0x2d ? c_.readings : c_.factors;
    // Request data with no sensor number byte answers not present.
    auto it = req.data.empty() ? table.end() : table.find({req.rsAddr, req.lun, req.data[0]});
    r = it == table.end() ? Response{kCCNotPresent, {}} : it->second;
  } else if (key == std::pair<uint8_t, uint8_t>(0x0a, 0x40)) {
    r = SELInfo();
  } else if (key == std::pair<uint8_t, uint8_t>(0x0a, 0x43)) {
    r = GetSELEntry(req);
  }
  *out = std::move(r);
  return util::Error();
}

}  // namespace rmcp
