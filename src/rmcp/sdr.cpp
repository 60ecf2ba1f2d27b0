/*
 * Decodes sensor data records into SensorRecord, converts raw readings with a record's factors and
 * linearization, and renders names, units and values the way ipmitool prints them. DecodeSDR
 * checks the header's length byte, keeps only full and compact sensor records, reads fields at
 * fixed offsets and decodes the name through DecodeIDString in one of four encodings.
 * ConvertReading computes y = (M·x + B·10^k1)·10^k2 and then applies the linearization;
 * DecodeReadingFactors reads the same six-byte factor layout out of a response's data.
 * PrintedAsIpmitool formats into a 16-byte buffer, so that truncation matches ipmitool, and then
 * reads the number back.
 */
#include "rmcp/sdr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "util/utf8.h"

namespace rmcp {
namespace {

// Byte offsets within a whole record, header included (IPMI v2.0 tables
// 43-1 and 43-2; IPMI v2.0 counts from 1).
constexpr size_t kOwnerID = 5;
// The channel is in the upper nibble and the LUN in the two low bits.
constexpr size_t kOwnerLUN = 6;
constexpr size_t kNumber = 7;
constexpr size_t kEntityID = 8;
constexpr size_t kEntityInstance = 9;
constexpr size_t kInitialization = 10;
constexpr size_t kCapabilities = 11;
constexpr size_t kSensorType = 12;
constexpr size_t kEventType = 13;
constexpr size_t kAssertionMask = 14;
// Each mask is 16 bits little-endian and takes two bytes, so these offsets step by 2.
constexpr size_t kDeassertionMask = 16;
constexpr size_t kReadingMask = 18;
constexpr size_t kUnits1 = 20;
constexpr size_t kBaseUnit = 21;
constexpr size_t kModifierUnit = 22;
// Full record.
constexpr size_t kLinearization = 23;
constexpr size_t kFactors = 24;     // M, M/tolerance, B, B/accuracy, accuracy/exp, R/B exp
// Six bytes at 36 to 41, upper thresholds first.
constexpr size_t kThresholds = 36;  // UNR, UCR, UNC, LNR, LCR, LNC
// The type/length byte; the name itself starts at 48.
constexpr size_t kFullIDString = 47;
// Compact record.
constexpr size_t kSharing = 23;
// The compact record's type/length byte; the name follows at 32.
constexpr size_t kCompactIDString = 31;

// Past the id string's 16 bytes ipmitool prints nothing of a name.
constexpr size_t kMaxIDBytes = 16;

// Sign-extends the low `bits` bits: the XOR flips the sign bit and the subtraction borrows it
// back. With bits 10, 0x3ff gives (0x1ff - 0x200) = -1, and 0x1ff stays 511.
int16_t Signed(unsigned v, int bits) {
  unsigned sign = 1u << (bits - 1);
  v &= (1u << bits) - 1;
  return static_cast<int16_t>((v ^ sign) - sign);
}

// Little-endian; the caller's length checks keep at+1 inside the span.
uint16_t LE16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// The six factor bytes, laid out as in a full record from byte 25 on.
ConversionFactors Factors(const uint8_t* p) {
  ConversionFactors f;
  // M has 10 bits: eight from p[0], and the top two from bits 7:6 of p[1], moved to bits 9:8. For
  // example, p[0]=0xff and p[1]=0xc0 give 0x3ff, which is -1.
  f.m = Signed(p[0] | ((p[1] & 0xc0) << 2), 10);
  f.tolerance = p[1] & 0x3f;
  f.b = Signed(p[2] | ((p[3] & 0xc0) << 2), 10);
  // Six low bits come from p[3]; bits 7:4 of p[4], shifted by 2, become bits 9:6.
  f.accuracy = static_cast<uint16_t>((p[3] & 0x3f) | ((p[4] & 0xf0) << 2));
  f.accuracyExp = (p[4] >> 2) & 0x03;
  // The upper nibble holds k2 and the lower nibble k1, each a signed 4-bit value, so 0xf reads as
  // -1.
  f.k2 = static_cast<int8_t>(Signed(p[5] >> 4, 4));
  f.k1 = static_cast<int8_t>(Signed(p[5] & 0x0f, 4));
  return f;
}

// The units ipmitool names (IPMI v2.0 table 43-15), by code.
constexpr std::string_view kUnits[] = {
    "unspecified",
    "degrees C",
    "degrees F",
    "degrees K",
    "Volts",
    "Amps",
    "Watts",
    "Joules",
    "Coulombs",
    "VA",
    "Nits",
    "lumen",
    "lux",
    "Candela",
    "kPa",
    "PSI",
    "Newton",
    "CFM",
    "RPM",
    "Hz",
    "microsecond",
    "millisecond",
    "second",
    "minute",
    "hour",
    "day",
    "week",
    "mil",
    "inches",
    "feet",
    "cu in",
    "cu feet",
    "mm",
    "cm",
    "m",
    "cu cm",
    "cu m",
    "liters",
    "fluid ounce",
    "radians",
    "steradians",
    "revolutions",
    "cycles",
    "gravities",
    "ounce",
    "pound",
    "ft-lb",
    "oz-in",
    "gauss",
    "gilberts",
    "henry",
    "millihenry",
    "farad",
    "microfarad",
    "ohms",
    "siemens",
    "mole",
    "becquerel",
    "PPM",
    "reserved",
    "Decibels",
    "DbA",
    "DbC",
    "gray",
    "sievert",
    "color temp deg K",
    "bit",
    "kilobit",
    "megabit",
    "gigabit",
    "byte",
    "kilobyte",
    "megabyte",
    "gigabyte",
    "word",
    "dword",
    "qword",
    "line",
    "hit",
    "miss",
    "retry",
    "reset",
    "overflow",
    "underrun",
    "collision",
    "packets",
    "messages",
    "characters",
    "error",
    "correctable error",
    "uncorrectable error",
    "fatal error",
    "grams",
};

// Any code past the table's last entry reads as "invalid".
std::string_view UnitName(uint8_t code) {
  return code < std::size(kUnits) ? kUnits[code] : std::string_view("invalid");
}

// BCD plus: digits, then blank, dash, period, colon, comma, underscore.
constexpr char kBCDPlus[] = "0123456789 -.:,_";

// Each byte is appended as the code point of the same value; a zero byte ends the name.
void Latin1(std::span<const uint8_t> bytes, std::string* out) {
  for (uint8_t c : bytes) {
    if (c == 0) break;
    util::AppendRune(out, c);
  }
}

// Reads the bytes as little-endian 16-bit units; an odd last byte is ignored, and a zero unit ends
// the name.
void Unicode(std::span<const uint8_t> bytes, std::string* out) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = bytes[i] | (bytes[i + 1] << 8);
    if (c == 0) break;
    // A lone surrogate half becomes U+FFFD; pairs are beyond a 16-byte name.
    util::AppendRune(out, c);
  }
}

