/*
 * Keeps the SDR repository's decoded sensor records and reads them again only when Get SDR
 * Repository Info reports another record count, addition time or erase time. Refresh checks that
 * key, and Walk follows the record-ID chain from 0000h until it reaches FFFFh. For each record,
 * ReadRecord fetches the 5-byte header and then the body in chunks, reserving again whenever the
 * BMC cancels a reservation. A walk that fails midway is kept in pending_ and resumed by the next
 * Refresh while the key is unchanged. sensors_ is replaced only when a walk finishes.
 */
#include "rmcp/sdr_repository.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "rmcp/sel.h"

namespace rmcp {
namespace {

// Chunks never go below this: a BMC that cannot return 8 bytes at once is
// broken rather than short of buffer.
constexpr uint8_t kMinChunk = 8;

// For example, "Get SDR: completion code 0xca".
util::Error CodeError(const char* what, uint8_t cc) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s: completion code 0x%02x", what, cc);
  return util::Error::New(buf);
}

// Does not check bounds; callers check the response size first.
uint16_t LE16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t LE32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

Request GetSDR(uint16_t reservation, uint16_t id, uint8_t offset, uint8_t count) {
  return Request{kNetFnStorage,
                 kCmdGetSDR,
                 {static_cast<uint8_t>(reservation), static_cast<uint8_t>(reservation >> 8),
                  static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), offset, count}};
}

}  // namespace

util::Error SDRRepository::Refresh(const util::Context& ctx, Requester& r) {
  Response resp;
  if (util::Error err = r.Do(ctx, Request{kNetFnStorage, kCmdGetSDRRepositoryInfo, {}}, &resp))
    return err.Wrap("Get SDR Repository Info: ");
  if (resp.completionCode != 0) return CodeError("Get SDR Repository Info", resp.completionCode);
  if (resp.data.size() < 14) return util::Error::New("Get SDR Repository Info: short response");
  // The key is the record count at bytes 1..2, the addition time at 5..8 and the erase time at
  // 9..12, so at least 13 bytes are needed.
  Key key{LE16(resp.data, 1), LE32(resp.data, 5), LE32(resp.data, 9)};
  if (key_ && *key_ == key) {
    pending_.reset();
    return util::Error();
  }
  // A walk left under another key is dropped, and the walk starts again from ID 0.
  if (pending_ && !(pending_->key == key)) pending_.reset();  // changed since: from the start
  if (util::Error err = Walk(ctx, r, key)) return err;
  // key_ is set only after a whole walk, so a failed walk is tried again on the next Refresh.
  key_ = key;
  return util::Error();
}

// A nonzero completion code or short data gives reservation 0 rather than an error.
util::Error SDRRepository::Reserve(const util::Context& ctx, Requester& r, uint16_t* id) {
  Response resp;
  if (util::Error err = r.Do(ctx, Request{kNetFnStorage, kCmdReserveSDRRepository, {}}, &resp))
    return err.Wrap("Reserve SDR Repository: ");
  // A BMC without reservations reads with reservation 0.
  *id = resp.completionCode == 0 && resp.data.size() >= 2 ? LE16(resp.data, 0) : 0;
  return util::Error();
}

util::Error SDRRepository::ReadRecord(const util::Context& ctx, Requester& r, uint16_t* reservation,
                                      uint16_t id, uint16_t* next, std::vector<uint8_t>* rec,
                                      SDRWalkStats* stats, uint8_t* refused) {
  Response resp;
  for (;;) {
    rec->clear();
    if (util::Error err = r.Do(ctx, GetSDR(*reservation, id, 0, kSDRHeaderSize), &resp))
      return err.Wrap("Get SDR: ");
    // stats is shared by every record of one sitting, so cancellations add up across records
    // toward kMaxSDRReservations.
    if (resp.completionCode == kCCReservationCanceled) {
      if (++stats->reservations > kMaxSDRReservations)
        return util::Error::New("Get SDR: the repository kept changing during the read");
      if (util::Error err = Reserve(ctx, r, reservation)) return err;
      continue;
    }
    if (resp.completionCode != 0) {
      *refused = resp.completionCode;
      return CodeError("Get SDR", resp.completionCode);
    }
    if (resp.data.size() < 2 + kSDRHeaderSize) return util::Error::New("Get SDR: short header");
    *next = LE16(resp.data, 0);
    rec->assign(resp.data.begin() + 2, resp.data.begin() + 2 + kSDRHeaderSize);
    // Offsets are one byte: the tail of a record past 255 bytes (never a
    // sensor record's) is out of reach, and the record reads as malformed.
    const size_t total = std::min<size_t>(kSDRHeaderSize + (*rec)[4], 0xff);
    bool lost = false;
    while (rec->size() < total) {
      // chunk_ persists across records and refreshes, so a size learned once keeps applying.
      uint8_t want = static_cast<uint8_t>(std::min<size_t>(chunk_, total - rec->size()));
      if (util::Error err =
              r.Do(ctx, GetSDR(*reservation, id, static_cast<uint8_t>(rec->size()), want), &resp))
        return err.Wrap("Get SDR: ");
      if (resp.completionCode == kCCReservationCanceled) {
        lost = true;
        break;
      }
      if (resp.completionCode == kCCCannotReturnBytes || resp.completionCode == kCCRequestTooLong) {
        if (chunk_ <= kMinChunk) return CodeError("Get SDR", resp.completionCode);
        // The same offset is asked again with half the chunk; 255 shrinks to 127, 63, 31, 15, then
        // 8, where a further refusal is an error.
        chunk_ = std::max<uint8_t>(kMinChunk, chunk_ / 2);
        continue;
      }
      if (resp.completionCode != 0) return CodeError("Get SDR", resp.completionCode);
      // A BMC may return fewer bytes than asked; never more than the record.
      size_t got = resp.data.size() < 2 ? 0 : resp.data.size() - 2;
      got = std::min(got, total - rec->size());
      // Accepting zero bytes would repeat the same request without end.
      if (got == 0) return util::Error::New("Get SDR: empty response");
      rec->insert(rec->end(), resp.data.begin() + 2, resp.data.begin() + 2 + got);
    }
    if (!lost) return util::Error();
    // The repository changed between the chunks: this record again, whole.
    if (++stats->reservations > kMaxSDRReservations)
      return util::Error::New("Get SDR: the repository kept changing during the read");
    if (util::Error err = Reserve(ctx, r, reservation)) return err;
  }
}

