// The RMCP+ packet decoder and everything that reads a BMC's bytes: the
// framing, the session trailer and integrity check, the confidentiality
// pad, the IPMI message, the session set-up messages and the command
// decoders. The first byte picks what the rest is fed to; since a fuzzer
// cannot forge an integrity code, one mode seals its input with real keys
// first, so that the code behind the check is reached too.
#include <algorithm>
#include <cstdlib>

#include "bmc/records.h"
#include "rmcp/codec.h"
#include "rmcp/commands.h"

namespace {

rmcp::SessionKeys Keys(int suite) {
  auto s = rmcp::SupportedSuite(suite);
  rmcp::Bytes sik(rmcp::HashLen(s->auth), 0x5a);
  return {s->integrity, rmcp::DeriveKey(s->auth, sik, 1), s->confidentiality,
          rmcp::DeriveKey(s->auth, sik, 2), nullptr};
}

void Message(rmcp::ByteView in) {
  rmcp::Message m;
  if (!rmcp::DecodeMessage(in, &m).ok()) return;
  // A message that reads is written back byte for byte.
  rmcp::Bytes again = rmcp::EncodeMessage(m);
  if (again.size() != in.size() || !std::equal(again.begin(), again.end(), in.begin()))
    std::abort();
}

void Payload(rmcp::ByteView in) {
  Message(in);
  rmcp::OpenSessionResponse osr;
  rmcp::RAKP2 r2;
  rmcp::RAKP4 r4;
  rmcp::RAKP1 r1;
  rmcp::RAKP3 r3;
  rmcp::OpenSessionRequest osq;
  (void)rmcp::Decode(in, &osr);
  (void)rmcp::Decode(in, &osq);
  (void)rmcp::Decode(in, &r1);
  for (size_t len : {12, 16, 20, 32}) {
    (void)rmcp::Decode(in, len, &r2);
    (void)rmcp::Decode(in, len, &r3);
    (void)rmcp::Decode(in, len, &r4);
  }
}

void Datagram(rmcp::ByteView in, const rmcp::SessionKeys* keys) {
  rmcp::Route route;
  (void)rmcp::PeekRoute(in, &route);
  rmcp::Packet p;
  if (rmcp::DecodePacket(in, keys, &p).ok()) Payload(p.payload);
}

void Commands(rmcp::ByteView in) {
  if (in.empty()) return;
  rmcp::Response r{in[0], rmcp::Bytes(in.begin() + 1, in.end())};
  bmc::DeviceID id;
  bmc::LANConfig lan;
  bmc::ChassisStatus cs;
  bmc::PowerReading pr;
  rmcp::AuthCaps caps;
  rmcp::Bytes rec;
  uint8_t medium = 0;
  (void)rmcp::DecodeDeviceID(r, &id);
  for (uint8_t p : {rmcp::kLANSetInProgress, rmcp::kLANIPAddress, rmcp::kLANDefaultGateway})
    (void)rmcp::DecodeLANParameter(p, r, &lan);
  (void)rmcp::DecodeChassisStatus(r, &cs);
  (void)rmcp::DecodePowerReading(r, &pr);
  (void)rmcp::DecodeChannelAuthCaps(r, &caps);
  (void)rmcp::DecodeChannelCipherSuites(r, &rec);
  (void)rmcp::DecodeChannelMedium(r, &medium);
  (void)rmcp::CipherSuiteIDs(r.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const rmcp::SessionKeys k3 = Keys(3), k17 = Keys(17);
  const rmcp::ByteView in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      Datagram(in, nullptr);
      break;
    case 1:
      Datagram(in, &k3);
      break;
    case 2:
      Datagram(in, &k17);
      break;
    case 3: {
      // Sealed with real keys, the packet must open to what went in.
      rmcp::Packet p;
      p.encrypted = p.authenticated = true;
      p.sessionID = 0x01020304;
      p.sequence = 9;
      p.payload.assign(in.begin(), in.end());
      const rmcp::SessionKeys& k = (size % 2) ? k3 : k17;
      rmcp::Bytes d;
      if (!rmcp::EncodePacket(p, &k, &d).ok()) break;
      rmcp::Packet back;
      if (d.size() <= rmcp::kMaxDatagram &&
          (!rmcp::DecodePacket(d, &k, &back).ok() || back.payload != p.payload))
        std::abort();
      Payload(back.payload);
      break;
    }
    case 4:
      Commands(in);
      break;
    case 5: {
      rmcp::Bytes clear;
      (void)rmcp::DecryptPayload(rmcp::ByteView(k3.k2).first(16), in, &clear);
      break;
    }
  }
  return 0;
}
