// Sensor Data Records (IPMI v2.0 section 43): the full (01h) and compact
// (02h) sensor records read into a sensor definition, and the conversion of
// a raw reading into the value and unit ipmitool prints for it. Pure
// functions over bytes.
#ifndef CORVANE_RMCP_SDR_H_
#define CORVANE_RMCP_SDR_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bmc/records.h"

namespace rmcp {

// SDR record types (IPMI v2.0 section 43, the record header's type byte).
inline constexpr uint8_t kSDRFullSensor = 0x01;
inline constexpr uint8_t kSDRCompactSensor = 0x02;
inline constexpr uint8_t kSDREventOnly = 0x03;

// The record header: record ID, SDR version, record type, body length.
inline constexpr size_t kSDRHeaderSize = 5;

// Analog data formats (sensor units 1, bits 7:6).
enum class AnalogFormat : uint8_t { kUnsigned, kOnesComplement, kTwosComplement, kNone };

// Linearization (table 43-1 byte 24); 70h..7Fh are non-linear: the BMC gives
// the factors for each reading (Get Sensor Reading Factors).
enum Linearization : uint8_t {
  kLinear = 0x00,
  kLn = 0x01,
  kLog10 = 0x02,
  kLog2 = 0x03,
  kExp = 0x04,
  kExp10 = 0x05,
  kExp2 = 0x06,
  kInverse = 0x07,
  kSqr = 0x08,
  kCube = 0x09,
  kSqrt = 0x0a,
  kCubeRoot = 0x0b,
};

// The reading conversion y = L[(M x + B * 10^K1) * 10^K2].
struct ConversionFactors {
  int16_t m = 1;           // 10-bit two's complement
  int16_t b = 0;           // 10-bit two's complement
  int8_t k1 = 0;           // B exponent, 4-bit two's complement
  int8_t k2 = 0;           // result exponent, 4-bit two's complement
  uint16_t tolerance = 0;  // in +/- half raw counts, 6 bits
  uint16_t accuracy = 0;   // in 1/100 percent, 10 bits
  uint8_t accuracyExp = 0;
};

// One sensor record. Only a full record carries conversion factors and
// threshold values; a compact one may stand for several sensors (record
// sharing).
struct SensorRecord {
  uint16_t recordID = 0;
  bmc::Sensor::Record kind = bmc::Sensor::Record::kFull;
  uint8_t ownerID = 0x20;  // bit 0 set: a system software ID, not an IPMB address
  uint8_t ownerLUN = 0;    // 0..3
  uint8_t channel = 0;
  uint8_t number = 0;
  uint8_t entityID = 0;
  uint8_t entityInstance = 0;  // 0..127
  bool logicalEntity = false;
  uint8_t initialization = 0;  // sensor initialization byte, as recorded
  uint8_t capabilities = 0;    // sensor capabilities byte, as recorded
  uint8_t sensorType = 0;
  uint8_t eventType = 0;  // event/reading type code: 01h threshold, 6Fh sensor-specific
  uint16_t assertionMask = 0;
  uint16_t deassertionMask = 0;
  // A threshold sensor's readable thresholds (bit 0 lnc, 1 lcr, 2 lnr, 3
  // unc, 4 ucr, 5 unr); a discrete sensor's reading mask.
  uint16_t readingMask = 0;
  // Units.
  AnalogFormat format = AnalogFormat::kUnsigned;
  uint8_t rateUnit = 0;
  uint8_t modifierRelation = 0;  // 0 none, 1 base/modifier, 2 base*modifier
  bool percentage = false;
  uint8_t baseUnit = 0;
  uint8_t modifierUnit = 0;
  // Full records only.
  uint8_t linearization = kLinear;  // bits 6:0
  ConversionFactors factors;
  // Raw threshold values (full records only), index as readingMask's bits.
  uint8_t thresholds[6] = {};
  // Record sharing (compact records only): shareCount sensors, numbered
  // from `number` on, named by the id string plus a numeric or alphabetic
  // instance suffix that starts at instanceOffset.
  uint8_t shareCount = 1;
  bool alphaInstance = false;
  uint8_t instanceOffset = 0;
  bool entityInstanceIncrements = false;
  // The id string, decoded to UTF-8 and trimmed.
  std::string name;

  bool IsThreshold() const { return eventType == 0x01; }
  bool IsNonLinear() const { return linearization >= 0x70 && linearization <= 0x7f; }
};

enum class SDRDecode {
  kSensor,     // a full or compact sensor record, decoded
  kOther,      // a record of another type (event-only, OEM, locators, ...)
  kMalformed,  // too short for its type, or its length byte disagrees
};

// Decodes one whole record, header included.
SDRDecode DecodeSDR(std::span<const uint8_t> record, SensorRecord* out);

// The id string of a record from its type/length byte (IPMI v2.0 section
// 43.15): unicode (2 bytes per character, least significant first), BCD
// plus, 6-bit packed ASCII or 8-bit ASCII and Latin-1, as valid UTF-8. It
// ends at a NUL and at 16 bytes, as ipmitool's name column does, and is
// trimmed of blanks.
std::string DecodeIDString(uint8_t typeLength, std::span<const uint8_t> bytes);

// The factors from a Get Sensor Reading Factors response (the bytes after
// the completion code: next reading, then the six bytes laid out as in a
// full record); none when it is too short.
std::optional<ConversionFactors> DecodeReadingFactors(std::span<const uint8_t> data);

// The reading in the sensor's unit: the formula and the linearization
// function of the record, with the factors given (the record's own, or a
// non-linear sensor's from Get Sensor Reading Factors). Can be infinite or
// NaN (ln 0, 1/0), as ipmitool computes it.
double ConvertReading(const SensorRecord& rec, const ConversionFactors& f, uint8_t raw);

// The unit ipmitool prints after a reading: "degrees C", "RPM", "percent"
// (a percentage without base unit), "% Volts", "Volts/second",
// "Watts*hour"; "invalid" for a unit code past the table.
std::string UnitText(const SensorRecord& rec);

// What "sdr elist" prints for a threshold sensor's value, as read back: the
// value and unit ipmitool shows, which round the value to 2 decimals (none
// for an integral value of a C int) and cut "<value> <unit>" to 15
// characters. A value that does not print as a number gives none.
struct PrintedReading {
  std::optional<double> value;
  std::string unit;
};
PrintedReading PrintedAsIpmitool(double value, const std::string& unit);

}  // namespace rmcp

#endif  // CORVANE_RMCP_SDR_H_
