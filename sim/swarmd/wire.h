// RMCP, IPMI v1.5 and IPMI v2.0 (RMCP+) framing on the BMC's side
// (IPMI v2.0 sections 13.5 to 13.8 and 13.28.4): pure functions from a
// datagram to its parts and back.
#pragma once

#include <cstdint>
#include <optional>

#include "bytes.h"

namespace swarm {

// RMCP message classes.
inline constexpr uint8_t kRmcpClassAsf = 0x06;
inline constexpr uint8_t kRmcpClassIpmi = 0x07;

// Session header authentication types.
inline constexpr uint8_t kAuthNone = 0x00;
inline constexpr uint8_t kAuthRmcpPlus = 0x06;

// RMCP+ payload types.
enum PayloadType : uint8_t {
  kPayloadIpmi = 0x00,
  kPayloadOpenSessionRequest = 0x10,
  kPayloadOpenSessionResponse = 0x11,
  kPayloadRakp1 = 0x12,
  kPayloadRakp2 = 0x13,
  kPayloadRakp3 = 0x14,
  kPayloadRakp4 = 0x15,
};

// One datagram as it arrived. Views point into the caller's buffer.
struct Frame {
  enum class Kind { kAsfPing, kIpmi15, kIpmi20 } kind = Kind::kIpmi15;
  uint8_t authType = 0;
  // RMCP+ only.
  uint8_t payloadType = 0;  // bits 5:0 of the payload type byte
  bool encrypted = false;
  bool authenticated = false;
  uint32_t sessionId = 0;
  uint32_t sequence = 0;
  ByteView payload;
  // From the authentication type byte up to the end of the datagram: what
  // an integrity check covers once the trailing code is cut off.
  ByteView session;
  // Everything after the payload: integrity pad, pad length, next header
  // and the authentication code.
  ByteView trailer;
  uint8_t asfTag = 0;
};

// nullopt for anything that is not a well-formed RMCP datagram of the
// kinds above; such datagrams are dropped, as a BMC does.
std::optional<Frame> ParseFrame(ByteView datagram);

// The ASF presence pong answering a ping (DSP0136), which some consoles
// send to find a BMC.
Bytes BuildAsfPong(uint8_t tag);

// An IPMI v1.5 session-less datagram (authentication type none).
Bytes BuildIpmi15(ByteView message);

// An RMCP+ datagram. `payload` is already encrypted when the payload type
// byte says so. With `integrityKey` non-empty the datagram is padded and
// signed with HMAC(hash) truncated to `codeLength` bytes.
struct Signer {
  int hash = 0;  // 0 none, 1 SHA-1, 2 SHA-256
  ByteView key;
  size_t codeLength = 0;
};
Bytes BuildIpmi20(uint8_t payloadTypeByte, uint32_t sessionId, uint32_t sequence, ByteView payload,
                  const Signer& signer);

// The authentication code of a signed RMCP+ datagram checks out: pad and
// next header are well formed and the code over them matches.
bool VerifyIntegrity(const Frame& f, const Signer& signer);

// An IPMI message in LAN format (IPMI v2.0 section 13.8).
struct Request {
  uint8_t rsAddr = 0, netFn = 0, rsLun = 0, rqAddr = 0, rqSeq = 0, rqLun = 0, cmd = 0;
  ByteView data;
};

// nullopt when the message is too short or a checksum is wrong.
std::optional<Request> ParseRequest(ByteView message);

// The response message to `rq` with completion code `cc` and `data`.
Bytes BuildResponse(const Request& rq, uint8_t cc, ByteView data);

}  // namespace swarm
