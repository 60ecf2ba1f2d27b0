/*
 * Turns the structures of an IPMI LAN conversation into bytes and back: IPMI messages with their
 * two checksums, datagrams in session-less IPMI 1.5 or RMCP+ framing, and the Open Session and
 * RAKP payloads that set up a session. ReadFrame is the single parser of the datagram framing.
 * PeekRoute stops after it, so a datagram can be routed before any key is known, while
 * DecodePacket goes on to check the session trailer, verify the integrity code and decrypt.
 * EncodePacket and DecodePacket create the KeyCache on the SessionKeys they are given when they
 * first need it, then reuse it.
 */
#include "rmcp/codec.h"

#include <fmt/format.h>

#include <cstring>

namespace rmcp {
namespace {

constexpr uint8_t kRMCPHeader[4] = {0x06, 0x00, 0xff, 0x07};  // version 1.0, no ACK, class IPMI
constexpr uint8_t kAuthNone = 0x00;
constexpr uint8_t kAuthRMCPPlus = 0x06;
constexpr uint8_t kNextHeader = 0x07;
// The 4-byte RMCP header comes before this header, so an RMCP+ payload starts at offset 16 and the
// integrity code covers from offset 4.
constexpr size_t kPlusHeader = 12;  // auth type, payload type, session ID, sequence, length

// Returns the two's complement of the byte sum, so the covered bytes plus the checksum add to zero
// mod 256. For 0x20 and 0x18 the sum is 0x38 and the checksum is 0xc8, since 0x38 + 0xc8 = 0x100.
uint8_t Checksum(ByteView b) {
  uint8_t sum = 0;
  for (uint8_t x : b) sum = static_cast<uint8_t>(sum + x);
  return static_cast<uint8_t>(-sum);
}

util::Error Short(const char* what, size_t got, size_t want) {
  return util::Error::New(fmt::format("truncated {}: {} bytes, want {}", what, got, want));
}

void Put(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }

// Appends one 8-byte algorithm record: the record kind in byte 0, 0x08 in byte 3 and the algorithm
// in byte 4. In the request, three records follow an 8-byte header, so the algorithm bytes land at
// offsets 12, 20 and 28.
void PutAlgorithm(Bytes& b, uint8_t kind, uint8_t alg) {
  const uint8_t rec[8] = {kind, 0, 0, 0x08, alg, 0, 0, 0};
  b.insert(b.end(), rec, rec + 8);
}

// Copies exactly N bytes from offset `at` without a bounds check; each caller checks the input
// length before calling.
template <size_t N>
void Take(ByteView in, size_t at, std::array<uint8_t, N>* out) {
  std::memcpy(out->data(), in.data() + at, N);
}

}  // namespace

// The result is always 7 bytes plus the body. netFn and seq fill the top 6 bits of their byte, and
// any bits above the sixth fall off in the cast.
Bytes EncodeMessage(const Message& m) {
  Bytes b;
  b.reserve(7 + m.body.size());
  b.push_back(m.dstAddr);
  b.push_back(static_cast<uint8_t>((m.netFn << 2) | (m.dstLUN & 3)));
  b.push_back(Checksum(ByteView(b).first(2)));
  b.push_back(m.srcAddr);
  b.push_back(static_cast<uint8_t>((m.seq << 2) | (m.srcLUN & 3)));
  b.push_back(m.cmd);
  Put(b, m.body);
  // The data checksum starts at the src address, after the header checksum, and runs through the
  // body.
  b.push_back(Checksum(ByteView(b).subspan(3)));
  return b;
}

// Seven bytes is a message with an empty body. Both checksums are checked before any field is
// written, so on error *out is left as it was.
util::Error DecodeMessage(ByteView in, Message* out) {
  if (in.size() < 7) return Short("IPMI message", in.size(), 7);
  if (Checksum(in.first(2)) != in[2]) return util::Error::New("IPMI message: bad header checksum");
  if (Checksum(in.subspan(3, in.size() - 4)) != in.back())
    return util::Error::New("IPMI message: bad data checksum");
  out->dstAddr = in[0];
  out->netFn = in[1] >> 2;
  out->dstLUN = in[1] & 3;
  out->srcAddr = in[3];
  out->seq = in[4] >> 2;
  out->srcLUN = in[4] & 3;
  out->cmd = in[5];
  out->body.assign(in.begin() + 6, in.end() - 1);
  return {};
}

// The IPMI 1.5 form writes auth type none, then the sequence before the session ID (RMCP+ has them
// the other way round), a one-byte length and the message with no trailer; the one-byte length is
// why 255 is the limit.
util::Error EncodePacket(const Packet& p, const SessionKeys* keys, Bytes* out) {
  Bytes b(kRMCPHeader, kRMCPHeader + 4);
  if (!p.rmcpPlus) {
    if (p.type != Payload::kIPMI || p.payload.size() > 255)
      return util::Error::New("IPMI 1.5 packet: only an IPMI message of at most 255 bytes");
    b.push_back(kAuthNone);
    PutLE32(b, p.sequence);
    PutLE32(b, p.sessionID);
    b.push_back(static_cast<uint8_t>(p.payload.size()));
    Put(b, p.payload);
    *out = std::move(b);
    return {};
  }
  // These checks run before anything is written. The first returns whenever a flag is set without
  // keys, so the next two can dereference keys.
  if ((p.encrypted || p.authenticated) && !keys)
    return util::Error::New("protected packet without session keys");
  if (p.encrypted && (keys->confidentiality != Confidentiality::kAESCBC128 || keys->k2.size() < 16))
    return util::Error::New("encrypted packet without an AES key");
  if (p.authenticated && (keys->integrity == Integrity::kNone || keys->k1.empty()))
    return util::Error::New("authenticated packet without an integrity key");

  // cache is mutable, so it is filled in through a const SessionKeys and kept for the session's
  // later packets.
  if (keys && !keys->cache) keys->cache = std::make_shared<KeyCache>();
  Bytes sealed;
  if (p.encrypted) {
    if (util::Error err = keys->cache->Encrypt(keys->k2, p.payload, &sealed)) return err;
  }
  // From here on, the length field, the integrity code and the datagram use the ciphertext when
  // the packet is encrypted.
  const Bytes& payload = p.encrypted ? sealed : p.payload;
  if (payload.size() > kMaxDatagram) return util::Error::New("payload larger than a datagram");

  b.push_back(kAuthRMCPPlus);
  // In the payload type byte, the type takes bits 5:0, bit 7 marks encrypted and bit 6
  // authenticated; DecodePacket and PeekRoute read the byte back the same way.
  b.push_back(static_cast<uint8_t>(static_cast<uint8_t>(p.type) | (p.encrypted ? 0x80 : 0) |
                                   (p.authenticated ? 0x40 : 0)));
  PutLE32(b, p.sessionID);
  PutLE32(b, p.sequence);
  PutLE16(b, static_cast<uint16_t>(payload.size()));
  Put(b, payload);
  if (p.authenticated) {
    // The pad makes the session header through the next-header byte a
    // multiple of 4 bytes.
    size_t pad = (4 - (kPlusHeader + payload.size() + 2) % 4) % 4;
    // With a 17-byte payload, 12 + 17 + 2 = 31, so pad is 1 and the padded part is 32 bytes; a
    // 14-byte payload needs no pad. The 0xff pad bytes are followed by the pad length and the
    // next-header byte.
    b.insert(b.end(), pad, 0xff);
    b.push_back(static_cast<uint8_t>(pad));
    b.push_back(kNextHeader);
    // The code covers from the auth type byte after the RMCP header through the next-header byte,
    // the same span DecodePacket recomputes.
    Put(b, keys->cache->IntegrityCode(keys->integrity, keys->k1, ByteView(b).subspan(4)));
  }
  *out = std::move(b);
  return {};
}

namespace {

// The framing common to PeekRoute and DecodePacket: where the payload lies.
struct Frame {
  bool rmcpPlus = false;
  // The raw RMCP+ payload type byte with its flag bits; it stays 0 for IPMI 1.5.
  uint8_t typeByte = 0;
  uint32_t sessionID = 0;
  uint32_t sequence = 0;
  // Offset of the payload in the datagram: 14 for IPMI 1.5, 16 for RMCP+.
  size_t payloadAt = 0;
  size_t payloadLen = 0;
};

// Checks in this order: the size cap, the 5 bytes of RMCP header and auth type, the version, the
// class, then the framing that the auth type selects. It never reads past the payload; whatever
// follows an RMCP+ payload is left to DecodePacket.
util::Error ReadFrame(ByteView d, Frame* f) {
  if (d.size() > kMaxDatagram)
    return util::Error::New(fmt::format("oversized datagram: {} bytes", d.size()));
  if (d.size() < 5) return Short("RMCP packet", d.size(), 5);
  if (d[0] != 0x06) return util::Error::New(fmt::format("RMCP version 0x{:02x}", d[0]));
  // Bytes 1 and 2 of the RMCP header are never read. The class byte needs ACK bit 7 clear and
  // class 7 in bits 4:0.
  if ((d[3] & 0x80) != 0 || (d[3] & 0x1f) != 0x07)
    return util::Error::New(fmt::format("RMCP class 0x{:02x} is no IPMI message", d[3]));
  if (d[4] == kAuthNone) {
    if (d.size() < 14) return Short("IPMI 1.5 session header", d.size(), 14);
    f->rmcpPlus = false;
    f->sequence = LE32(&d[5]);
    f->sessionID = LE32(&d[9]);
    f->payloadAt = 14;
    // For a 10-byte message, a datagram of 24 or 25 bytes is accepted.
    f->payloadLen = d[13];
    // One legacy pad byte may follow the message.
    if (d.size() < 14 + f->payloadLen || d.size() > 15 + f->payloadLen)
      return util::Error::New(fmt::format("IPMI 1.5 message length {} in a packet of {} bytes",
                                          f->payloadLen, d.size()));
    return {};
  }
  if (d[4] != kAuthRMCPPlus)
    return util::Error::New(fmt::format("authentication type 0x{:02x} not supported", d[4]));
  if (d.size() < 4 + kPlusHeader) return Short("RMCP+ session header", d.size(), 16);
  f->rmcpPlus = true;
  f->typeByte = d[5];
  // Payload type 0x02 is refused before its length is read.
  if ((f->typeByte & 0x3f) == 0x02) return util::Error::New("OEM payload not supported");
  f->sessionID = LE32(&d[6]);
  f->sequence = LE32(&d[10]);
  f->payloadLen = LE16(&d[14]);
  f->payloadAt = 16;
  // This is only a lower bound: the bytes after the payload are the trailer, which DecodePacket
  // checks.
  if (d.size() < 16 + f->payloadLen)
    return util::Error::New(
        fmt::format("RMCP+ payload length {} in a packet of {} bytes", f->payloadLen, d.size()));
  return {};
}

}  // namespace

// Uses ReadFrame alone, with no key and no integrity check, so a datagram that DecodePacket would
// reject for its trailer or keys can still be routed.
util::Error PeekRoute(ByteView d, Route* out) {
  Frame f;
  if (util::Error err = ReadFrame(d, &f)) return err;
  out->rmcpPlus = f.rmcpPlus;
  out->type = static_cast<Payload>(f.typeByte & 0x3f);
  out->sessionID = f.sessionID;
  out->consoleSessionID = 0;
  // The console session ID comes only from an RMCP+ payload with neither flag set, of one of the
  // three reply types and at least 8 bytes long. It is read at payload offset 4, and ReadFrame
  // already ensured that the payload fits in the datagram.
  if (f.rmcpPlus && (f.typeByte & 0xc0) == 0 && f.payloadLen >= 8 &&
      (out->type == Payload::kOpenSessionResponse || out->type == Payload::kRAKP2 ||
       out->type == Payload::kRAKP4))
    out->consoleSessionID = LE32(&d[f.payloadAt + 4]);
  return {};
}

// Checks the framing, then for RMCP+ the trailer and the integrity code, and decrypts last.
util::Error DecodePacket(ByteView d, const SessionKeys* keys, Packet* out) {
  Frame f;
  if (util::Error err = ReadFrame(d, &f)) return err;
  out->rmcpPlus = f.rmcpPlus;
  out->sessionID = f.sessionID;
  out->sequence = f.sequence;
  if (!f.rmcpPlus) {
    out->type = Payload::kIPMI;
    out->encrypted = out->authenticated = false;
    // Copies by the length byte, so an IPMI 1.5 pad byte is dropped.
    out->payload.assign(d.begin() + 14, d.begin() + 14 + static_cast<long>(f.payloadLen));
    return {};
  }
  out->type = static_cast<Payload>(f.typeByte & 0x3f);
  out->encrypted = (f.typeByte & 0x80) != 0;
  out->authenticated = (f.typeByte & 0x40) != 0;
  const size_t end = f.payloadAt + f.payloadLen;
  if (!out->authenticated) {
    // Without the authenticated flag, no trailer may follow the payload.
    if (d.size() != end)
      return util::Error::New(
          fmt::format("{} bytes after an unauthenticated payload", d.size() - end));
  } else {
    if (!keys || keys->integrity == Integrity::kNone)
      return util::Error::New("authenticated packet outside a session");
    const size_t codeLen = AuthCodeLen(keys->integrity);
    if (d.size() < end + 2 + codeLen) return Short("session trailer", d.size(), end + 2 + codeLen);
    // The pad follows from the total size: datagram = end + pad + 2 + codeLen. For a 17-byte RMCP+
    // payload, end is 33, and a datagram of 36 + codeLen bytes gives pad 1.
    const size_t pad = d.size() - end - 2 - codeLen;
    // The pad-length byte must match the derived pad, the next byte must be the next-header value,
    // and the span from the auth type through the next-header byte must be a multiple of 4, the
    // rule EncodePacket pads to.
    if (pad > 3 || d[end + pad] != pad || d[end + pad + 1] != kNextHeader ||
        (kPlusHeader + f.payloadLen + pad + 2) % 4 != 0)
      return util::Error::New("bad session trailer");
    const ByteView covered = d.subspan(4, kPlusHeader + f.payloadLen + pad + 2);
    if (!keys->cache) keys->cache = std::make_shared<KeyCache>();
    // Compares the recomputed code with the last codeLen bytes of the datagram.
    if (!Equal(keys->cache->IntegrityCode(keys->integrity, keys->k1, covered),
               d.subspan(d.size() - codeLen)))
      return util::Error::New("integrity check failed");
  }
  const ByteView payload = d.subspan(f.payloadAt, f.payloadLen);
  if (!out->encrypted) {
    out->payload.assign(payload.begin(), payload.end());
    return {};
  }
  // Decryption also requires the authenticated flag, so ciphertext is decrypted only after its
  // integrity code has matched above.
  if (!out->authenticated || !keys || keys->confidentiality != Confidentiality::kAESCBC128 ||
      keys->k2.size() < 16)
    return util::Error::New("encrypted packet without session keys");
  return keys->cache->Decrypt(keys->k2, payload, &out->payload);
}

// Produces 32 bytes: the tag, the privilege, two zero bytes, the console session ID at offset 4,
// then the authentication, integrity and confidentiality records.
Bytes Encode(const OpenSessionRequest& m) {
  Bytes b = {m.tag, static_cast<uint8_t>(m.maxPrivilege), 0, 0};
  PutLE32(b, m.consoleSessionID);
  PutAlgorithm(b, 0x00, static_cast<uint8_t>(m.auth));
  PutAlgorithm(b, 0x01, static_cast<uint8_t>(m.integrity));
  PutAlgorithm(b, 0x02, static_cast<uint8_t>(m.confidentiality));
  return b;
}

util::Error Decode(ByteView in, OpenSessionRequest* out) {
  if (in.size() != 32) return Short("Open Session Request", in.size(), 32);
  out->tag = in[0];
  out->maxPrivilege = static_cast<Privilege>(in[1] & 0x0f);
  out->consoleSessionID = LE32(&in[4]);
  out->auth = static_cast<Auth>(in[12] & 0x3f);
  out->integrity = static_cast<Integrity>(in[20] & 0x3f);
  out->confidentiality = static_cast<Confidentiality>(in[28] & 0x3f);
  return {};
}

// A non-zero status ends the reply after the console session ID, at 8 bytes; success adds the BMC
// session ID and three records, for 36 bytes.
Bytes Encode(const OpenSessionResponse& m) {
  Bytes b = {m.tag, m.status, m.maxPrivilege, 0};
  PutLE32(b, m.consoleSessionID);
  if (m.status != 0) return b;
  PutLE32(b, m.bmcSessionID);
  PutAlgorithm(b, 0x00, static_cast<uint8_t>(m.auth));
  PutAlgorithm(b, 0x01, static_cast<uint8_t>(m.integrity));
  PutAlgorithm(b, 0x02, static_cast<uint8_t>(m.confidentiality));
  return b;
}

// The 8-byte prefix is read first so that an error reply decodes. Only status 0 requires exactly
// 36 bytes, with record kinds 0, 1 and 2 at offsets 12, 20 and 28 and their algorithms four bytes
// later.
util::Error Decode(ByteView in, OpenSessionResponse* out) {
  if (in.size() < 8) return Short("Open Session Response", in.size(), 8);
  out->tag = in[0];
  out->status = in[1];
  out->maxPrivilege = in[2] & 0x0f;
  out->consoleSessionID = LE32(&in[4]);
  if (out->status != 0) return {};
  if (in.size() != 36) return Short("Open Session Response", in.size(), 36);
  out->bmcSessionID = LE32(&in[8]);
  if (in[12] != 0x00 || in[20] != 0x01 || in[28] != 0x02)
    return util::Error::New("Open Session Response: algorithm records out of order");
  out->auth = static_cast<Auth>(in[16] & 0x3f);
  out->integrity = static_cast<Integrity>(in[24] & 0x3f);
  out->confidentiality = static_cast<Confidentiality>(in[32] & 0x3f);
  return {};
}

// The BMC session ID goes at offset 4, the console random from 8, the role at 24, the name length
// at 27 and the name from 28.
Bytes Encode(const RAKP1& m) {
  Bytes b = {m.tag, 0, 0, 0};
  PutLE32(b, m.bmcSessionID);
  Put(b, m.consoleRandom);
  b.push_back(m.role);
  b.push_back(0);
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(m.user.size()));
  b.insert(b.end(), m.user.begin(), m.user.end());
  return b;
}

