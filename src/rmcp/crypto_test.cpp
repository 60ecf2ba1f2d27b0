/*
 * Checks the session set-up codes, key derivation and payload sealing against a recorded session
 * and against fixed known answers, then checks that AES-CBC payloads round-trip and that malformed
 * pads are refused. The transcript test makes two passes. The first sorts datagrams with
 * PeekRoute: set-up packets are decoded unsealed to collect the open-session and RAKP messages,
 * and sealed session packets are set aside. Once all four RAKP codes match, K1 and K2, derived
 * from the session integrity key, must open every sealed packet, and one of them must be the
 * Device ID reply.
 */
#include "rmcp/crypto.h"

#include <gtest/gtest.h>

#include <sstream>

#include "rmcp/codec.h"
#include "rmcp/commands.h"
#include "testing/testutil.h"

namespace rmcp {
namespace {

// Reads two hex digits per byte. An odd trailing digit is dropped by the i + 1 bound, and a pair
// that starts with a non-hex digit makes std::stoi throw, which fails the test.
Bytes Hex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

// Writes lower-case, two digits per byte, so results compare directly with the literal answers
// below and gtest failures print readable bytes; buf holds the two digits plus the terminator.
std::string ToHex(ByteView b) {
  std::string s;
  for (uint8_t x : b) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", x);
    s += buf;
  }
  return s;
}

// Copies the first N bytes of b into a fixed array; b must hold at least N bytes, because copy_n
// does not check.
template <size_t N>
std::array<uint8_t, N> Arr(ByteView b) {
  std::array<uint8_t, N> a{};
  std::copy_n(b.begin(), N, a.begin());
  return a;
}

// Views the string's characters as bytes without copying, so the string must outlive the view.
ByteView Str(const std::string& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// toBMC is true only for fixture lines whose direction token is "C>B".
struct Datagram {
  bool toBMC;
  Bytes bytes;
};

// testdata/rmcp/ipmitool_mc_info.txt: ipmitool and ipmi_sim, both third
// party, opening a suite-3 session and asking Get Device ID.
std::vector<Datagram> Transcript() {
  // Each fixture record is a direction token followed by the whole datagram as one hex word;
  // reading stops at the first pair that fails to parse.
  std::istringstream in(testutil::ReadFixture("rmcp/ipmitool_mc_info.txt"));
  std::vector<Datagram> out;
  std::string dir, hex;
  while (in >> dir >> hex) out.push_back({dir == "C>B", Hex(hex)});
  return out;
}

TEST(Crypto, ReproducesAnIpmitoolSessionWithTheSimulatedBMC) {
  const std::string password = "corvane-demo";
  std::vector<Datagram> t = Transcript();
  // More than 20 datagrams guards against an empty or truncated fixture, which would otherwise
  // leave the messages below default-constructed and still compared.
  ASSERT_GT(t.size(), 20u);

  OpenSessionRequest open;
  OpenSessionResponse opened;
  RAKP1 r1;
  RAKP2 r2;
  RAKP3 r3;
  RAKP4 r4;
  // These views point into the Bytes held by t, which must stay unchanged until the second pass is
  // done.
  std::vector<ByteView> sealed;
  for (const Datagram& d : t) {
    Route route;
    ASSERT_TRUE(PeekRoute(d.bytes, &route).ok());
    // A nonzero session ID in an RMCP+ header marks a packet sealed with keys that are not yet
    // known, so it waits for the second pass.
    if (route.rmcpPlus && route.sessionID != 0) {
      sealed.push_back(d.bytes);
      continue;
    }
    Packet p;
    ASSERT_TRUE(DecodePacket(d.bytes, nullptr, &p).ok());
    // Packets in the older, pre-RMCP+ format carry no set-up messages.
    if (!p.rmcpPlus) continue;
    switch (p.type) {
      case Payload::kOpenSessionRequest:
        ASSERT_TRUE(Decode(p.payload, &open).ok());
        break;
      case Payload::kOpenSessionResponse:
        ASSERT_TRUE(Decode(p.payload, &opened).ok());
        break;
      case Payload::kRAKP1:
        ASSERT_TRUE(Decode(p.payload, &r1).ok());
        break;
      case Payload::kRAKP2:
        // The lengths passed are this suite's code sizes: 20 bytes for the RAKP2 and RAKP3 codes,
        // and 12 for the RAKP4 check value.
        ASSERT_TRUE(Decode(p.payload, 20, &r2).ok());
        break;
      case Payload::kRAKP3:
        ASSERT_TRUE(Decode(p.payload, 20, &r3).ok());
        break;
      case Payload::kRAKP4:
        ASSERT_TRUE(Decode(p.payload, 12, &r4).ok());
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(open.auth, Auth::kHMACSHA1);
  EXPECT_EQ(opened.status, 0);
  EXPECT_EQ(r1.user, "admin");
  EXPECT_EQ(r1.role, 0x14);  // administrator, name-only look-up

  // RAKP2Code mixes both IDs, RAKP3Code only the console's, and RAKP4ICV only the BMC's, as the
  // calls below show.
  const uint32_t csid = open.consoleSessionID, bsid = opened.bmcSessionID;
  EXPECT_EQ(ToHex(RAKP2Code(Auth::kHMACSHA1, Str(password), csid, bsid, r1.consoleRandom,
                            r2.bmcRandom, r2.bmcGUID, r1.role, r1.user)),
            ToHex(r2.authCode));
  EXPECT_EQ(ToHex(RAKP3Code(Auth::kHMACSHA1, Str(password), r2.bmcRandom, csid, r1.role, r1.user)),
            ToHex(r3.authCode));
  // The SIK is keyed here with the same password, and K1 and K2 below come from it with the
  // constants 1 and 2.
  Bytes sik = SessionIntegrityKey(Auth::kHMACSHA1, Str(password), r1.consoleRandom, r2.bmcRandom,
                                  r1.role, r1.user);
  EXPECT_EQ(ToHex(RAKP4ICV(Auth::kHMACSHA1, sik, r1.consoleRandom, bsid, r2.bmcGUID)),
            ToHex(r4.icv));

  SessionKeys keys{Integrity::kHMACSHA1_96, DeriveKey(Auth::kHMACSHA1, sik, 1),
                   Confidentiality::kAESCBC128, DeriveKey(Auth::kHMACSHA1, sik, 2), nullptr};
  bool sawDeviceID = false;
  ASSERT_GE(sealed.size(), 6u);
  for (ByteView d : sealed) {
    Packet p;
    // With keys given, DecodePacket must both verify and decrypt; on failure the offending
    // datagram is printed.
    ASSERT_TRUE(DecodePacket(d, &keys, &p).ok()) << ToHex(d);
    Message m;
    ASSERT_TRUE(DecodeMessage(p.payload, &m).ok());
    // A reply's NetFn is the request's plus one, and command 0x01 is matched as the Device ID
    // reply.
    if (m.netFn == kNetFnApp + 1 && m.cmd == 0x01) {
      // The first body byte becomes the Response's first field; the remaining bytes become its
      // data.
      Response r{m.body[0], Bytes(m.body.begin() + 1, m.body.end())};
      bmc::DeviceID id;
      ASSERT_TRUE(DecodeDeviceID(r, &id).ok());
      EXPECT_EQ(id.firmwareRevision, "3.88");
      EXPECT_EQ(id.productName, "X10DRI/T");
      sawDeviceID = true;
    }
  }
  EXPECT_TRUE(sawDeviceID);

  // One bit changed anywhere in a sealed packet fails it.
  Bytes bad(sealed[0].begin(), sealed[0].end());
  // Bytes 0 to 3 are skipped. From byte 4 on, every single flip must make decoding fail, and each
  // flip is undone before the next, so only one bit differs at a time.
  for (size_t i = 4; i < bad.size(); ++i) {
    bad[i] ^= 0x01;
    Packet p;
    EXPECT_FALSE(DecodePacket(bad, &keys, &p).ok()) << "byte " << i;
    bad[i] ^= 0x01;
  }
}

// Suite 17 (SHA-256): known answers computed with `openssl dgst -sha256
// -mac HMAC` and `openssl enc -aes-128-cbc -nopad` from the inputs below;
// K1 and K2 hash 20 bytes of 0x01 and 0x02, as ipmitool -C 17 does (see
// sim_test.cpp).
TEST(Crypto, SHA256KnownAnswers) {
  // kuid keys the RAKP2 and RAKP3 codes, and kg keys the SIK, so swapping the two keys would show
  // up as a wrong answer.
  const std::string kuid = "secret-pass", kg = "bmc-key", user = "admin";
  // In every call below, rm fills the console-random position and rc the BMC-random one, in the
  // same argument order as the transcript test.
  const Random rm = Arr<16>(Hex("000102030405060708090a0b0c0d0e0f"));
  const Random rc = Arr<16>(Hex("101112131415161718191a1b1c1d1e1f"));
  const GUID guid = Arr<16>(Hex("202122232425262728292a2b2c2d2e2f"));
  const uint32_t csid = 0x11223344, bsid = 0x55667788;
  const Auth a = Auth::kHMACSHA256;

  EXPECT_EQ(ToHex(RAKP2Code(a, Str(kuid), csid, bsid, rm, rc, guid, 0x14, user)),
            "275e22fb4056cef38d73b32dc658768d381acd9bb423d97cdf15ea008478f861");
  EXPECT_EQ(ToHex(RAKP3Code(a, Str(kuid), rc, csid, 0x14, user)),
            "424052cd6f8575320ee17385bc3cccd602570f12dab2db2df5fc3e0f4c0e979a");
  Bytes sik = SessionIntegrityKey(a, Str(kg), rm, rc, 0x14, user);
  EXPECT_EQ(ToHex(sik), "38d701017e06082957be7d56b8eabf122df740d2f8c533fd2e401d05dd3a1fdd");
  Bytes k1 = DeriveKey(a, sik, 1), k2 = DeriveKey(a, sik, 2);
  EXPECT_EQ(ToHex(k1), "11b3b11562ac85fea7595d9f52b4ef965fce6b1a6f188242750945a9dc93f3b9");
  EXPECT_EQ(ToHex(k2), "b594c40dac375a70ecbf99401412dc387d6e5b48912e6e600bd02d8c010c7b68");
  // The RAKP4 check value is 16 bytes, against 32 bytes for the RAKP codes and the SIK.
  EXPECT_EQ(ToHex(RAKP4ICV(a, sik, rm, bsid, guid)), "3bc9205cf9f0c635ce2ae0efca12f899");
  EXPECT_EQ(ToHex(IntegrityCode(Integrity::kHMACSHA256_128, k1, Str("some data"))),
            "416d0cb8bf42a0360332723ed56aa31f");

  Bytes out;
  // Only the first 16 of K2's 32 bytes key AES-128. The fixed IV leads the output, as the expected
  // value's first 16 bytes show, and the 10 clear bytes plus the pad fill exactly one block.
  ASSERT_TRUE(EncryptPayloadIV(ByteView(k2).first(16), Hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
                               Str("0123456789"), &out)
                  .ok());
  EXPECT_EQ(ToHex(out), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf8709b04ef341731fb28c3cb770855f62");
}

TEST(Crypto, PayloadsRoundTripAndBadPadsAreRefused) {
  const Bytes key = Hex("000102030405060708090a0b0c0d0e0f");
  for (size_t n = 0; n <= 40; ++n) {
    Bytes clear(n, static_cast<uint8_t>(n)), sealed, back;
    ASSERT_TRUE(EncryptPayload(key, clear, &sealed).ok());
    EXPECT_EQ(sealed.size() % 16, 0u);
    // The sealed size is the 16-byte IV plus whole blocks, and the pad always adds at least its
    // length byte. For example, n = 15 seals to 32 bytes and n = 16 to 48.
    EXPECT_EQ(sealed.size(), 16 + (n / 16 + 1) * 16) << n;
    ASSERT_TRUE(DecryptPayload(key, sealed, &back).ok()) << n;
    EXPECT_EQ(back, clear);
  }
  // Two payloads never share an IV.
  Bytes a, b;
  // Each call picks its own IV, so identical clear text seals differently.
  ASSERT_TRUE(EncryptPayload(key, Str("x"), &a).ok());
  ASSERT_TRUE(EncryptPayload(key, Str("x"), &b).ok());
  EXPECT_NE(a, b);

  // A last block whose pad does not count 1, 2, ..., n, n.
  const Bytes iv(16, 0);
  // The three cases: a pad length of 0x10 cannot fit before the length byte in a 16-byte block; 02
  // 02 before a length of 2 should read 01 02; and 00 01 03 before a length of 3 should read 01 02
  // 03.
  for (const Bytes& lastBlock :
       {Hex("00000000000000000000000000000010"), Hex("00000000000000000000000000020202"),
        Hex("00000000000000000000000000010303")}) {
    Bytes sealed, clear;
    // Encrypt a block whose clear text ends with the bad pad, without our pad.
    ASSERT_TRUE(EncryptPayloadIV(key, iv, lastBlock, &sealed).ok());
    // The output is IV, crafted block, then a block of the encoder's own pad (48 bytes), so
    // cutting to 32 leaves the crafted block last.
    sealed.resize(32);  // drop the block of our own pad
    EXPECT_FALSE(DecryptPayload(key, sealed, &clear).ok()) << ToHex(lastBlock);
  }
  Bytes clear;
  EXPECT_FALSE(DecryptPayload(key, Bytes(16, 0), &clear).ok());  // an IV and nothing
  EXPECT_FALSE(DecryptPayload(key, Bytes(40, 0), &clear).ok());  // no whole block
}

}  // namespace
}  // namespace rmcp
