// The algorithms of cipher suites 3 and 17 (IPMI v2.0 section 13.28):
// RAKP-HMAC-SHA1 / HMAC-SHA1-96 and RAKP-HMAC-SHA256 / HMAC-SHA256-128,
// both with AES-CBC-128 confidentiality.
#pragma once

#include <optional>

#include "bytes.h"

namespace swarm {

enum class Hash { kSha1, kSha256 };

// The HMAC of data under key with the given hash (20 or 32 bytes).
Bytes Hmac(Hash h, ByteView key, ByteView data);

// AES-128 in CBC mode without padding of its own: IPMI pads the payload
// itself. The length of data must be a multiple of 16. nullopt on a
// failure of the library.
std::optional<Bytes> AesCbcEncrypt(ByteView key16, ByteView iv16, ByteView data);
std::optional<Bytes> AesCbcDecrypt(ByteView key16, ByteView iv16, ByteView data);

// Unpredictable bytes for session random numbers and IVs.
void RandomBytes(uint8_t* out, size_t n);

// Constant-time comparison of an authentication code.
bool SameCode(ByteView a, ByteView b);

}  // namespace swarm
