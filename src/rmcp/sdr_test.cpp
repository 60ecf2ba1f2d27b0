/*
 * Tests the SDR decoding functions on records built by hand. Full packs a full sensor record from
 * settable fields, Decode requires that the bytes decode as a sensor, and Printed sends a decoded
 * record's raw reading through ConvertReading and PrintedAsIpmitool so the result can be compared
 * with text read back from ipmitool's output. The remaining tests cover compact records with
 * record sharing, how other records are told apart from malformed ones, ID string encodings, and
 * the six conversion-factor bytes after the next reading.
 */
#include "rmcp/sdr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "util/utf8.h"

namespace rmcp {
namespace {

// A full sensor record, laid out as IPMI v2.0 table 43-1 says.
struct Full {
  // Decodes back unchanged as r.number.
  uint8_t number = 0x10;
  // fmt, rate, modrel and pct share one body byte; base, mod and lin take a byte each.
  int fmt = 0, rate = 0, modrel = 0, pct = 0, base = 1, mod = 0, lin = 0;
  // M and B are stored as 10-bit values, so anything outside -512..511 wraps; K1 and K2 keep only
  // 4 bits each.
  int m = 1, b = 0, k1 = 0, k2 = 0;
  uint8_t eventType = 0x01;
  // The first byte is the type/length byte: top bits 11 for 8-bit text, low bits the length 4,
  // matching the four characters after it.
  std::string id = "\xc4Test";

