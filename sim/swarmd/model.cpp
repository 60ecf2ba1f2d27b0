/*
 * Builds the SDR record bytes of a model and the functions that turn its sensors' raw bytes into
 * readings and status. Raw bytes are decoded and re-encoded in the sensor's analog format,
 * converted to values through M, B, the two exponents and the linearization, and compared against
 * the thresholds for the status bits. SdrRecord writes a header with a zero length, appends the
 * body from SensorRecord, then Finish patches the length, so these three must run in that order.
 * Nothing here keeps state, so the same model and time always give the same bytes.
 */
#include "model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace swarm {
namespace {

constexpr uint8_t kSdrVersion = 0x51;
constexpr uint8_t kBmcAddress = 0x20;

// The integer a raw byte stands for in the sensor's analog data format.
int Decode(uint8_t format, uint8_t raw) {
  switch (format) {
    case kOnesComplement:
      // Example: 0xFE inverts to 0x01 and reads as -1, and 0x80 inverts to 0x7F and reads as -127;
      // 0xFF reads as 0, the format's negative zero.
      return raw & 0x80 ? -static_cast<int>(static_cast<uint8_t>(~raw)) : raw;
    case kTwosComplement:
      return static_cast<int8_t>(raw);
    default:
      return raw;
  }
}

// The integers each format can hold; Encode clamps into this range. One's complement stops at -127
// because 0x80 already stands for it.
std::pair<int, int> Range(uint8_t format) {
  switch (format) {
    case kOnesComplement:
      return {-127, 127};
    case kTwosComplement:
      return {-128, 127};
    default:
      return {0, 255};
  }
}

// Out-of-range sums saturate at the format's ends instead of wrapping: 250 + 10 in unsigned gives
// 255. A negative one's-complement value is written as its inverted magnitude, -1 as 0xFE, so
// negative zero is never produced.
uint8_t Encode(uint8_t format, int x) {
  auto [lo, hi] = Range(format);
  x = std::clamp(x, lo, hi);
  if (format == kOnesComplement && x < 0) return static_cast<uint8_t>(~static_cast<uint8_t>(-x));
  return static_cast<uint8_t>(x);
}

// Applies the record's linearization L to the linear result y; an unknown code falls back to
// linear. Unlinearize must stay its exact inverse, because ToRaw depends on it to place thresholds
// and readings.
double Linearize(uint8_t l, double y) {
  switch (l) {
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
      return std::exp2(y);
    case kInverse:
      return 1.0 / y;
    case kSquare:
      return y * y;
    case kCube:
      return y * y * y;
    case kSqrt:
      return std::sqrt(y);
    case kCubeRoot:
      return std::cbrt(y);
    default:
      return y;
  }
}

// Each case undoes the matching case of Linearize: ln by exp, square by square root, and the
// inverse by itself.
double Unlinearize(uint8_t l, double v) {
  switch (l) {
    case kLn:
      return std::exp(v);
    case kLog10:
      return std::pow(10.0, v);
    case kLog2:
      return std::exp2(v);
    case kExp:
      return std::log(v);
    case kExp10:
      return std::log10(v);
    case kExp2:
      return std::log2(v);
    case kInverse:
      return 1.0 / v;
    case kSquare:
      return std::sqrt(v);
    case kCube:
      return std::cbrt(v);
    case kSqrt:
      return v * v;
    case kCubeRoot:
      return v * v * v;
    default:
      return v;
  }
}

// Five header bytes: the record id low byte first, the SDR version, the record type and a zero
// length that Finish overwrites.
void Header(Bytes& out, uint16_t id, uint8_t type) {
  PutLe16(out, id);
  out.push_back(kSdrVersion);
  out.push_back(type);
  out.push_back(0);  // length, set once the body is complete
}

// The type/length byte carries the byte count in its low bits; a name longer than 16 bytes is cut
// to its first 16.
void IdString(Bytes& out, const std::string& name) {
  size_t n = std::min<size_t>(name.size(), 16);
  out.push_back(static_cast<uint8_t>(0xc0 | n));  // 8-bit ASCII + Latin-1
  out.insert(out.end(), name.begin(), name.begin() + static_cast<long>(n));
}

// The length counts the body only, the bytes after the five of the header, so Header must have
// been called on the same buffer first.
void Finish(Bytes& out) { out[4] = static_cast<uint8_t>(out.size() - 5); }

// Event mask bit of the assertion of each threshold: going low for the
// lower thresholds, going high for the upper ones.
constexpr int kEventBit[6] = {0, 2, 4, 7, 9, 11};

// For each readable threshold the assertion event bit goes into both event words, and a
// reading-mask bit goes to 12 + t % 3 of the lower or upper word. Example: readable 0x09 (lnc and
// unc) sets event bits 0 and 7 (0x0081) and bit 12 in both, so both words are 0x1081.
void SensorRecord(Bytes& out, const Sensor& s) {
  out.insert(out.end(), {kBmcAddress, s.lun, s.number, s.entityId, s.entityInstance,
                         // scanning, events and type initialised; events and scanning on
                         0x67,
                         // auto re-arm, thresholds readable
                         static_cast<uint8_t>(s.threshold ? 0x44 : 0x00), s.sensorType,
                         static_cast<uint8_t>(s.threshold ? 0x01 : 0x6f)});
  if (s.threshold) {
    uint16_t events = 0, lower = 0, upper = 0;
    for (int t = 0; t < 6; ++t) {
      if (!(s.readable & (1 << t))) continue;
      events |= static_cast<uint16_t>(1 << kEventBit[t]);
      (t < 3 ? lower : upper) |= static_cast<uint16_t>(1 << (12 + t % 3));
    }
    PutLe16(out, events | lower);
    PutLe16(out, events | upper);
    out.push_back(s.readable);
    out.push_back(0);  // nothing settable
  } else {
    // A discrete sensor's assertion, deassertion and reading masks are all set to its supported
    // states.
    for (int i = 0; i < 3; ++i) PutLe16(out, s.supported);
  }
  if (s.compact) {
    // units (no analog reading), sharing, hysteresis, reserved, OEM
    out.insert(out.end(), {0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    IdString(out, s.name);
    return;
  }
  if (!s.threshold) {
    // These zeros take the place of the conversion, extent and threshold bytes, so the ID string
    // sits where it does in a threshold record.
    out.insert(out.end(), 27, 0);
    IdString(out, s.name);
    return;
  }
  // M and B are 10-bit two's complement: the low 8 bits go into one byte and the top 2 into bits
  // 7:6 of the next. Example: M = -2 masks to 0x3FE, written as 0xFE then 0xC0.
  uint16_t m = static_cast<uint16_t>(s.m) & 0x3ff;
  uint16_t b = static_cast<uint16_t>(s.b) & 0x3ff;
  // The signed formats get 7Fh and 80h as their extent bytes instead of FFh and 00h.
  bool sign = s.format != kUnsigned;
  out.insert(out.end(),
             {static_cast<uint8_t>(s.format << 6 | (s.percentage ? 1 : 0)), s.baseUnit, 0,
              s.linearization, static_cast<uint8_t>(m), static_cast<uint8_t>((m >> 8) << 6),
              static_cast<uint8_t>(b), static_cast<uint8_t>((b >> 8) << 6 | 1),
              0x01,  // accuracy exponent 0, direction input
              static_cast<uint8_t>((s.rExp & 0xf) << 4 | (s.bExp & 0xf)),
              0,                                                  // no nominal or normal values
              0, 0, 0, static_cast<uint8_t>(sign ? 0x7f : 0xff),  // sensor maximum
              static_cast<uint8_t>(sign ? 0x80 : 0x00)});         // sensor minimum
  // Thresholds go upper first, unr to lnr, in this order; an unreadable one is written as 0.
  for (int t : {kUnr, kUc, kUnc, kLnr, kLc, kLnc})
    out.push_back(s.readable & (1 << t) ? s.thresholds[t] : 0);
  out.insert(out.end(), {0, 0, 0, 0, 0});  // hysteresis, reserved, OEM
  IdString(out, s.name);
}

}  // namespace

// A linear search that returns the first entry with this number; the pointer stays valid only
// while params is unchanged.
const Bytes* LanConfig::Find(uint8_t p) const {
  for (const auto& [k, v] : params)
    if (k == p) return &v;
  return nullptr;
}

// Index 0 is the locator and index k is sensor k - 1, so index must be below SdrCount(m). The
// record id is whatever the caller numbers it.
Bytes SdrRecord(const Model& m, size_t index, uint16_t recordId) {
  Bytes out;
  if (index == 0) {
    // Management controller device locator: the BMC at 20h, channel 0;
    // chassis, IPMB event receiver, SEL, SDR repository and sensor device.
    Header(out, recordId, 0x12);
    out.insert(out.end(), {kBmcAddress, 0x00, 0x00, 0x97, 0, 0, 0, 0x06, 0x01, 0x00});
    IdString(out, m.locatorName);
  } else {
    const Sensor& s = m.sensors[index - 1];
    Header(out, recordId, s.compact ? 0x02 : 0x01);
    SensorRecord(out, s);
  }
  Finish(out);
  return out;
}

int RawValue(const Sensor& s, uint8_t raw) { return Decode(s.format, raw); }

uint8_t AddRaw(const Sensor& s, uint8_t raw, int delta) {
  return Encode(s.format, Decode(s.format, raw) + delta);
}

// Example: base 100, drift 2, period 600 and t + phase = 150 give a phase of pi/2 and sin 1, so
// 102. The sum passes through AddRaw and is clamped to the format.
uint8_t RawAt(const Sensor& s, double t) {
  if (s.drift == 0 || s.driftPeriod == 0) return s.raw;
  double phase = 2 * std::numbers::pi * (t + s.driftPhase) / s.driftPeriod;
  return AddRaw(s, s.raw, static_cast<int>(std::lround(s.drift * std::sin(phase))));
}

// Both sides are decoded first, so signed formats compare correctly. A lower threshold's bit is
// set at or below it and an upper one's at or above it. Example: unsigned with unc at raw 80 and a
// reading of 85 sets bit 3. A discrete sensor returns the low byte of its states.
uint8_t ComparisonBits(const Sensor& s, uint8_t raw) {
  if (!s.threshold) return static_cast<uint8_t>(s.states & 0xff);
  int x = Decode(s.format, raw);
  uint8_t bits = 0;
  for (int t = 0; t < 6; ++t) {
    if (!(s.readable & (1 << t))) continue;
    int th = Decode(s.format, s.thresholds[t]);
    if (t < 3 ? x <= th : x >= th) bits |= static_cast<uint8_t>(1 << t);
  }
  return bits;
}

// Example: M = 5, rExp = -1 and raw 90 give 5 * 90 * 0.1 = 45.0.
double Convert(const Sensor& s, uint8_t raw) {
  double y = (s.m * static_cast<double>(Decode(s.format, raw)) + s.b * std::pow(10.0, s.bExp)) *
             std::pow(10.0, s.rExp);
  return Linearize(s.linearization, y);
}

// Divides by M, so M must not be zero. Rounds to the nearest integer before clamping: 5000 rpm
// with M = 60 gives 83.33, so raw 83.
uint8_t ToRaw(const Sensor& s, double value) {
  double y = Unlinearize(s.linearization, value);
  double x = (y / std::pow(10.0, s.rExp) - s.b * std::pow(10.0, s.bExp)) / s.m;
  return Encode(s.format, static_cast<int>(std::lround(x)));
}

// Non-recoverable wins over critical, and critical over non-critical; at the same level the lower
// side wins. So lnc together with uc prints "ucr".
const char* StatusWord(uint8_t bits) {
  if (bits & (1 << kLnr)) return "lnr";
  if (bits & (1 << kUnr)) return "unr";
  if (bits & (1 << kLc)) return "lcr";
  if (bits & (1 << kUc)) return "ucr";
  if (bits & (1 << kLnc)) return "lnc";
  if (bits & (1 << kUnc)) return "unc";
  return "ok";
}

// The period is fixed at 900 s and the result is clamped to the model's minimum and maximum.
// Example: power 300, drift 10 and t = 225 give sin(pi/2), so 310.
uint16_t PowerAt(const Model& m, double t) {
  if (m.powerDrift == 0) return m.power;
  double phase = 2 * std::numbers::pi * t / 900.0;
  long v = m.power + std::lround(m.powerDrift * std::sin(phase));
  return static_cast<uint16_t>(std::clamp<long>(v, m.powerMin, m.powerMax));
}

}  // namespace swarm
