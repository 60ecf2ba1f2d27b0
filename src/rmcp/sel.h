// The System Event Log (IPMI v2.0 section 31): Get SEL Info and SEL entries
// decoded into the records "sel info" and "sel list" show. Pure functions
// over bytes.
#ifndef CORVANE_RMCP_SEL_H_
#define CORVANE_RMCP_SEL_H_

#include <cstdint>
#include <optional>
#include <span>

#include "bmc/records.h"

namespace rmcp {

// IPMI commands of the event log (network function Storage).
inline constexpr uint8_t kNetFnStorage = 0x0a;
inline constexpr uint8_t kCmdGetSELInfo = 0x40;
inline constexpr uint8_t kCmdReserveSEL = 0x42;
inline constexpr uint8_t kCmdGetSELEntry = 0x43;

inline constexpr size_t kSELEntrySize = 16;

// Get SEL Info as the BMC answered it.
struct SELInfoData {
  uint8_t version = 0;
  uint16_t entries = 0;
  uint16_t freeSpace = 0;  // FFFFh: 65535 bytes or more
  uint32_t lastAddition = 0;
  uint32_t lastErase = 0;
  uint8_t operations = 0;  // bit 7 overflow, bit 1 Reserve SEL supported

  bool Overflow() const { return (operations & 0x80) != 0; }
  bool ReserveSupported() const { return (operations & 0x02) != 0; }
};

// The bytes after the completion code; none when fewer than 14.
std::optional<SELInfoData> DecodeSELInfo(std::span<const uint8_t> data);

// What "sel info" shows: free space absent when the BMC says 65535 or more,
// the percentage used as ipmitool computes it (whole percent, rounded down),
// times absent where ipmitool prints "Not Available".
bmc::SELInfo ToSELInfo(const SELInfoData& info);

// The event texts of some makers' BMCs read as ipmitool words them for
// those makers. Supermicro (IANA 10876 and 47488): a sensor-specific event
// gets a suffix in parentheses, empty but for memory events, where it names
// the DIMM ("@DIMMA1(CPU1)", as on the X10 boards).
enum class SELDialect { kStandard, kSupermicro };
SELDialect DialectFor(std::optional<uint32_t> manufacturerID);

// One 16-byte entry. Record types below C0h are system event records; C0h
// to DFh are OEM records with a time stamp, E0h to FFh without one: their
// columns hold what ipmitool prints there ("OEM record c0", the maker's
// number and the data bytes in hexadecimal). Times before the BMC's clock
// was set (below 20000000h, "Pre-Init") and FFFFFFFFh ("Unspecified") are 0.
// None when the entry is not 16 bytes.
std::optional<bmc::SELEntry> DecodeSELEntry(std::span<const uint8_t> entry,
                                            SELDialect dialect = SELDialect::kStandard);

}  // namespace rmcp

#endif  // CORVANE_RMCP_SEL_H_