  // Builds the header followed by the body, with the body length in the header counting the ID
  // string.
  std::vector<uint8_t> Bytes() const {
    auto lo10 = [](int v) { return static_cast<uint8_t>(v & 0xff); };
    // Bits 8 and 9 go to the top two bits of the next byte. For m = -3: 0x3fd gives low byte 0xfd
    // and high byte 0xc0.
    auto hi10 = [](int v) { return static_cast<uint8_t>(((v & 0x3ff) >> 8) << 6); };
    // The analog fields come after the fixed leading bytes. Their byte holds fmt in bits 7-6, rate
    // in 5-3, modrel in 2-1 and pct in bit 0. K2 takes the high nibble and K1 the low nibble of
    // their byte.
    std::vector<uint8_t> body = {0x20,
                                 0x01,
                                 number,
                                 0x07,
                                 0x81,
                                 0x67,
                                 0x44,
                                 0x01,
                                 eventType,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0x3f,
                                 0x3f,
                                 static_cast<uint8_t>(fmt << 6 | rate << 3 | modrel << 1 | pct),
                                 static_cast<uint8_t>(base),
                                 static_cast<uint8_t>(mod),
                                 static_cast<uint8_t>(lin),
                                 lo10(m),
                                 hi10(m),
                                 lo10(b),
                                 hi10(b),
                                 0,
                                 static_cast<uint8_t>((k2 & 0xf) << 4 | (k1 & 0xf)),
                                 0,
                                 0,
                                 0,
                                 0,
                                 0xff,
                                 0,
                                 95,
                                 90,
                                 85,
                                 5,
                                 10,
                                 15,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};
    // The ID string closes the body, so a longer id raises the length byte.
    body.insert(body.end(), id.begin(), id.end());
    // The first two bytes are the record ID, little-endian (7, as the first test expects). The
    // last header byte is the body length, taken after the ID string was appended.
    std::vector<uint8_t> rec = {0x07, 0x00, 0x51, 0x01, static_cast<uint8_t>(body.size())};
    rec.insert(rec.end(), body.begin(), body.end());
    return rec;
  }
};

// Reports a failure when the bytes do not decode as a sensor, but still returns whatever was
// filled in.
SensorRecord Decode(const std::vector<uint8_t>& bytes) {
  SensorRecord r;
  EXPECT_EQ(DecodeSDR(bytes, &r), SDRDecode::kSensor);
  return r;
}

// "<value> <unit>" as it reads back from what ipmitool prints, or "-".
std::string Printed(const Full& f, uint8_t raw) {
  // Takes the conversion factors from the record itself rather than from a reading-factors answer.
  SensorRecord r = Decode(f.Bytes());
  PrintedReading p = PrintedAsIpmitool(ConvertReading(r, r.factors, raw), UnitText(r));
  // An absent value stands for a reading ipmitool cannot compute, such as ln 0 or 1/0.
  if (!p.value) return "- " + p.unit;
  char buf[64];
  // %.10g turns integral values into plain digits, so "85" and "1024" compare as text.
  std::snprintf(buf, sizeof buf, "%.10g %s", *p.value, p.unit.c_str());
  return buf;
}

// With these factors the first conversion case reads raw 50 as 85; this test checks only the
// decoded fields.
TEST(DecodeSDRTest, ReadsTheFieldsOfAFullRecord) {
  Full f;
  f.m = -3, f.b = 100, f.k1 = 1, f.k2 = -1, f.fmt = 2;
  SensorRecord r = Decode(f.Bytes());
  EXPECT_EQ(r.recordID, 7);
  EXPECT_EQ(r.kind, bmc::Sensor::Record::kFull);
  EXPECT_EQ(r.ownerID, 0x20);
  EXPECT_EQ(r.ownerLUN, 1);
  EXPECT_EQ(r.number, 0x10);
  EXPECT_EQ(r.entityID, 7);
  EXPECT_EQ(r.entityInstance, 1);  // the logical-entity bit is not part of it
  EXPECT_TRUE(r.logicalEntity);
  EXPECT_EQ(r.sensorType, 0x01);
  EXPECT_TRUE(r.IsThreshold());
  EXPECT_EQ(r.readingMask, 0x3f);
  EXPECT_EQ(r.format, AnalogFormat::kTwosComplement);
  EXPECT_EQ(r.factors.m, -3);
  EXPECT_EQ(r.factors.b, 100);
  EXPECT_EQ(r.factors.k1, 1);
  EXPECT_EQ(r.factors.k2, -1);
  // Stored UNR first; kept in the order of the status bits (lnc first).
  EXPECT_EQ(r.thresholds[0], 15);
  EXPECT_EQ(r.thresholds[5], 95);
  EXPECT_EQ(r.name, "Test");
}

// The compact record's body is shorter than a full one's. Its ID string uses type/length 0xc3,
// which gives three bytes 'P', 'S', ' '.
TEST(DecodeSDRTest, ReadsRecordSharingOfACompactRecord) {
  std::vector<uint8_t> body = {0x20, 0x00, 0x80, 0x0a, 0x01, 0x67, 0x40, 0x08, 0x6f, 0x0f,
                               0,    0,    0,    0x0f, 0,    0xc0, 0,    0,    0x14, 0x85,
                               0,    0,    0,    0,    0,    0,    0xc3, 'P',  'S',  ' '};
  std::vector<uint8_t> rec = {0x02, 0x00, 0x51, 0x02, static_cast<uint8_t>(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  SensorRecord r = Decode(rec);
  EXPECT_EQ(r.kind, bmc::Sensor::Record::kCompact);
  // Record sharing: the share count, the alphabetic-instance flag, the instance offset and whether
  // the entity instance increments all come from the sharing bytes.
  EXPECT_EQ(r.shareCount, 4);
  EXPECT_TRUE(r.alphaInstance);
  EXPECT_EQ(r.instanceOffset, 5);
  EXPECT_TRUE(r.entityInstanceIncrements);
  EXPECT_EQ(r.format, AnalogFormat::kNone);
  // The trailing blank in the three ID bytes is dropped.
  EXPECT_EQ(r.name, "PS");
}

TEST(DecodeSDRTest, OtherAndMalformedRecordsAreToldApart) {
  SensorRecord r;
  std::vector<uint8_t> full = Full().Bytes();
  // A readable header with another record type, and a zero-length body, counts as other, not
  // malformed.
  EXPECT_EQ(DecodeSDR(std::vector<uint8_t>{0x01, 0x00, 0x51, 0x12, 0x00}, &r), SDRDecode::kOther);
  // A record of type c0h counts as other even though it has body bytes.
  EXPECT_EQ(DecodeSDR(std::vector<uint8_t>{0x01, 0x00, 0x51, 0xc0, 0x02, 0x57, 0x01}, &r),
            SDRDecode::kOther);
  // Three bytes cannot hold the five-byte header.
  EXPECT_EQ(DecodeSDR(std::vector<uint8_t>{0x01, 0x00, 0x51}, &r), SDRDecode::kMalformed);
  // The length byte disagrees with the bytes.
  std::vector<uint8_t> cut(full.begin(), full.end() - 1);
  EXPECT_EQ(DecodeSDR(cut, &r), SDRDecode::kMalformed);
  // A full record too short to hold its fields, though its length agrees.
  std::vector<uint8_t> stub = {0x01, 0x00, 0x51, 0x01, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(DecodeSDR(stub, &r), SDRDecode::kMalformed);
}

// In each type/length byte the low five bits give the length, for example 0xc9 gives 9 and 0xd4
// gives 20, and the top bits pick the encoding.
TEST(DecodeIDStringTest, ReadsEveryEncodingAsUTF8) {
  struct Case {
    uint8_t typeLength;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  // Every case also has to produce valid UTF-8, whatever its encoding.
  const std::vector<Case> cases = {
      {0xc9, {'C', 'P', 'U', '1', ' ', 'T', 'e', 'm', 'p'}, "CPU1 Temp"},
      // Latin-1, as IPMI v2.0's 8-bit form says.
      {0xc9, {'C', 'a', 'f', 0xe9, ' ', 'T', 'e', 'm', 'p'}, "Caf\xc3\xa9 Temp"},
      // A NUL ends the name; blanks around it go.
      {0xc8, {' ', 'N', 'u', 'l', 0x00, 'x', 'y', 'z'}, "Nul"},
      // Only 16 bytes make a name.
      {0xd4,
       {'A', ' ', 'n', 'a', 'm', 'e', ' ', 'o', 'f', ' ',
        't', 'w', 'e', 'n', 't', 'y', ' ', 'c', 'h', 'r'},
       "A name of twenty"},
      // 6-bit packed "CPU1 TEMP" (ipmitool prints these bytes as they are).
      {0x89, {0x23, 0x5c, 0x47, 0x00, 0x5d, 0xb6, 0x30, 0x00, 0x00}, "CPU1 TEMP"},
      {0x43, {0x12, 0xab, 0xcd}, "12 -.:"},
      // Unicode, least significant byte first.
      {0x06,
       {0x41, 0x00, 0xe9, 0x00, 0x42, 0x00},
       "A\xc3\xa9"
       "B"},
      // A length past the bytes there are reads what there is.
      {0xcf, {'a', 'b'}, "ab"},
      // Control characters would break a line.
      {0xc3, {'a', '\n', 'b'}, "a b"},
  };
  for (const Case& c : cases) {
    std::string got = DecodeIDString(c.typeLength, c.bytes);
    EXPECT_EQ(got, c.want) << std::hex << int(c.typeLength);
    // Latin-1 input and control characters must still come out as valid UTF-8.
    EXPECT_TRUE(util::ValidUTF8(got));
  }
}

// Expected values are what ipmitool 1.8.19 printed for the same records and
// raw readings against the simulated BMC ("sdr elist full"), as read back.
TEST(ConvertReadingTest, MatchesWhatIpmitoolPrints) {
  // Each case names its feature, so a failing case reports what it exercises.
  struct Case {
    const char* what;
    Full f;
    uint8_t raw;
    std::string want;
  };
  // Starts from Full's defaults (M 1, B 0, K1 0, K2 0, unsigned, linear) and applies one edit.
  auto F = [](auto set) {
    Full f;
    set(f);
    return f;
  };
  // Readings follow y = (M*raw + B*10^K1) * 10^K2. For the first case: (-3*50 + 100*10) * 0.1 =
  // 85. For one's complement, 0xf0 reads as -15, and 2 * -15 * 0.1 = -3.
  const std::vector<Case> cases = {
      {"negative M, B with its exponent",
       F([](Full& f) { f.m = -3, f.b = 100, f.k1 = 1, f.k2 = -1; }), 50, "85 degrees C"},
      {"two's complement", F([](Full& f) { f.fmt = 2; }), 0xf0, "-16 degrees C"},
      {"one's complement", F([](Full& f) { f.fmt = 1, f.m = 2, f.k2 = -1; }), 0xf0, "-3 degrees C"},
      {"one's complement -0", F([](Full& f) { f.fmt = 1; }), 0xff, "0 degrees C"},
      {"ln", F([](Full& f) { f.lin = kLn; }), 20, "3 degrees C"},
      {"log10", F([](Full& f) { f.lin = kLog10; }), 100, "2 degrees C"},
      {"log2", F([](Full& f) { f.lin = kLog2; }), 64, "6 degrees C"},
      {"e", F([](Full& f) { f.lin = kExp; }), 2, "7.39 degrees C"},
      {"exp10", F([](Full& f) { f.lin = kExp10, f.k2 = -1; }), 15, "31.62 degrees C"},
      {"exp2", F([](Full& f) { f.lin = kExp2; }), 10, "1024 degrees C"},
      {"1/x rounds half to even", F([](Full& f) { f.lin = kInverse; }), 8, "0.12 degrees C"},
      {"1/3", F([](Full& f) { f.lin = kInverse; }), 3, "0.33 degrees C"},
      {"sqr", F([](Full& f) { f.lin = kSqr; }), 12, "144 degrees C"},
      {"cube", F([](Full& f) { f.lin = kCube; }), 5, "125 degrees C"},
      {"sqrt", F([](Full& f) { f.lin = kSqrt; }), 2, "1.41 degrees C"},
      {"cube root", F([](Full& f) { f.lin = kCubeRoot; }), 27, "3 degrees C"},
      {"reserved linearization is linear", F([](Full& f) { f.lin = 12; }), 5, "5 degrees C"},
      {"0.005 rounds up", F([](Full& f) { f.k2 = -3; }), 5, "0.01 degrees C"},
      {"0.001", F([](Full& f) { f.k2 = -5; }), 100, "0 degrees C"},
      {"two decimals", F([](Full& f) { f.m = 201, f.k2 = -2; }), 5, "10.05 degrees C"},
      {"-0", F([](Full& f) { f.m = -1; }), 0, "0 degrees C"},
      {"percent", F([](Full& f) { f.pct = 1, f.base = 0; }), 10, "10 percent"},
      {"percentage of a unit", F([](Full& f) { f.pct = 1, f.base = 1; }), 10, "10 % degrees C"},
      {"per", F([](Full& f) { f.base = 4, f.mod = 22, f.modrel = 1; }), 10, "10 Volts/second"},
      {"times", F([](Full& f) { f.base = 4, f.mod = 22, f.modrel = 2; }), 10, "10 Volts*second"},
      {"a rate unit is not shown", F([](Full& f) { f.base = 18, f.rate = 3; }), 10, "10 RPM"},
      {"unit past the table", F([](Full& f) { f.base = 0xc8; }), 10, "10 invalid"},
      {"last unit", F([](Full& f) { f.base = 0x5c; }), 1, "1 grams"},
      // ipmitool prints "<value> <unit>" into 16 bytes.
      {"cut unit", F([](Full& f) { f.m = 5, f.k2 = -1; }), 201, "100.5 degrees"},
      {"cut unit, integral", F([](Full& f) { f.m = 500, f.k2 = 3; }), 255, "127500000 degre"},
      {"past a C int: decimals", F([](Full& f) { f.m = 0, f.b = -512, f.k1 = 7; }), 1,
       "-5120000000 "},
      {"ln 0", F([](Full& f) { f.lin = kLn; }), 0, "- degrees C"},
      {"1/0", F([](Full& f) { f.lin = kInverse; }), 0, "- degrees C"},
      {"sqrt of a negative", F([](Full& f) { f.lin = kSqrt, f.fmt = 2; }), 0xf0, "- degrees C"},
  };
  // Compares whole strings, so a wrong unit, a wrong rounding or a wrong cut all fail the case.
  for (const Case& c : cases) EXPECT_EQ(Printed(c.f, c.raw), c.want) << c.what;
}

// The first byte is skipped. The rest are M low, M high bits with tolerance, B low, B high bits
// with accuracy, accuracy, and K2 (high nibble) with K1 (low nibble), which yields the same
// factors as the first conversion case.
TEST(DecodeReadingFactorsTest, ReadsTheSixBytesAfterTheNextReading) {
  std::optional<ConversionFactors> f =
      DecodeReadingFactors(std::vector<uint8_t>{0x33, 0xfd, 0xc0, 0x64, 0x00, 0x00, 0xf1});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->m, -3);
  EXPECT_EQ(f->b, 100);
  EXPECT_EQ(f->k2, -1);
  EXPECT_EQ(f->k1, 1);
  // Two bytes are too few to hold the factors, so no value comes back.
  EXPECT_FALSE(DecodeReadingFactors(std::vector<uint8_t>{0x33, 0x01}));
}

}  // namespace
}  // namespace rmcp