// Each byte gives two characters, high nibble first, with no terminator: 0x1a becomes "1 ".
void BCDPlus(std::span<const uint8_t> bytes, std::string* out) {
  for (uint8_t c : bytes) {
    out->push_back(kBCDPlus[c >> 4]);
    out->push_back(kBCDPlus[c & 0x0f]);
  }
}

// Four characters of 20h..5Fh in each three bytes, the first in the low bits.
void SixBit(std::span<const uint8_t> bytes, std::string* out) {
  // Bytes are stacked above the leftover bits. Three bytes give 24 bits and four characters; two
  // bytes give two characters, and their last 4 bits are dropped.
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t c : bytes) {
    acc |= static_cast<uint32_t>(c) << bits;
    bits += 8;
    while (bits >= 6) {
      out->push_back(static_cast<char>(0x20 + (acc & 0x3f)));
      acc >>= 6;
      bits -= 6;
    }
  }
}

// Strips blanks and tabs at both ends; a string of nothing but blanks becomes empty.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

// The low five bits give the length, capped first by the bytes present and then by 16; bit 5 is
// ignored. The top two bits choose the encoding: 0xc5, for example, is five bytes of Latin-1.
std::string DecodeIDString(uint8_t typeLength, std::span<const uint8_t> bytes) {
  size_t n = typeLength & 0x1f;
  if (n > bytes.size()) n = bytes.size();
  if (n > kMaxIDBytes) n = kMaxIDBytes;
  bytes = bytes.first(n);
  std::string out;
  switch (typeLength >> 6) {
    case 0:
      Unicode(bytes, &out);
      break;
    case 1:
      BCDPlus(bytes, &out);
      break;
    case 2:
      SixBit(bytes, &out);
      break;
    default:
      Latin1(bytes, &out);
      break;
  }
  // Control characters would break a label's line in some readers.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return std::string(Trim(out));
}

