// The cryptography of an RMCP+ session (IPMI v2.0, chapter 13),
// on OpenSSL's libcrypto: the RAKP authentication codes, the session
// integrity key (SIK) and the keys K1 and K2 derived from it, the integrity
// AuthCode of each packet, and AES-CBC-128 with the pad IPMI v2.0 gives it.
// Cipher suites 3 (RAKP-HMAC-SHA1, HMAC-SHA1-96, AES-CBC-128) and 17
// (RAKP-HMAC-SHA256, HMAC-SHA256-128, AES-CBC-128) are supported.
//
// In IPMI v2.0's names, "m" is the remote console (us) and "c" the
// managed system (the BMC): Rm is our random number, Rc the BMC's.
#ifndef CORVANE_RMCP_CRYPTO_H_
#define CORVANE_RMCP_CRYPTO_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace rmcp {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Random = std::array<uint8_t, 16>;
using GUID = std::array<uint8_t, 16>;

// Algorithm numbers as the Open Session messages carry them.
enum class Auth : uint8_t { kNone = 0, kHMACSHA1 = 1, kHMACMD5 = 2, kHMACSHA256 = 3 };
enum class Integrity : uint8_t {
  kNone = 0,
  kHMACSHA1_96 = 1,
  kHMACMD5_128 = 2,
  kMD5_128 = 3,
  kHMACSHA256_128 = 4,
};
enum class Confidentiality : uint8_t { kNone = 0, kAESCBC128 = 1, kXRC4_128 = 2, kXRC4_40 = 3 };

struct CipherSuite {
  uint8_t id = 0;
  Auth auth = Auth::kNone;
  Integrity integrity = Integrity::kNone;
  Confidentiality confidentiality = Confidentiality::kNone;
};

// Suite 3 or 17; none for a suite this engine does not speak.
std::optional<CipherSuite> SupportedSuite(int id);

// The HMAC's full length: 20 bytes for SHA-1, 32 for SHA-256 (the RAKP 2
// and RAKP 3 codes, the SIK, K1 and K2).
size_t HashLen(Auth a);
// RAKP 4's integrity check value: the HMAC cut to 12 (SHA-1) or 16 bytes
// (SHA-256).
size_t ICVLen(Auth a);
// A packet's AuthCode: 12 bytes for HMAC-SHA1-96, 16 for HMAC-SHA256-128.
size_t AuthCodeLen(Integrity i);

// The keyed hash of the suite's authentication algorithm (SHA-1 or SHA-256).
// A key longer than the password limit is a fault of the caller; every key
// here is at most 32 bytes.
Bytes HMAC(Auth a, ByteView key, ByteView data);

// RAKP 2's key exchange authentication code, keyed with the user's password
// (Kuid): HMAC(SIDm, SIDc, Rm, Rc, GUIDc, role, name length, name).
Bytes RAKP2Code(Auth a, ByteView kuid, uint32_t consoleSID, uint32_t bmcSID, const Random& rm,
                const Random& rc, const GUID& guid, uint8_t role, std::string_view user);
// RAKP 3's: HMAC(Rc, SIDm, role, name length, name), keyed with Kuid.
Bytes RAKP3Code(Auth a, ByteView kuid, const Random& rc, uint32_t consoleSID, uint8_t role,
                std::string_view user);
// The SIK: HMAC(Rm, Rc, role, name length, name), keyed with K_G, the BMC
// key; the password stands in for it when no BMC key is set.
Bytes SessionIntegrityKey(Auth a, ByteView kg, const Random& rm, const Random& rc, uint8_t role,
                          std::string_view user);
// RAKP 4's integrity check value: HMAC(Rm, SIDc, GUIDc) keyed with the SIK,
// cut to ICVLen.
Bytes RAKP4ICV(Auth a, ByteView sik, const Random& rm, uint32_t bmcSID, const GUID& guid);
// K1 (n = 1) or K2 (n = 2): the HMAC of 20 bytes of n, keyed with the SIK.
Bytes DeriveKey(Auth a, ByteView sik, uint8_t n);

// A packet's AuthCode over `data` (the session header to the next-header
// byte), keyed with K1.
Bytes IntegrityCode(Integrity i, ByteView k1, ByteView data);

// AES-CBC-128 of a payload, padded as IPMI v2.0 says: the clear bytes,
// then pad bytes 1, 2, ... and a pad-length byte, to a multiple of 16;
// then the 16-byte IV in front of the cipher text. `key` is K2's first 16
// bytes.
util::Error EncryptPayload(ByteView key, ByteView clear, Bytes* out);
// The reverse: errors for a length that is no whole number of blocks after
// the IV, and for a pad that does not read 1, 2, ..., n, n.
util::Error DecryptPayload(ByteView key, ByteView in, Bytes* out);

// The same with a given IV, for the known-answer tests.
util::Error EncryptPayloadIV(ByteView key, ByteView iv, ByteView clear, Bytes* out);

// The integrity and AES contexts of one session, keyed once and kept for
// its many packets: setting a key up costs far more than the few blocks of
// a packet (an HMAC from scratch about 7 times, AES about 6 times as much as
// with a ready context). Each call checks that it is given the keys it was
// made for and keys itself anew otherwise. Not safe for concurrent use.
class KeyCache {
 public:
  KeyCache() = default;
  ~KeyCache();
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // IntegrityCode and EncryptPayload/DecryptPayload with ready contexts;
  // the same results.
  Bytes IntegrityCode(Integrity i, ByteView k1, ByteView data);
  util::Error Encrypt(ByteView key, ByteView clear, Bytes* out);
  util::Error Decrypt(ByteView key, ByteView in, Bytes* out);

  struct State;

 private:
  State* s_ = nullptr;
};

// Cryptographically strong random bytes.
util::Error RandomBytes(std::span<uint8_t> out);

// Compares two codes in constant time; false when the lengths differ.
bool Equal(ByteView a, ByteView b);

// Overwrites a secret before its memory is given back.
void Wipe(Bytes& b);

}  // namespace rmcp

#endif  // CORVANE_RMCP_CRYPTO_H_