util::Error Decode(ByteView in, RAKP1* out) {
  if (in.size() < 28) return Short("RAKP 1", in.size(), 28);
  size_t n = in[27];
  // A five-byte name makes the message 33 bytes. A name longer than 16 bytes, or a length byte
  // that disagrees with the input size, is refused.
  if (n > 16 || in.size() != 28 + n) return util::Error::New("RAKP 1: bad user name length");
  out->tag = in[0];
  out->bmcSessionID = LE32(&in[4]);
  Take(in, 8, &out->consoleRandom);
  out->role = in[24];
  out->user.assign(reinterpret_cast<const char*>(&in[28]), n);
  return {};
}

// With status 0, the BMC random starts at 8, the GUID at 24 and the auth code at 40; otherwise
// only the 8-byte header is written.
Bytes Encode(const RAKP2& m) {
  Bytes b = {m.tag, m.status, 0, 0};
  PutLE32(b, m.consoleSessionID);
  if (m.status != 0) return b;
  Put(b, m.bmcRandom);
  Put(b, m.bmcGUID);
  Put(b, m.authCode);
  return b;
}

util::Error Decode(ByteView in, size_t authCodeLen, RAKP2* out) {
  if (in.size() < 8) return Short("RAKP 2", in.size(), 8);
  out->tag = in[0];
  out->status = in[1];
  out->consoleSessionID = LE32(&in[4]);
  // On an error status, only the tag, the status and the console session ID are written.
  if (out->status != 0) return {};
  // With a 32-byte code, the message must be exactly 72 bytes.
  if (in.size() != 40 + authCodeLen) return Short("RAKP 2", in.size(), 40 + authCodeLen);
  Take(in, 8, &out->bmcRandom);
  Take(in, 24, &out->bmcGUID);
  out->authCode.assign(in.begin() + 40, in.end());
  return {};
}

