// The bytes of an RMCP+ conversation, written from the IPMI v2.0
// standard (chapter 13, the LAN interface): the RMCP header, the
// session-less IPMI 1.5 framing, the IPMI 2.0 session header and trailer, the IPMI
// message, and the messages that open a session (Open Session, RAKP 1 to 4).
// Pure functions over bytes: no I/O, no state. Decoders check every length
// and checksum and return an error for anything they cannot trust; they
// never read past the input.
#ifndef CORVANE_RMCP_CODEC_H_
#define CORVANE_RMCP_CODEC_H_

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rmcp/crypto.h"
#include "util/error.h"

namespace rmcp {

// The largest datagram either side sends or accepts. An IPMI message is at
// most a few hundred bytes; anything larger is hostile or broken.
inline constexpr size_t kMaxDatagram = 1024;

// RMCP+ payload types (bits 5:0 of the payload type byte).
enum class Payload : uint8_t {
  kIPMI = 0x00,
  kOpenSessionRequest = 0x10,
  kOpenSessionResponse = 0x11,
  kRAKP1 = 0x12,
  kRAKP2 = 0x13,
  kRAKP3 = 0x14,
  kRAKP4 = 0x15,
};

// One IPMI message as it travels on a LAN channel. A request goes from the
// requester (src, the remote console 0x81) to the responder (dst, the BMC
// 0x20); a response swaps the addresses and LUNs, carries the request's
// netFn + 1, and starts its body with the completion code.
struct Message {
  uint8_t dstAddr = 0x20;
  uint8_t netFn = 0;
  uint8_t dstLUN = 0;
  uint8_t srcAddr = 0x81;
  uint8_t seq = 0;  // 6 bits
  uint8_t srcLUN = 0;
  uint8_t cmd = 0;
  Bytes body;
};

Bytes EncodeMessage(const Message& m);
// Errors: shorter than 7 bytes, a bad header or data checksum.
util::Error DecodeMessage(ByteView in, Message* out);

// One datagram. The session-less IPMI 1.5 form (authentication type none,
// session 0) carries only IPMI messages; the IPMI 2.0 form carries any
// payload type, with integrity and confidentiality once a session is active.
struct Packet {
  bool rmcpPlus = true;  // false: IPMI 1.5 framing
  Payload type = Payload::kIPMI;
  bool encrypted = false;
  bool authenticated = false;
  uint32_t sessionID = 0;
  uint32_t sequence = 0;
  Bytes payload;  // in clear
};

// The keys of an active session: what protects its packets.
struct SessionKeys {
  Integrity integrity = Integrity::kNone;
  Bytes k1;  // integrity key
  Confidentiality confidentiality = Confidentiality::kNone;
  Bytes k2;  // the first 16 bytes are the AES key
  // Contexts keyed with k1 and k2, made at the first packet and kept.
  mutable std::shared_ptr<KeyCache> cache;
};

// Writes the datagram. An authenticated or encrypted packet needs `keys`
// with the algorithms set; the IV of an encrypted payload is random.
// Errors: a flag set without its key, or a payload longer than a datagram.
util::Error EncodePacket(const Packet& p, const SessionKeys* keys, Bytes* out);

// Reads a datagram: checks the RMCP header, the framing and lengths, then,
// for an authenticated packet, the integrity AuthCode with `keys` (which it
// needs), and decrypts an encrypted payload and checks its padding. A
// packet that claims neither is returned as it came; the caller decides
// whether it may be unauthenticated.
util::Error DecodePacket(ByteView datagram, const SessionKeys* keys, Packet* out);

// What the demultiplexer needs before any key is known: the framing, the
// header's session ID and, for the replies that open a session (Open
// Session Response, RAKP 2, RAKP 4), the remote console's session ID that
// their payload carries. Error for a datagram that is no IPMI packet.
struct Route {
  bool rmcpPlus = false;
  Payload type = Payload::kIPMI;
  uint32_t sessionID = 0;         // from the session header
  uint32_t consoleSessionID = 0;  // the payload's, for the three set-up replies
};
util::Error PeekRoute(ByteView datagram, Route* out);

// Privilege levels (the role) of a session.
enum class Privilege : uint8_t {
  kHighest = 0,  // Open Session: the highest the proposed algorithms allow
  kCallback = 1,
  kUser = 2,
  kOperator = 3,
  kAdministrator = 4,
};

struct OpenSessionRequest {
  uint8_t tag = 0;
  Privilege maxPrivilege = Privilege::kHighest;
  uint32_t consoleSessionID = 0;
  Auth auth = Auth::kHMACSHA1;
  Integrity integrity = Integrity::kHMACSHA1_96;
  Confidentiality confidentiality = Confidentiality::kAESCBC128;
};
struct OpenSessionResponse {
  uint8_t tag = 0;
  uint8_t status = 0;  // RMCP+ status code; 0 is success
  uint8_t maxPrivilege = 0;
  uint32_t consoleSessionID = 0;
  uint32_t bmcSessionID = 0;  // only with status 0
  Auth auth = Auth::kNone;
  Integrity integrity = Integrity::kNone;
  Confidentiality confidentiality = Confidentiality::kNone;
};

struct RAKP1 {
  uint8_t tag = 0;
  uint32_t bmcSessionID = 0;
  Random consoleRandom{};
  // The requested role byte as sent: the privilege in bits 3:0, and bit 4
  // set for a name-only look-up. The RAKP codes hash this exact byte.
  uint8_t role = 0;
  std::string user;  // at most 16 bytes
};
struct RAKP2 {
  uint8_t tag = 0;
  uint8_t status = 0;
  uint32_t consoleSessionID = 0;
  Random bmcRandom{};  // this and below only with status 0
  GUID bmcGUID{};
  Bytes authCode;
};
struct RAKP3 {
  uint8_t tag = 0;
  uint8_t status = 0;
  uint32_t bmcSessionID = 0;
  Bytes authCode;  // empty with a status other than 0
};
struct RAKP4 {
  uint8_t tag = 0;
  uint8_t status = 0;
  uint32_t consoleSessionID = 0;
  Bytes icv;  // the integrity check value; only with status 0
};

Bytes Encode(const OpenSessionRequest& m);
Bytes Encode(const OpenSessionResponse& m);
Bytes Encode(const RAKP1& m);
Bytes Encode(const RAKP2& m);
Bytes Encode(const RAKP3& m);
Bytes Encode(const RAKP4& m);
// The decoders of the replies take the length of the authentication code
// the negotiated algorithm gives, since the message does not carry it.
util::Error Decode(ByteView in, OpenSessionRequest* out);
util::Error Decode(ByteView in, OpenSessionResponse* out);
util::Error Decode(ByteView in, RAKP1* out);
util::Error Decode(ByteView in, size_t authCodeLen, RAKP2* out);
util::Error Decode(ByteView in, size_t authCodeLen, RAKP3* out);
util::Error Decode(ByteView in, size_t icvLen, RAKP4* out);

// The RMCP+ status code's meaning ("unauthorized name"), or "status 0x42".
std::string StatusText(uint8_t status);

// Little-endian helpers the command decoders share.
inline uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLE16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace rmcp

#endif  // CORVANE_RMCP_CODEC_H_
