// The event log of one BMC through a Requester, kept between refreshes: the
// first refresh walks the whole log under a reservation, later ones read only
// the entries added since (tracked by the last record ID and the log's
// addition time); a cleared, shrunk or overflowed log is walked again. A
// refresh with nothing new costs one request (Get SEL Info). The native
// backend owns one per target.
#ifndef CORVANE_RMCP_SEL_READER_H_
#define CORVANE_RMCP_SEL_READER_H_

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "bmc/records.h"
#include "rmcp/requester.h"
#include "rmcp/sel.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/duration.h"
#include "util/error.h"

namespace rmcp {

// The entries kept per BMC, newest last; older ones beyond it are dropped.
// 4096 entries of 16 bytes hold 64 KiB, a full log of most BMCs.
inline constexpr size_t kMaxSELEntries = 4096;
// Reservations one walk may take again after the BMC cancelled one.
inline constexpr int kMaxSELReservations = 16;
// GetSELEntries reuses the answer of a GetSELInfo this recent, so that the
// collector's "info, then entries" pair costs one Get SEL Info.
inline constexpr util::Duration kSELInfoReuse = std::chrono::seconds(2);

class EventLogReader {
 public:
  explicit EventLogReader(util::Clock& clock = util::RealClock()) : clock_(clock) {}

  // Get SEL Info, as "sel info" shows it.
  util::Error GetSELInfo(const util::Context& ctx, Requester& r, bmc::SELInfo* out);

  // Every entry of the log in order, as "sel list" shows them. Reads only
  // what changed since the last call. On error *out is left as it was and
  // the entries kept stay. Safe to call from several threads: calls take
  // turns.
  util::Error GetSELEntries(const util::Context& ctx, Requester& r,
                            std::vector<bmc::SELEntry>* out);

  // The BMC's maker (Get Device ID), which decides how some event texts
  // read. Unset, the reader asks Get Device ID once itself.
  void SetManufacturerID(std::optional<uint32_t> id);

  // For tests and figures.
  int fullWalks() const;
  size_t MemoryBytes() const;

 private:
  using Raw = std::array<uint8_t, kSELEntrySize>;
  util::Error FetchInfo(const util::Context& ctx, Requester& r, SELInfoData* out);
  util::Error Dialect(const util::Context& ctx, Requester& r);
  // Reads entries from `id` on (0: the first) until the end of the log into
  // *out; *last is the record ID of the last one read.
  util::Error ReadFrom(const util::Context& ctx, Requester& r, uint16_t id, bool reserve,
                       std::deque<Raw>* out, uint16_t* last);

  util::Clock& clock_;
  mutable std::mutex mu_;
  std::optional<SELDialect> dialect_;
  // The answer of the last GetSELInfo, until GetSELEntries uses it.
  std::optional<SELInfoData> recentInfo_;
  util::MonoTime recentAt_;
  // The log as of the last read.
  std::optional<SELInfoData> info_;
  std::deque<Raw> entries_;
  uint16_t lastID_ = 0;
  int fullWalks_ = 0;
};

}  // namespace rmcp

#endif  // CORVANE_RMCP_SEL_READER_H_