SDRDecode DecodeSDR(std::span<const uint8_t> rec, SensorRecord* out) {
  // Byte 4 counts the bytes after the header, and the record must be exactly that long.
  if (rec.size() < kSDRHeaderSize) return SDRDecode::kMalformed;
  const uint8_t type = rec[3];
  if (rec[4] + kSDRHeaderSize != rec.size()) return SDRDecode::kMalformed;
  // Other record types are kOther rather than malformed, so a caller can skip them.
  if (type != kSDRFullSensor && type != kSDRCompactSensor) return SDRDecode::kOther;
  const bool full = type == kSDRFullSensor;
  const size_t idAt = full ? kFullIDString : kCompactIDString;
  // The record must reach the type/length byte; its name bytes may be missing, which gives an
  // empty name.
  if (rec.size() < idAt + 1) return SDRDecode::kMalformed;

  SensorRecord r;
  r.recordID = LE16(rec, 0);
  r.kind = full ? bmc::Sensor::Record::kFull : bmc::Sensor::Record::kCompact;
  r.ownerID = rec[kOwnerID];
  r.ownerLUN = rec[kOwnerLUN] & 0x03;
  r.channel = rec[kOwnerLUN] >> 4;
  r.number = rec[kNumber];
  r.entityID = rec[kEntityID];
  r.entityInstance = rec[kEntityInstance] & 0x7f;
  r.logicalEntity = (rec[kEntityInstance] & 0x80) != 0;
  r.initialization = rec[kInitialization];
  r.capabilities = rec[kCapabilities];
  r.sensorType = rec[kSensorType];
  r.eventType = rec[kEventType];
  r.assertionMask = LE16(rec, kAssertionMask);
  r.deassertionMask = LE16(rec, kDeassertionMask);
  r.readingMask = LE16(rec, kReadingMask);
  // A threshold sensor's low six bits list the readable thresholds.
  if (r.IsThreshold()) r.readingMask &= 0x3f;  // the readable thresholds, not the settable
  const uint8_t units1 = rec[kUnits1];
  // Units 1 holds the format in bits 7:6, the rate in 5:3, the modifier relation in 2:1 and the
  // percentage flag in bit 0.
  r.format = static_cast<AnalogFormat>(units1 >> 6);
  r.rateUnit = (units1 >> 3) & 0x07;
  r.modifierRelation = (units1 >> 1) & 0x03;
  r.percentage = (units1 & 0x01) != 0;
  r.baseUnit = rec[kBaseUnit];
  r.modifierUnit = rec[kModifierUnit];
  if (full) {
    r.linearization = rec[kLinearization] & 0x7f;
    r.factors = Factors(&rec[kFactors]);
    // Reversed order: rec[36] (UNR) goes to index 5 and rec[41] (LNC) to index 0.
    for (int i = 0; i < 6; ++i) {
      // Stored from UNR down to LNC; kept in the order of the status bits.
      static constexpr int kBit[] = {5, 4, 3, 2, 1, 0};
      r.thresholds[kBit[i]] = rec[kThresholds + i];
    }
  } else {
    r.shareCount = rec[kSharing] & 0x0f;
    // A share count of 0 is taken as 1, so a compact record always stands for at least one sensor.
    if (r.shareCount == 0) r.shareCount = 1;
    r.alphaInstance = ((rec[kSharing] >> 4) & 0x03) == 1;
    r.instanceOffset = rec[kSharing + 1] & 0x7f;
    r.entityInstanceIncrements = (rec[kSharing + 1] & 0x80) != 0;
  }
  r.name = DecodeIDString(rec[idAt], rec.subspan(idAt + 1));
  *out = std::move(r);
  return SDRDecode::kSensor;
}

