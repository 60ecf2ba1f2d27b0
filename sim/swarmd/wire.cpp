/*
 * Turns an incoming RMCP datagram into a Frame of views, for an ASF ping, a v1.5 IPMI message or
 * an RMCP+ packet with its trailer. It also builds the replies: the ASF pong, an unauthenticated
 * v1.5 datagram, and an RMCP+ datagram that is padded and signed when the Signer has a hash.
 * VerifyIntegrity checks an RMCP+ trailer by the same pad rule and HMAC that BuildIpmi20 writes.
 * ParseRequest and BuildResponse handle the LAN-format message inside a payload, with its two
 * checksums.
 */
#include "wire.h"

#include "crypto.h"

namespace swarm {
namespace {

constexpr uint8_t kRmcpVersion = 0x06;
constexpr uint8_t kNextHeader = 0x07;
constexpr uint32_t kAsfIana = 4542;

// Takes the two's complement of the byte sum, so the bytes plus the checksum add to 0 mod 256:
// 0x20 and 0x18 sum to 0x38 and give 0xc8.
uint8_t Checksum(ByteView b) {
  uint8_t sum = 0;
  for (uint8_t x : b) sum = static_cast<uint8_t>(sum + x);
  return static_cast<uint8_t>(-sum);
}

void PutRmcpHeader(Bytes& out, uint8_t cls) {
  out.insert(out.end(), {kRmcpVersion, 0x00, 0xff, cls});
}

void PutBe32(Bytes& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::optional<Frame> ParseFrame(ByteView d) {
  if (d.size() < 4 || d[0] != kRmcpVersion) return std::nullopt;
  Frame f;
  if (d[3] == kRmcpClassAsf) {
    // IANA (big-endian), message type, tag, reserved, data length.
    if (d.size() < 12) return std::nullopt;
    uint32_t iana = static_cast<uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7];
    if (iana != kAsfIana || d[8] != 0x80) return std::nullopt;
    f.kind = Frame::Kind::kAsfPing;
    f.asfTag = d[9];
    return f;
  }
  // The IPMI class is matched on its low five bits only, while the ASF class above must match
  // whole.
  if ((d[3] & 0x1f) != kRmcpClassIpmi || d.size() < 5) return std::nullopt;
  f.authType = d[4] & 0x0f;
  f.session = d.subspan(4);
  if (f.authType == kAuthRmcpPlus) {
    // auth type, payload type, session id, sequence, payload length.
    if (d.size() < 16) return std::nullopt;
    f.kind = Frame::Kind::kIpmi20;
    f.encrypted = d[5] & 0x80;
    f.authenticated = d[5] & 0x40;
    f.payloadType = d[5] & 0x3f;
    // OEM explicit payloads carry six more header bytes; no OEM payload
    // is supported, so they go no further.
    if (f.payloadType == 0x02) return std::nullopt;
    f.sessionId = Le32(d, 6);
    f.sequence = Le32(d, 10);
    size_t len = Le16(d, 14);
    // len is read from the packet, so this check bounds both subspans; the trailer is whatever
    // follows the payload.
    if (d.size() < 16 + len) return std::nullopt;
    f.payload = d.subspan(16, len);
    f.trailer = d.subspan(16 + len);
    return f;
  }
  // IPMI v1.5: auth type, sequence, session id, [16-byte code], length.
  f.kind = Frame::Kind::kIpmi15;
  if (d.size() < 14) return std::nullopt;
  f.sequence = Le32(d, 5);
  f.sessionId = Le32(d, 9);
  size_t at = 13;
  // A 16-byte code follows the session id unless the auth type is none, which moves the length
  // byte from 13 to 29.
  if (f.authType != kAuthNone) at += 16;
  if (d.size() < at + 1) return std::nullopt;
  size_t len = d[at];
  if (d.size() < at + 1 + len) return std::nullopt;
  f.payload = d.subspan(at + 1, len);
  return f;
}

Bytes BuildAsfPong(uint8_t tag) {
  Bytes out;
  PutRmcpHeader(out, kRmcpClassAsf);
  PutBe32(out, kAsfIana);
  // The data length 0x10 counts the 16 bytes that follow: IANA 4, OEM 4, then 8.
  out.insert(out.end(), {0x40, tag, 0x00, 0x10});
  PutBe32(out, kAsfIana);
  PutBe32(out, 0);  // OEM-defined
  // Supported entities: IPMI, ASF 1.0; no supported interactions.
  out.insert(out.end(), {0x81, 0x00, 0, 0, 0, 0, 0, 0});
  return out;
}

Bytes BuildIpmi15(ByteView message) {
  Bytes out;
  PutRmcpHeader(out, kRmcpClassIpmi);
  out.push_back(kAuthNone);
  PutLe32(out, 0);
  PutLe32(out, 0);
  out.push_back(static_cast<uint8_t>(message.size()));
  Append(out, message);
  return out;
}

Bytes BuildIpmi20(uint8_t payloadTypeByte, uint32_t sessionId, uint32_t sequence, ByteView payload,
                  const Signer& signer) {
  Bytes out;
  PutRmcpHeader(out, kRmcpClassIpmi);
  out.push_back(kAuthRmcpPlus);
  out.push_back(payloadTypeByte);
  PutLe32(out, sessionId);
  PutLe32(out, sequence);
  PutLe16(out, static_cast<uint16_t>(payload.size()));
  Append(out, payload);
  if (signer.hash == 0) return out;
  // The pad makes the signed part (from the auth type byte through the
  // next header byte) a multiple of four bytes long.
  size_t signedLen = out.size() - 4 + 2;
  size_t pad = (4 - signedLen % 4) % 4;
  out.insert(out.end(), pad, 0xff);
  out.push_back(static_cast<uint8_t>(pad));
  out.push_back(kNextHeader);
  Bytes code =
      Hmac(signer.hash == 1 ? Hash::kSha1 : Hash::kSha256, signer.key, ByteView(out).subspan(4));
  out.insert(out.end(), code.begin(), code.begin() + static_cast<long>(signer.codeLength));
  return out;
}

bool VerifyIntegrity(const Frame& f, const Signer& signer) {
  if (signer.hash == 0 || f.trailer.size() < signer.codeLength + 2) return false;
  // The last codeLength bytes of session are the code. Everything before them is covered, which
  // must be a multiple of four that ends in the next header, with the pad length just before it.
  size_t signedLen = f.session.size() - signer.codeLength;
  ByteView covered = f.session.first(signedLen);
  if (covered.size() % 4 != 0 || covered.back() != kNextHeader) return false;
  size_t pad = covered[covered.size() - 2];
  // The trailer must be exactly the pad, two bytes and the code: pad 2 with a 12-byte code needs
  // 16.
  if (f.trailer.size() != pad + 2 + signer.codeLength) return false;
  Bytes code = Hmac(signer.hash == 1 ? Hash::kSha1 : Hash::kSha256, signer.key, covered);
  return SameCode(ByteView(code).first(signer.codeLength), f.session.subspan(signedLen));
}

std::optional<Request> ParseRequest(ByteView m) {
  // rsAddr, netFn/LUN, checksum, rqAddr, rqSeq/LUN, cmd, data..., checksum.
  if (m.size() < 7) return std::nullopt;
  if (Checksum(m.first(2)) != m[2]) return std::nullopt;
  // The second checksum covers rqAddr through the last data byte; 7 bytes is a message with no
  // data.
  if (Checksum(m.subspan(3, m.size() - 4)) != m.back()) return std::nullopt;
  Request rq;
  rq.rsAddr = m[0];
  rq.netFn = m[1] >> 2;
  rq.rsLun = m[1] & 3;
  rq.rqAddr = m[3];
  rq.rqSeq = m[4] >> 2;
  rq.rqLun = m[4] & 3;
  rq.cmd = m[5];
  rq.data = m.subspan(6, m.size() - 7);
  return rq;
}

Bytes BuildResponse(const Request& rq, uint8_t cc, ByteView data) {
  Bytes out;
  out.push_back(rq.rqAddr);
  // Setting bit 0 of netFn gives the response function, so 0x06 becomes 0x07. The requester's and
  // responder's addresses and LUNs trade places.
  out.push_back(static_cast<uint8_t>(((rq.netFn | 1) << 2) | rq.rqLun));
  out.push_back(Checksum(ByteView(out)));
  out.push_back(rq.rsAddr);
  out.push_back(static_cast<uint8_t>((rq.rqSeq << 2) | rq.rsLun));
  out.push_back(rq.cmd);
  out.push_back(cc);
  Append(out, data);
  // The checksum runs from rqAddr through cc and data, the same span that ParseRequest checks.
  out.push_back(Checksum(ByteView(out).subspan(3)));
  return out;
}

}  // namespace swarm
