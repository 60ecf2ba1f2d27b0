/*
 * Checks the codec by round trips and by tampering: an IPMI message against fixed bytes, protected
 * session packets for two cipher suites and several payload sizes, framing errors that
 * DecodePacket and PeekRoute must refuse, and the session set-up messages. Keys derives both
 * sides' keys from the same fixed SIK, so the encoder and the decoder agree.
 */
#include "rmcp/codec.h"

#include <gtest/gtest.h>

namespace rmcp {
namespace {

// The SIK is HashLen bytes of 0x5a. k1 and k2 are derived from it with constants 1 and 2, and the
// cache starts empty, so the first packet creates it.
SessionKeys Keys(int suite) {
  auto s = SupportedSuite(suite);
  Bytes sik(HashLen(s->auth), 0x5a);
  return {s->integrity, DeriveKey(s->auth, sik, 1), s->confidentiality, DeriveKey(s->auth, sik, 2),
          nullptr};
}

Message Sample() {
  Message m;
  m.netFn = 0x06;
  m.seq = 0x2a;
  m.cmd = 0x01;
  m.body = {1, 2, 3};
  return m;
}

TEST(Message, RoundTripsAndChecksumsAreChecked) {
  Bytes b = EncodeMessage(Sample());
  // Traced: 0x18 is netFn 6 shifted left by 2; 0xc8 makes 0x20 + 0x18 sum to zero; 0xa8 is seq
  // 0x2a shifted; and 0xd0 balances 0x81 + 0xa8 + 0x01 + 1 + 2 + 3 = 0x130.
  EXPECT_EQ(b, (Bytes{0x20, 0x18, 0xc8, 0x81, 0xa8, 0x01, 1, 2, 3, 0xd0}));
  Message m;
  ASSERT_TRUE(DecodeMessage(b, &m).ok());
  EXPECT_EQ(EncodeMessage(m), b);

  // Every byte lies under one of the two checksums, so flipping bit 4 of any byte must fail.
  for (size_t i = 0; i < b.size(); ++i) {
    Bytes bad = b;
    bad[i] ^= 0x10;
    EXPECT_FALSE(DecodeMessage(bad, &m).ok()) << "byte " << i;
  }
  for (size_t n = 0; n < 7; ++n) EXPECT_FALSE(DecodeMessage(ByteView(b).first(n), &m).ok());
}

TEST(Packet, SessionPacketsRoundTripForBothSuites) {
  for (int suite : {3, 17}) {
    SessionKeys k = Keys(suite);
    // Sizes around 16, the AES block size, together with 0, test the padding on both sides of a
    // block boundary.
    for (size_t n : {0, 1, 7, 15, 16, 17, 100}) {
      Packet p;
      p.encrypted = p.authenticated = true;
      p.sessionID = 0xa0a2a3a4;
      p.sequence = 7;
      p.payload.assign(n, 0x33);
      Bytes d;
      ASSERT_TRUE(EncodePacket(p, &k, &d).ok());
      EXPECT_EQ((d.size() - 4 - AuthCodeLen(k.integrity)) % 4, 0u);
      Packet back;
      ASSERT_TRUE(DecodePacket(d, &k, &back).ok()) << suite << " " << n;
      EXPECT_EQ(back.payload, p.payload);
      EXPECT_EQ(back.sessionID, p.sessionID);
      EXPECT_EQ(back.sequence, 7u);

      // Nothing but the exact packet passes: cut short, grown, one bit
      // changed anywhere (but in the RMCP header's reserved and sequence
      // bytes, which nothing reads), or checked
      // with another session's keys.
      for (size_t cut = 0; cut < d.size(); ++cut)
        EXPECT_FALSE(DecodePacket(ByteView(d).first(cut), &k, &back).ok()) << cut;
      // One extra byte shifts the derived pad, which the trailer checks refuse.
      Bytes longer = d;
      longer.push_back(0);
      EXPECT_FALSE(DecodePacket(longer, &k, &back).ok());
      for (size_t i = 0; i < d.size(); ++i) {
        if (i == 1 || i == 2) continue;
        Bytes bad = d;
        // Flipping bit 2 breaks the version, class or auth type in the RMCP header and auth type
        // byte; anywhere later it breaks the framing or the integrity code.
        bad[i] ^= 0x04;
        EXPECT_FALSE(DecodePacket(bad, &k, &back).ok()) << suite << " byte " << i;
      }
      // Keys with one bit of k1 changed must fail the integrity check, and with no keys at all the
      // packet must fail as outside a session.
      SessionKeys other = Keys(suite);
      other.k1[0] ^= 1;
      EXPECT_FALSE(DecodePacket(d, &other, &back).ok());
      EXPECT_FALSE(DecodePacket(d, nullptr, &back).ok());
    }
  }
}

// Starts from a valid IPMI 1.5 packet built from Sample and changes one thing per case.
TEST(Packet, FramingErrors) {
  Packet p;
  p.rmcpPlus = false;
  p.payload = EncodeMessage(Sample());
  Bytes ok;
  ASSERT_TRUE(EncodePacket(p, nullptr, &ok).ok());
  Packet back;
  ASSERT_TRUE(DecodePacket(ok, nullptr, &back).ok());
  EXPECT_FALSE(back.rmcpPlus);
  Bytes padded = ok;
  padded.push_back(0);  // the legacy pad byte of IPMI 1.5
  EXPECT_TRUE(DecodePacket(padded, nullptr, &back).ok());

  struct Case {
    const char* name;
    Bytes d;
  };
  auto with = [&](size_t i, uint8_t v) {
    Bytes b = ok;
    b[i] = v;
    return b;
  };
  Bytes two = padded;
  two.push_back(0);
  // Byte 13 is the IPMI 1.5 length, and 0x40 claims more than the packet holds. In the RMCP+
  // cases, byte 5 is the type byte and bytes 14 and 15 are the payload length.
  const Case cases[] = {
      {"empty", {}},
      {"RMCP version", with(0, 0x07)},
      {"RMCP ACK", with(3, 0x87)},
      {"ASF class", with(3, 0x06)},
      {"MD5 authentication", with(4, 0x02)},
      {"message longer than the packet", with(13, 0x40)},
      {"two pad bytes", two},
      {"oversized", Bytes(kMaxDatagram + 1, 0x06)},
      {"OEM payload", {0x06, 0, 0xff, 0x07, 0x06, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"RMCP+ payload longer than the packet",
       {0x06, 0, 0xff, 0x07, 0x06, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0}},
      {"authenticated outside a session",
       {0x06, 0, 0xff, 0x07, 0x06, 0x40, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xff, 0xff, 2, 7}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodePacket(c.d, nullptr, &back).ok()) << c.name;
    Route r;
    // That case has valid framing, and PeekRoute needs no keys, so PeekRoute accepts it.
    if (std::string_view(c.name) != "authenticated outside a session") {
      EXPECT_FALSE(PeekRoute(c.d, &r).ok()) << c.name;
    }
  }
}

TEST(SetUp, MessagesRoundTripAndRouteByTheConsoleSession) {
  OpenSessionResponse osr;
  osr.tag = 3;
  osr.consoleSessionID = 0x01020304;
  osr.bmcSessionID = 0x82;
  osr.auth = Auth::kHMACSHA256;
  osr.integrity = Integrity::kHMACSHA256_128;
  osr.confidentiality = Confidentiality::kAESCBC128;
  OpenSessionResponse osr2;
  ASSERT_TRUE(Decode(Encode(osr), &osr2).ok());
  EXPECT_EQ(osr2.bmcSessionID, 0x82u);
  EXPECT_EQ(osr2.integrity, Integrity::kHMACSHA256_128);

  Packet p;
  p.type = Payload::kOpenSessionResponse;
  p.payload = Encode(osr);
  Bytes d;
  // With no flags and no keys this is an unprotected RMCP+ packet in session 0, from which
  // PeekRoute takes the console session ID at payload offset 4.
  ASSERT_TRUE(EncodePacket(p, nullptr, &d).ok());
  Route route;
  ASSERT_TRUE(PeekRoute(d, &route).ok());
  EXPECT_EQ(route.sessionID, 0u);
  EXPECT_EQ(route.consoleSessionID, 0x01020304u);

  RAKP1 r1;
  r1.bmcSessionID = 0x82;
  r1.role = 0x14;
  r1.user = "admin";
  r1.consoleRandom[3] = 9;
  RAKP1 r1b;
  ASSERT_TRUE(Decode(Encode(r1), &r1b).ok());
  EXPECT_EQ(r1b.user, "admin");
  EXPECT_EQ(r1b.consoleRandom, r1.consoleRandom);

  RAKP2 r2;
  r2.consoleSessionID = 5;
  r2.authCode.assign(32, 0xee);
  RAKP2 r2b;
  Bytes e2 = Encode(r2);
  EXPECT_TRUE(Decode(e2, 32, &r2b).ok());
  EXPECT_FALSE(Decode(e2, 20, &r2b).ok());  // a SHA-1 code is 20 bytes
  EXPECT_FALSE(Decode(ByteView(e2).first(7), 32, &r2b).ok());

  // An error status carries no code; the decoders accept it short.
  RAKP4 r4;
  r4.status = 0x0f;
  r4.consoleSessionID = 5;
  RAKP4 r4b;
  // Status 0x0f makes an 8-byte reply, which is accepted although a 12-byte check value was asked
  // for.
  ASSERT_TRUE(Decode(Encode(r4), 12, &r4b).ok());
  EXPECT_EQ(r4b.status, 0x0f);
  EXPECT_EQ(StatusText(0x0d), "unauthorized name");
  EXPECT_EQ(StatusText(0x42), "status 0x42");
}

}  // namespace
}  // namespace rmcp
