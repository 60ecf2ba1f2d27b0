/*
 * Decodes Get SEL Info answers and 16-byte SEL entries into the bmc records that "sel info" and
 * "sel list" show. Little-endian readers pull counts, times and record IDs out of the bytes. Times
 * are mapped so that unset and pre-initialization values become absent or 0. An entry's record
 * type decides whether it decodes as OEM hex or as a system event, and only a system event's text
 * gets the maker-specific suffix chosen by DialectFor.
 */
#include "rmcp/sel.h"

#include <cstdio>
#include <string>

#include "rmcp/sensor_events.h"

namespace rmcp {
namespace {

// The caller must ensure at + 1 is within b.
uint16_t LE16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// The low byte comes first; each byte is widened before shifting so the top byte cannot overflow
// an int.
uint32_t LE32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Times from 0 to 1FFFFFFFh count from the BMC's initialization, not from
// the epoch (IPMI v2.0 section 37).
constexpr uint32_t kPreInitLimit = 0x20000000;
// FFFFFFFFh is the unspecified time.
constexpr uint32_t kUnspecified = 0xffffffff;

// Zero and unspecified both become absent, which "sel info" shows as not available.
std::optional<int64_t> InfoTime(uint32_t t) {
  if (t == 0 || t == kUnspecified) return std::nullopt;
  return t;
}

// Pre-init and unspecified times both become 0; any other value passes through as seconds.
double EntryTime(uint32_t t) { return t < kPreInitLimit || t == kUnspecified ? 0 : t; }

// Two lowercase hex digits per byte with no separators, so {0x01, 0xab} gives "01ab".
std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  char buf[3];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// The DIMM a Supermicro memory event names, from event data 2 (slot letter
// and number) and 3 (CPU), as ipmitool prints it for an X10 board.
std::string SupermicroDIMM(uint8_t data2, uint8_t data3) {
  // Worked trace: data2 = 0x1a and data3 = 0 give letter 0x41 'A', digit 0x27 + 0x0a = '1', and
  // CPU1, so "@DIMMA1(CPU1)". With data3 = 1 the letter moves up by four ('E') and the CPU becomes
  // CPU2.
  char buf[32];
  std::snprintf(buf, sizeof buf, "@DIMM%c%c(CPU%d)", 0x40 + (data2 >> 4) + (data3 & 0x03) * 4,
                0x27 + (data2 & 0x0f), (data3 & 0x03) + 1);
  return buf;
}

// Removes spaces only, not other whitespace.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<SELInfoData> DecodeSELInfo(std::span<const uint8_t> data) {
  // The operation byte sits at offset 13, so shorter answers cannot be decoded.
  if (data.size() < 14) return std::nullopt;
  SELInfoData i;
  i.version = data[0];
  i.entries = LE16(data, 1);
  i.freeSpace = LE16(data, 3);
  i.lastAddition = LE32(data, 5);
  i.lastErase = LE32(data, 9);
  i.operations = data[13];
  return i;
}

bmc::SELInfo ToSELInfo(const SELInfoData& info) {
  bmc::SELInfo out;
  out.entries = info.entries;
  // FFFFh means 65535 bytes or more, so free space is left absent.
  if (info.freeSpace != 0xffff) out.freeSpace = info.freeSpace;
  // Each entry is counted as 16 bytes. For example, 100 entries and 14400 free bytes give 1600 *
  // 100 / 16000 = 10 percent, rounded down by integer division.
  const int used = info.entries * 16;
  // When the log is empty with no free space, the sum is 0 and the percentage is left unset
  // instead of dividing by zero.
  if (used + info.freeSpace > 0) out.percentUsed = 100 * used / (used + info.freeSpace);
  out.overflow = info.Overflow();
  out.lastAddTime = InfoTime(info.lastAddition);
  out.lastEraseTime = InfoTime(info.lastErase);
  return out;
}

SELDialect DialectFor(std::optional<uint32_t> manufacturerID) {
  // Both manufacturer IDs choose the Supermicro wording; an absent ID falls back to standard.
  if (manufacturerID && (*manufacturerID == 10876 || *manufacturerID == 47488))
    return SELDialect::kSupermicro;
  return SELDialect::kStandard;
}

std::optional<bmc::SELEntry> DecodeSELEntry(std::span<const uint8_t> e, SELDialect dialect) {
  // Anything other than exactly 16 bytes is refused, so every fixed offset below is in range.
  if (e.size() != kSELEntrySize) return std::nullopt;
  bmc::SELEntry out;
  out.recordID = LE16(e, 0);
  const uint8_t type = e[2];
  char buf[32];
  // E0h and above carry no time stamp, so bytes 3 to 15 all go to hex.
  if (type >= 0xe0) {
    std::snprintf(buf, sizeof buf, "OEM record %02x", type);
    out.sensor = buf;
    out.event = Hex(e.subspan(3));
    return out;
  }
  out.timestamp = EntryTime(LE32(e, 3));
  // C0h to DFh: bytes 7 to 9 are printed high byte first, and the remaining six bytes go to hex in
  // the direction column.
  if (type >= 0xc0) {
    std::snprintf(buf, sizeof buf, "OEM record %02x", type);
    out.sensor = buf;
    std::snprintf(buf, sizeof buf, "%02x%02x%02x", e[9], e[8], e[7]);
    out.event = buf;
    out.direction = Hex(e.subspan(10));
    return out;
  }

  // Bit 7 of the event type byte is masked off here and used as the direction below.
  const uint8_t sensorType = e[10], number = e[11], eventType = e[12] & 0x7f;
  const uint8_t data1 = e[13], data2 = e[14], data3 = e[15];
  out.sensorType = sensorType;
  out.sensor = std::string(SensorTypeName(sensorType));
  // Sensor number 0 adds no " #0x.." suffix.
  if (number != 0) {
    std::snprintf(buf, sizeof buf, " #0x%02x", number);
    out.sensor += buf;
  }
  // Event data 2 is given when event data 1's top bits say so.
  std::optional<uint8_t> given2;
  if (data1 & 0xc0) given2 = data2;
  // Only the low nibble of event data 1 picks the event offset.
  std::optional<std::string_view> text = EventText(sensorType, eventType, data1 & 0x0f, given2);
  if (text) {
    out.event = std::string(*text);
    // Only sensor-specific events get the suffix, and only when EventText found a text. Memory
    // events (sensor type 0Ch) name the DIMM; other types get "()".
    if (dialect == SELDialect::kSupermicro && eventType == kEventTypeSensorSpecific) {
      out.event += " (";
      if (sensorType == 0x0c) out.event += SupermicroDIMM(data2, data3);
      out.event += ")";
      // Trims blanks left at either end of the combined text.
      out.event = std::string(TrimBlanks(out.event));
    }
  }
  // A set bit 7 of the event type byte marks a deassertion.
  out.direction = (e[12] & 0x80) ? "Deasserted" : "Asserted";
  return out;
}

}  // namespace rmcp
