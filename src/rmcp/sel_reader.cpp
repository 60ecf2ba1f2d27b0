/*
 * Reads the SEL over a Requester and keeps the raw 16-byte entries between calls, guarded by mu_.
 * GetSELInfo saves the answer it fetched with a time. GetSELEntries reuses that saved answer when
 * it is recent enough, compares it with the info of the last read, and then either clears the
 * entries, reads only the entries added after the last one read, or walks the whole log under a
 * reservation. The kept raw entries are decoded on every call with a dialect that is learned once,
 * from SetManufacturerID or from Get Device ID.
 */
#include "rmcp/sel_reader.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "rmcp/sdr_repository.h"

namespace rmcp {
namespace {

constexpr uint8_t kNetFnApp = 0x06;
constexpr uint8_t kCmdGetDeviceID = 0x01;

// snprintf cuts an overlong what at the 96-byte buffer instead of overflowing it.
util::Error CodeError(const char* what, uint8_t cc) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s: completion code 0x%02x", what, cc);
  return util::Error::New(buf);
}

uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Reservation and record ID go little-endian, then offset 0 and byte count FFh, which asks for the
// whole entry in one request.
Request GetSELEntry(uint16_t reservation, uint16_t id) {
  return Request{kNetFnStorage,
                 kCmdGetSELEntry,
                 {static_cast<uint8_t>(reservation), static_cast<uint8_t>(reservation >> 8),
                  static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0x00, 0xff}};
}

// A refused or short answer is not an error here: the reservation becomes 0 and the entry reads go
// ahead with it.
util::Error ReserveSEL(const util::Context& ctx, Requester& r, uint16_t* id) {
  Response resp;
  if (util::Error err = r.Do(ctx, Request{kNetFnStorage, kCmdReserveSEL, {}}, &resp))
    return err.Wrap("Reserve SEL: ");
  *id = resp.completionCode == 0 && resp.data.size() >= 2 ? LE16(resp.data.data()) : 0;
  return util::Error();
}

}  // namespace

// Unlocked helper; callers hold mu_.
util::Error EventLogReader::FetchInfo(const util::Context& ctx, Requester& r, SELInfoData* out) {
  Response resp;
  if (util::Error err = r.Do(ctx, Request{kNetFnStorage, kCmdGetSELInfo, {}}, &resp))
    return err.Wrap("Get SEL Info: ");
  if (resp.completionCode != 0) return CodeError("Get SEL Info", resp.completionCode);
  std::optional<SELInfoData> info = DecodeSELInfo(resp.data);
  if (!info) return util::Error::New("Get SEL Info: short response");
  *out = *info;
  return util::Error();
}

util::Error EventLogReader::GetSELInfo(const util::Context& ctx, Requester& r, bmc::SELInfo* out) {
  std::lock_guard<std::mutex> lock(mu_);
  SELInfoData info;
  if (util::Error err = FetchInfo(ctx, r, &info)) return err;
  // Saved with its time so that a GetSELEntries call soon after can skip asking again.
  recentInfo_ = info;
  recentAt_ = clock_.Now();
  *out = ToSELInfo(info);
  return util::Error();
}

void EventLogReader::SetManufacturerID(std::optional<uint32_t> id) {
  std::lock_guard<std::mutex> lock(mu_);
  // A dialect set here stops Dialect from asking the BMC.
  dialect_ = DialectFor(id);
}

// Called with mu_ held; asks Get Device ID only while no dialect is known.
util::Error EventLogReader::Dialect(const util::Context& ctx, Requester& r) {
  if (dialect_) return util::Error();
  Response resp;
  if (util::Error err = r.Do(ctx, Request{kNetFnApp, kCmdGetDeviceID, {}}, &resp))
    return err.Wrap("Get Device ID: ");
  std::optional<uint32_t> maker;
  // The manufacturer ID is the 20-bit value in bytes 6 to 8. A refused or short answer leaves it
  // absent, which gives the standard dialect.
  if (resp.completionCode == 0 && resp.data.size() >= 9)
    maker = (resp.data[6] | (resp.data[7] << 8) | (resp.data[8] << 16)) & 0x0fffff;
  dialect_ = DialectFor(maker);
  return util::Error();
}