util::Error SDRRepository::Walk(const util::Context& ctx, Requester& r, const Key& key) {
  Pending w;
  if (pending_) {
    w = std::move(*pending_);
    pending_.reset();
  } else {
    w.key = key;
  }
  // Cancelled reservations are counted per sitting.
  w.stats.reservations = 0;
  // What is left unread waits for the next refresh.
  auto keep = [&](uint16_t at, util::Error err) {
    w.next = at;
    pending_ = std::move(w);
    return err;
  };
  uint16_t reservation = 0;
  // The walk is kept, so the next Refresh tries again from the same ID.
  if (util::Error err = Reserve(ctx, r, &reservation)) return keep(w.next, std::move(err));

  // One flag for each of the 65536 IDs, seeded with the IDs read in earlier sittings, so a chain
  // that loops back ends the walk.
  std::vector<bool> seen(0x10000);
  for (uint16_t id : w.seen) seen[id] = true;
  std::vector<uint8_t> rec;
  for (uint16_t id = w.next; id != 0xffff;) {
    // A truncated walk still finishes and replaces sensors_.
    if (w.stats.records >= kMaxSDRRecords || seen[id]) {
      w.stats.truncated = true;
      break;
    }
    uint16_t next = 0xffff;
    uint8_t refused = 0;
    util::Error err = ReadRecord(ctx, r, &reservation, id, &next, &rec, &w.stats, &refused);
    // An empty repository has no first record.
    if (err && refused == kCCNotPresent && id == 0 && w.seen.empty()) break;
    // The walk resumes at this record on the next Refresh.
    if (err) return keep(id, std::move(err));
    seen[id] = true;
    w.seen.push_back(id);
    // Asked as 0000h (the first), or as another ID than its own: a record
    // already read ends the walk all the same.
    const uint16_t own = static_cast<uint16_t>(rec[0] | rec[1] << 8);
    if (own != id) {
      if (seen[own]) {
        w.stats.truncated = true;
        break;
      }
      seen[own] = true;
      w.seen.push_back(own);
    }
    ++w.stats.records;
    SensorRecord s;
    switch (DecodeSDR(rec, &s)) {
      case SDRDecode::kSensor:
        // Sensors past kMaxSensorRecords are counted, not kept.
        if (w.sensors.size() < kMaxSensorRecords)
          w.sensors.push_back(std::move(s));
        else
          ++w.stats.overLimit;
        break;
      case SDRDecode::kOther:
        ++w.stats.other;
        break;
      case SDRDecode::kMalformed:
        ++w.stats.malformed;
        break;
    }
    id = next;
  }
  w.sensors.shrink_to_fit();
  sensors_ = std::move(w.sensors);
  stats_ = w.stats;
  ++walks_;
  return util::Error();
}

// Strings whose capacity is 15 or less count as held inside SensorRecord; longer ones add their
// capacity plus one, and each pending ID adds two bytes.
size_t SDRRepository::MemoryBytes() const {
  auto bytes = [](const std::vector<SensorRecord>& v) {
    size_t n = v.capacity() * sizeof(SensorRecord);
    for (const SensorRecord& s : v)
      if (s.name.capacity() > 15) n += s.name.capacity() + 1;
    return n;
  };
  size_t n = bytes(sensors_);
  if (pending_) n += sizeof(Pending) + bytes(pending_->sensors) + pending_->seen.capacity() * 2;
  return n;
}

}  // namespace rmcp