Bytes Encode(const RAKP3& m) {
  Bytes b = {m.tag, m.status, 0, 0};
  PutLE32(b, m.bmcSessionID);
  Put(b, m.authCode);
  return b;
}

util::Error Decode(ByteView in, size_t authCodeLen, RAKP3* out) {
  if (in.size() < 8) return Short("RAKP 3", in.size(), 8);
  out->tag = in[0];
  out->status = in[1];
  out->bmcSessionID = LE32(&in[4]);
  // Cleared before the status test, so a reused struct never keeps an old code next to an error
  // status.
  out->authCode.clear();
  if (out->status != 0) return {};
  if (in.size() != 8 + authCodeLen) return Short("RAKP 3", in.size(), 8 + authCodeLen);
  out->authCode.assign(in.begin() + 8, in.end());
  return {};
}

Bytes Encode(const RAKP4& m) {
  Bytes b = {m.tag, m.status, 0, 0};
  PutLE32(b, m.consoleSessionID);
  if (m.status == 0) Put(b, m.icv);
  return b;
}

util::Error Decode(ByteView in, size_t icvLen, RAKP4* out) {
  if (in.size() < 8) return Short("RAKP 4", in.size(), 8);
  out->tag = in[0];
  out->status = in[1];
  out->consoleSessionID = LE32(&in[4]);
  out->icv.clear();
  if (out->status != 0) return {};
  if (in.size() != 8 + icvLen) return Short("RAKP 4", in.size(), 8 + icvLen);
  out->icv.assign(in.begin() + 8, in.end());
  return {};
}

// Indexes the 19 texts by status code, 0x00 to 0x12, so StatusText(0x0d) is "unauthorized name";
// any larger code is printed in hex.
std::string StatusText(uint8_t status) {
  static const char* const kTexts[] = {
      "no errors",
      "insufficient resources to create a session",
      "invalid session ID",
      "invalid payload type",
      "invalid authentication algorithm",
      "invalid integrity algorithm",
      "no matching authentication payload",
      "no matching integrity payload",
      "inactive session ID",
      "invalid role",
      "unauthorized role or privilege level requested",
      "insufficient resources to create a session at the requested role",
      "invalid name length",
      "unauthorized name",
      "unauthorized GUID",
      "invalid integrity check value",
      "invalid confidentiality algorithm",
      "no cipher suite match with proposed security algorithms",
      "illegal or unrecognized parameter",
  };
  if (status < std::size(kTexts)) return kTexts[status];
  return fmt::format("status 0x{:02x}", status);
}

}  // namespace rmcp
