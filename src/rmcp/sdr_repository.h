// The SDR repository of one BMC, read through a Requester and kept: Get SDR
// Repository Info on every refresh, and the whole repository again only
// when its most recent addition or erase time (or its record count) moved.
// A walk cut short (the scrape's time ran out, the BMC went quiet) keeps
// what it read, and the next refresh of the same repository goes on from
// the record it stopped at: a BMC with hundreds of records, or an exporter
// busy with thousands of first walks, gets there over a few scrapes
// instead of starting over each time.
#ifndef CORVANE_RMCP_SDR_REPOSITORY_H_
#define CORVANE_RMCP_SDR_REPOSITORY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rmcp/requester.h"
#include "rmcp/sdr.h"
#include "util/context.h"
#include "util/error.h"

namespace rmcp {

inline constexpr uint8_t kCmdGetSDRRepositoryInfo = 0x20;
inline constexpr uint8_t kCmdReserveSDRRepository = 0x22;
inline constexpr uint8_t kCmdGetSDR = 0x23;

// Completion codes the walks react to.
inline constexpr uint8_t kCCReservationCanceled = 0xc5;
inline constexpr uint8_t kCCCannotReturnBytes = 0xca;
inline constexpr uint8_t kCCRequestTooLong = 0xc8;
inline constexpr uint8_t kCCNotPresent = 0xcb;

// Bounds on what one repository walk reads and keeps: a BMC has a few
// hundred records; a repository that never ends, or links back to itself,
// stops the walk at these.
inline constexpr size_t kMaxSDRRecords = 4096;     // records walked
inline constexpr size_t kMaxSensorRecords = 2048;  // sensor records kept
// Reservations one walk may take again after the BMC cancelled one (the
// repository changing under it).
inline constexpr int kMaxSDRReservations = 16;

// What the last walk saw.
struct SDRWalkStats {
  size_t records = 0;      // records read whole
  size_t other = 0;        // of another type, left out
  size_t malformed = 0;    // too short or inconsistent, left out
  size_t overLimit = 0;    // sensor records past kMaxSensorRecords, left out
  bool truncated = false;  // the walk stopped at kMaxSDRRecords or at a loop
  int reservations = 0;
};

class SDRRepository {
 public:
  // Asks the repository info, and reads the repository when it is the first
  // time or when it changed. On error the records read before stay, and so
  // does the part of this walk read so far.
  util::Error Refresh(const util::Context& ctx, Requester& r);

  // The sensor records in repository order.
  const std::vector<SensorRecord>& sensors() const { return sensors_; }
  const SDRWalkStats& stats() const { return stats_; }
  // How many walks read the repository whole.
  int walks() const { return walks_; }
  // The body chunk size the BMC accepts, as learned.
  uint8_t chunkSize() const { return chunk_; }
  // Bytes held (records and names), for the memory figures.
  size_t MemoryBytes() const;

 private:
  struct Key {
    uint16_t count = 0;
    uint32_t addition = 0;
    uint32_t erase = 0;
    bool operator==(const Key&) const = default;
  };
  // A walk under way: where it goes on, and what it read so far.
  struct Pending {
    Key key;
    uint16_t next = 0;
    std::vector<SensorRecord> sensors;
    std::vector<uint16_t> seen;  // record IDs read, to find a loop
    SDRWalkStats stats;
  };
  util::Error Walk(const util::Context& ctx, Requester& r, const Key& key);
  util::Error Reserve(const util::Context& ctx, Requester& r, uint16_t* id);
  // Reads one record whole (header, then the body in chunks) into *rec;
  // *refused is the completion code of a refused header read.
  util::Error ReadRecord(const util::Context& ctx, Requester& r, uint16_t* reservation, uint16_t id,
                         uint16_t* next, std::vector<uint8_t>* rec, SDRWalkStats* stats,
                         uint8_t* refused);

  std::optional<Key> key_;
  std::optional<Pending> pending_;
  std::vector<SensorRecord> sensors_;
  SDRWalkStats stats_;
  int walks_ = 0;
  uint8_t chunk_ = 32;
};

}  // namespace rmcp

#endif  // CORVANE_RMCP_SDR_REPOSITORY_H_