std::optional<ConversionFactors> DecodeReadingFactors(std::span<const uint8_t> data) {
  // Needs seven bytes: the first is skipped and the factors are bytes 1 to 6.
  if (data.size() < 7) return std::nullopt;
  return Factors(&data[1]);
}

double ConvertReading(const SensorRecord& rec, const ConversionFactors& f, uint8_t raw) {
  double x;
  switch (rec.format) {
    case AnalogFormat::kOnesComplement:
      // -0 (FFh) reads as 0, and the negative values one closer to it.
      x = static_cast<int8_t>(raw & 0x80 ? static_cast<uint8_t>(raw + 1) : raw);
      break;
    case AnalogFormat::kTwosComplement:
      x = static_cast<int8_t>(raw);
      break;
    default:
      x = raw;
      break;
  }
  // With M=2, B=5, k1=1, k2=-1 and x=100, y is (200+50)·0.1 = 25.
  double y = (f.m * x + f.b * std::pow(10.0, f.k1)) * std::pow(10.0, f.k2);
  // A non-positive y gives NaN or -infinity from the logarithms, which PrintedAsIpmitool then
  // leaves without a value.
  switch (rec.linearization) {
    case kLn:
      return std::log(y);
    case kLog10:
      return std::log10(y);
    case kLog2:
      return std::log2(y);
    case kExp:
      return std::exp(y);
    case kExp10:
      return std::pow(10.0, y);
    case kExp2:
      return std::pow(2.0, y);
    case kInverse:
      return std::pow(y, -1.0);
    case kSqr:
      return std::pow(y, 2.0);
    case kCube:
      return std::pow(y, 3.0);
    case kSqrt:
      return std::sqrt(y);
    case kCubeRoot:
      return std::cbrt(y);
    default:
      return y;
  }
}

// Relation 1 divides and 2 multiplies: Watts over hour reads "Watts/hour". The percentage flag
// adds a "% " prefix, and an unspecified unit with that flag reads "percent".
std::string UnitText(const SensorRecord& rec) {
  std::string out;
  std::string_view base = UnitName(rec.baseUnit);
  // A rate unit ("per second") is not shown by ipmitool.
  switch (rec.modifierRelation) {
    case 1:
    case 2:
      if (rec.percentage) out = "% ";
      out.append(base);
      out.push_back(rec.modifierRelation == 1 ? '/' : '*');
      out.append(UnitName(rec.modifierUnit));
      return out;
    default:
      if (rec.baseUnit == 0 && rec.percentage) return "percent";
      if (rec.percentage) out = "% ";
      out.append(base);
      return out;
  }
}

// 12.0 with "Volts" prints "12 Volts". The buffer holds 15 characters, so "3.46 color temp deg K"
// is cut to "3.46 color temp" and the unit becomes "color temp".
PrintedReading PrintedAsIpmitool(double value, const std::string& unit) {
  // ipmitool prints integral values of a C int without decimals, others
  // with two, into a 16-byte buffer.
  bool integral = value >= -2147483648.0 && value <= 2147483647.0 && value == std::trunc(value);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.*f %s", integral ? 0 : 2, value, unit.c_str());
  std::string_view text(buf);
  size_t sp = text.find(' ');
  std::string_view number = text.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? "" : text.substr(sp + 1);

  PrintedReading out;
  // The unit is cut at its first comma and trimmed.
  out.unit = std::string(Trim(rest.substr(0, rest.find(','))));
  // Only a plain decimal reads back as a number ("inf" and "nan" do not).
  bool plain = !number.empty();
  size_t digits = 0;
  for (size_t i = 0; i < number.size(); ++i) {
    char c = number[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (!(c == '.' || (i == 0 && c == '-'))) {
      plain = false;
    }
  }
  if (plain && digits > 0) out.value = std::strtod(std::string(number).c_str(), nullptr);
  return out;
}

}  // namespace rmcp