// Follows next-record links from id until FFFFh, appending raw entries to out and setting *last to
// the last record ID appended. Without reserve, reservation 0 is sent and a cancelled reservation
// is returned as a completion-code error.
util::Error EventLogReader::ReadFrom(const util::Context& ctx, Requester& r, uint16_t id,
                                     bool reserve, std::deque<Raw>* out, uint16_t* last) {
  uint16_t reservation = 0;
  if (reserve) {
    if (util::Error err = ReserveSEL(ctx, r, &reservation)) return err;
  }
  int reservations = 0;
  // One flag per possible 16-bit record ID.
  std::vector<bool> seen(0x10000);
  Response resp;
  bool any = false;
  while (id != 0xffff) {
    if (util::Error err = r.Do(ctx, GetSELEntry(reservation, id), &resp))
      return err.Wrap("Get SEL Entry: ");
    // The same id is asked again under a new reservation, up to kMaxSELReservations new ones.
    if (resp.completionCode == kCCReservationCanceled && reserve) {
      if (++reservations > kMaxSELReservations)
        return util::Error::New("Get SEL Entry: the log kept changing during the read");
      if (util::Error err = ReserveSEL(ctx, r, &reservation)) return err;
      continue;
    }
    // "Requested record not present" for the first: the log emptied since
    // Get SEL Info.
    if (resp.completionCode == kCCNotPresent && !any && id == 0) return util::Error();
    if (resp.completionCode != 0) return CodeError("Get SEL Entry", resp.completionCode);
    // The answer is the 2-byte next record ID followed by the 16-byte entry.
    if (resp.data.size() < 2 + kSELEntrySize) return util::Error::New("Get SEL Entry: short entry");
    Raw e;
    std::copy_n(resp.data.begin() + 2, kSELEntrySize, e.begin());
    const uint16_t recordID = LE16(e.data());
    // A log that links back to an entry already read ends there.
    if (seen[recordID]) break;
    seen[recordID] = true;
    any = true;
    out->push_back(e);
    // Once past kMaxSELEntries, the oldest entry is dropped, so only the newest are kept.
    if (out->size() > kMaxSELEntries) out->pop_front();
    *last = recordID;
    id = LE16(resp.data.data());
  }
  return util::Error();
}

util::Error EventLogReader::GetSELEntries(const util::Context& ctx, Requester& r,
                                          std::vector<bmc::SELEntry>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  SELInfoData info;
  // SubSat keeps a clock that appears to run backwards from producing a huge gap.
  if (recentInfo_ && util::SubSat(clock_.Now(), recentAt_) <= kSELInfoReuse) {
    info = *recentInfo_;
  } else if (util::Error err = FetchInfo(ctx, r, &info)) {
    return err;
  }
  // Each saved answer serves at most one GetSELEntries call.
  recentInfo_.reset();
  if (util::Error err = Dialect(ctx, r)) return err;

  // A change in count, addition time, erase time or overflow flag triggers a read.
  const bool same = info_ && info.entries == info_->entries &&
                    info.lastAddition == info_->lastAddition &&
                    info.lastErase == info_->lastErase && info.Overflow() == info_->Overflow();
  if (info.entries == 0) {
    entries_.clear();
  } else if (!same) {
    bool done = false;
    // Entries were only added: the last one read links to them.
    if (info_ && !entries_.empty() && info.lastErase == info_->lastErase &&
        info.entries > info_->entries && !info.Overflow()) {
      std::deque<Raw> fresh;
      uint16_t last = lastID_;
      // Starts at lastID_ itself, so fresh should begin with the entry already held.
      util::Error err = ReadFrom(ctx, r, lastID_, false, &fresh, &last);
      // Once the context is done, a full walk would fail too, so the error is returned. Any other
      // failure falls through to the full walk.
      if (err && ctx.Done()) return err;
      // For example, 10 entries before and 13 now need fresh to hold lastID_ plus 3 more: 10 + (4
      // - 1) = 13. Any mismatch forces a full walk.
      if (!err && !fresh.empty() && LE16(fresh.front().data()) == lastID_ &&
          info_->entries + (fresh.size() - 1) == info.entries) {
        for (size_t i = 1; i < fresh.size(); ++i) {
          entries_.push_back(fresh[i]);
          if (entries_.size() > kMaxSELEntries) entries_.pop_front();
        }
        lastID_ = last;
        done = true;
      }
    }
    // On error the entries and info_ from the previous read stay unchanged.
    if (!done) {
      std::deque<Raw> all;
      uint16_t last = 0;
      if (util::Error err = ReadFrom(ctx, r, 0x0000, true, &all, &last)) return err;
      entries_ = std::move(all);
      lastID_ = last;
      ++fullWalks_;
    }
  }
  // Reached only after a successful read, so the next comparison is made against what the entries
  // now reflect.
  info_ = info;

  std::vector<bmc::SELEntry> list;
  list.reserve(entries_.size());
  for (const Raw& e : entries_) {
    // Every kept entry is 16 bytes, so decoding does not fail on size.
    if (std::optional<bmc::SELEntry> d = DecodeSELEntry(e, *dialect_))
      list.push_back(std::move(*d));
  }
  *out = std::move(list);
  return util::Error();
}

int EventLogReader::fullWalks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fullWalks_;
}

// Example: 100 entries take 1600 bytes, which round up to 2048 beyond the object itself.
size_t EventLogReader::MemoryBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A deque holds its elements in blocks of 512 bytes.
  return sizeof(*this) + (entries_.size() * kSELEntrySize + 511) / 512 * 512;
}

}  // namespace rmcp
