/*
 * Implements the RMCP+ key-exchange codes, key derivation, packet integrity codes and AES-CBC-128
 * payload sealing on libcrypto. The free functions build each HMAC input by appending
 * little-endian session IDs, random numbers, the GUID and a role-length-name block, then hash it
 * from scratch. KeyCache does the same integrity and AES work with contexts kept keyed between
 * calls, keys them anew when the key or algorithm changes, and falls back to the free function
 * when its HMAC context cannot be set up. A sealed payload is a 16-byte IV followed by whole
 * cipher blocks of the padded clear bytes.
 */
#include "rmcp/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <memory>

// The one-shot HMAC is deprecated in OpenSSL 3 but still there; the lazy
// stand-ins of the executable forward it.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace rmcp {
namespace {

// Only kHMACSHA256 selects SHA-256; every other value hashes with SHA-1.
const EVP_MD* Digest(Auth a) { return a == Auth::kHMACSHA256 ? EVP_sha256() : EVP_sha1(); }

// Least significant byte first: 0x11223344 is appended as 44 33 22 11.
void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Append(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }

// The name length is written as a single byte ahead of the name bytes.
void AppendName(Bytes& b, uint8_t role, std::string_view user) {
  b.push_back(role);
  b.push_back(static_cast<uint8_t>(user.size()));
  b.insert(b.end(), user.begin(), user.end());
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Keys `ctx` for AES-CBC-128 in one direction, without OpenSSL's own pad.
bool KeyAES(EVP_CIPHER_CTX* ctx, ByteView key, bool encrypt) {
  return EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) ==
             1 &&
         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

// One AES-CBC-128 pass over whole blocks with a keyed context.
util::Error RunAES(EVP_CIPHER_CTX* ctx, ByteView iv, ByteView in, Bytes* out) {
  // With OpenSSL's padding turned off, input that is not whole blocks would fail in the final
  // step, so the length is checked here first.
  if (iv.size() != 16 || in.size() % 16 != 0)
    return util::Error::New("AES-CBC-128: bad IV or length");
  // One block of spare room covers the most that update and final together may write. Without
  // padding n + m equals the input length, and the resize trims the spare block.
  out->assign(in.size() + 16, 0);
  int n = 0, m = 0;
  // A null cipher and key with enc -1 keep the context's key and direction and only load this IV,
  // so one keyed context serves many packets.
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), -1) == 1 &&
            EVP_CipherUpdate(ctx, out->data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out->data() + n, &m) == 1;
  if (!ok) return util::Error::New("AES-CBC-128 failed in libcrypto");
  out->resize(static_cast<size_t>(n + m));
  return {};
}

// Only the first 16 bytes of a longer key are used by AES-128. The context is freed on every
// return path by CipherCtx.
util::Error AES(bool encrypt, ByteView key, ByteView iv, ByteView in, Bytes* out) {
  if (key.size() < 16) return util::Error::New("AES-CBC-128: bad key");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return util::Error::New(util::Code::kResourceExhausted, "AES-CBC-128: out of memory");
  if (!KeyAES(ctx.get(), key, encrypt)) return util::Error::New("AES-CBC-128 failed in libcrypto");
  return RunAES(ctx.get(), iv, in, out);
}

// The pad of IPMI v2.0's AES-CBC-128 payloads: the clear bytes, then 1, 2, ..., n and n, to a
// multiple of 16.
Bytes Pad(ByteView clear) {
  Bytes padded(clear.begin(), clear.end());
  // Pad length example: 5 clear bytes give (16 - 6 % 16) % 16 = 10, so bytes 1 to 10 and then a 10
  // follow, 16 bytes in all; 15 clear bytes give 0 and only the length byte; 16 give 15, making
  // 32.
  size_t pad = (16 - (clear.size() + 1) % 16) % 16;
  for (size_t i = 1; i <= pad; ++i) padded.push_back(static_cast<uint8_t>(i));
  padded.push_back(static_cast<uint8_t>(pad));
  return padded;
}

// Callers pass at least one block, since CheckSealed requires 16 bytes after the IV, so back() has
// an element to read.
util::Error Unpad(Bytes* clear) {
  size_t pad = clear->back();
  // A pad length over 15 cannot come from Pad, and it must leave room for its own byte.
  if (pad > 15 || pad + 1 > clear->size()) return util::Error::New("bad confidentiality pad");
  size_t start = clear->size() - 1 - pad;
  for (size_t i = 0; i < pad; ++i)
    if ((*clear)[start + i] != i + 1) return util::Error::New("bad confidentiality pad");
  clear->resize(start);
  return {};
}

// 32 bytes is the smallest sealed payload: the IV plus one block.
util::Error CheckSealed(ByteView in) {
  if (in.size() < 32 || in.size() % 16 != 0)
    return util::Error::New("encrypted payload of " + std::to_string(in.size()) +
                            " bytes is no IV and whole blocks");
  return {};
}

EVP_MAC* HMACAlgorithm() {
  // Fetched once for the process and kept, like libcrypto's own tables.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

bool Same(const Bytes& a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::optional<CipherSuite> SupportedSuite(int id) {
  switch (id) {
    case 3:
      return CipherSuite{3, Auth::kHMACSHA1, Integrity::kHMACSHA1_96, Confidentiality::kAESCBC128};
    case 17:
      return CipherSuite{17, Auth::kHMACSHA256, Integrity::kHMACSHA256_128,
                         Confidentiality::kAESCBC128};
    default:
      return std::nullopt;
  }
}

// As in Digest, any algorithm other than SHA-256 gets the SHA-1 lengths.
size_t HashLen(Auth a) { return a == Auth::kHMACSHA256 ? 32 : 20; }
size_t ICVLen(Auth a) { return a == Auth::kHMACSHA256 ? 16 : 12; }
size_t AuthCodeLen(Integrity i) { return i == Integrity::kHMACSHA256_128 ? 16 : 12; }

Bytes HMAC(Auth a, ByteView key, ByteView data) {
  // EVP_MAX_MD_SIZE fits any digest; the buffer is cut to the length libcrypto reports.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (!::HMAC(Digest(a), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
              out.data(), &len))
    len = 0;  // an empty code never matches, so a failure cannot pass a check
  out.resize(len);
  return out;
}

Bytes RAKP2Code(Auth a, ByteView kuid, uint32_t consoleSID, uint32_t bmcSID, const Random& rm,
                const Random& rc, const GUID& guid, uint8_t role, std::string_view user) {
  Bytes in;
  // The session IDs go in little-endian ahead of both random numbers and the GUID; changing this
  // order yields a code the BMC will not match.
  PutLE32(in, consoleSID);
  PutLE32(in, bmcSID);
  Append(in, rm);
  Append(in, rc);
  Append(in, guid);
  AppendName(in, role, user);
  return HMAC(a, kuid, in);
}

Bytes RAKP3Code(Auth a, ByteView kuid, const Random& rc, uint32_t consoleSID, uint8_t role,
                std::string_view user) {
  Bytes in;
  Append(in, rc);
  PutLE32(in, consoleSID);
  AppendName(in, role, user);
  return HMAC(a, kuid, in);
}

Bytes SessionIntegrityKey(Auth a, ByteView kg, const Random& rm, const Random& rc, uint8_t role,
                          std::string_view user) {
  Bytes in;
  Append(in, rm);
  Append(in, rc);
  AppendName(in, role, user);
  return HMAC(a, kg, in);
}

Bytes RAKP4ICV(Auth a, ByteView sik, const Random& rm, uint32_t bmcSID, const GUID& guid) {
  Bytes in;
  Append(in, rm);
  PutLE32(in, bmcSID);
  Append(in, guid);
  Bytes code = HMAC(a, sik, in);
  // For SHA-1 the 20-byte HMAC is cut to 12 bytes, for SHA-256 the 32-byte HMAC to 16. A failed
  // HMAC stays empty.
  if (code.size() > ICVLen(a)) code.resize(ICVLen(a));
  return code;
}

Bytes DeriveKey(Auth a, ByteView sik, uint8_t n) {
  // 20 bytes for SHA-256 too: the constants are fixed at 20 bytes, and
  // ipmitool -C 17 agrees.
  Bytes constant(20, n);
  // The result is the full HMAC length, 20 or 32 bytes; callers take the AES key as its first 16
  // bytes.
  return HMAC(a, sik, constant);
}

Bytes IntegrityCode(Integrity i, ByteView k1, ByteView data) {
  // Only HMAC-SHA256-128 hashes with SHA-256; its 32-byte output is then cut to 16, and SHA-1's 20
  // bytes to 12.
  Auth a = i == Integrity::kHMACSHA256_128 ? Auth::kHMACSHA256 : Auth::kHMACSHA1;
  Bytes code = HMAC(a, k1, data);
  if (code.size() > AuthCodeLen(i)) code.resize(AuthCodeLen(i));
  return code;
}

util::Error EncryptPayloadIV(ByteView key, ByteView iv, ByteView clear, Bytes* out) {
  Bytes cipher;
  if (util::Error err = AES(true, key, iv, Pad(clear), &cipher)) return err;
  // The IV goes in front of the cipher text: 5 clear bytes yield 16 bytes of IV and 16 of cipher.
  out->assign(iv.begin(), iv.end());
  Append(*out, cipher);
  return {};
}

util::Error EncryptPayload(ByteView key, ByteView clear, Bytes* out) {
  // A fresh random IV for every payload, so equal clear payloads seal differently.
  std::array<uint8_t, 16> iv;
  if (util::Error err = RandomBytes(iv)) return err;
  return EncryptPayloadIV(key, iv, clear, out);
}

util::Error DecryptPayload(ByteView key, ByteView in, Bytes* out) {
  if (util::Error err = CheckSealed(in)) return err;
  Bytes clear;
  if (util::Error err = AES(false, key, in.first(16), in.subspan(16), &clear)) return err;
  if (util::Error err = Unpad(&clear)) return err;
  *out = std::move(clear);
  return {};
}

// Holds the key copies that contexts were set up with, so each call can tell whether its key still
// matches. aesKey is the key of both enc and dec.
struct KeyCache::State {
  Bytes macKey;
  Integrity macAlg = Integrity::kNone;
  MacCtx mac;
  Bytes aesKey;
  CipherCtx enc, dec;

  // Both key copies are overwritten before the memory is released.
  ~State() {
    Wipe(macKey);
    Wipe(aesKey);
  }
};

KeyCache::~KeyCache() { delete s_; }

Bytes KeyCache::IntegrityCode(Integrity i, ByteView k1, ByteView data) {
  // The state is created on first use, so an unused KeyCache holds no libcrypto contexts.
  if (!s_) s_ = new State();
  // The context is set up again when none exists, the integrity algorithm changes, or the K1 bytes
  // differ from the ones it was keyed with.
  if (!s_->mac || s_->macAlg != i || !Same(s_->macKey, k1)) {
    s_->mac.reset(HMACAlgorithm() ? EVP_MAC_CTX_new(HMACAlgorithm()) : nullptr);
    char digest[8];
    // The parameter takes a non-const string, so the digest name is copied into a local buffer;
    // "SHA256" plus its terminator fits in 8.
    std::snprintf(digest, sizeof digest, "%s", i == Integrity::kHMACSHA256_128 ? "SHA256" : "SHA1");
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // On failure the context is dropped, so the next call tries again, and this call returns the
    // one-shot result instead.
    if (!s_->mac || EVP_MAC_init(s_->mac.get(), k1.data(), k1.size(), params) != 1) {
      s_->mac.reset();
      return rmcp::IntegrityCode(i, k1, data);
    }
    // The algorithm and key are recorded only after a successful init, so a failure never leaves a
    // stale match.
    s_->macAlg = i;
    s_->macKey.assign(k1.begin(), k1.end());
  }
  Bytes out(EVP_MAX_MD_SIZE);
  size_t len = 0;
  // A null key starts over with the key already set.
  if (EVP_MAC_init(s_->mac.get(), nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(s_->mac.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(s_->mac.get(), out.data(), &len, out.size()) != 1)
    len = 0;  // an empty code never matches
  // A failure anywhere gives len 0 and so an empty code; otherwise the code is cut to 12 or 16
  // bytes as the integrity algorithm requires.
  out.resize(std::min(len, AuthCodeLen(i)));
  return out;
}

namespace {

// Keys the two AES contexts of `s` for `key`, unless they have it already.
bool KeyAESOnce(KeyCache::State* s, ByteView key);

}  // namespace

util::Error KeyCache::Encrypt(ByteView key, ByteView clear, Bytes* out) {
  if (key.size() < 16) return util::Error::New("AES-CBC-128: bad key");
  if (!s_) s_ = new State();
  // Only K2's first 16 bytes are compared and cached, matching the key length that AES-128 reads.
  if (!KeyAESOnce(s_, key.first(16))) return util::Error::New("AES-CBC-128 failed in libcrypto");
  std::array<uint8_t, 16> iv;
  if (util::Error err = RandomBytes(iv)) return err;
  Bytes cipher;
  if (util::Error err = RunAES(s_->enc.get(), iv, Pad(clear), &cipher)) return err;
  out->assign(iv.begin(), iv.end());
  Append(*out, cipher);
  return {};
}

util::Error KeyCache::Decrypt(ByteView key, ByteView in, Bytes* out) {
  // The payload shape is checked before any context work, so a malformed packet costs no keying.
  if (util::Error err = CheckSealed(in)) return err;
  if (key.size() < 16) return util::Error::New("AES-CBC-128: bad key");
  if (!s_) s_ = new State();
  if (!KeyAESOnce(s_, key.first(16))) return util::Error::New("AES-CBC-128 failed in libcrypto");
  Bytes clear;
  if (util::Error err = RunAES(s_->dec.get(), in.first(16), in.subspan(16), &clear)) return err;
  if (util::Error err = Unpad(&clear)) return err;
  *out = std::move(clear);
  return {};
}

namespace {

// Both contexts are set up together from one key, so enc being present with a matching aesKey
// means dec is ready too.
bool KeyAESOnce(KeyCache::State* s, ByteView key) {
  if (s->enc && Same(s->aesKey, key)) return true;
  s->enc.reset(EVP_CIPHER_CTX_new());
  s->dec.reset(EVP_CIPHER_CTX_new());
  // On any failure both contexts are cleared, so the next call starts over rather than using a
  // half-keyed pair. aesKey is updated only on success.
  if (!s->enc || !s->dec || !KeyAES(s->enc.get(), key, true) || !KeyAES(s->dec.get(), key, false)) {
    s->enc.reset();
    s->dec.reset();
    return false;
  }
  s->aesKey.assign(key.begin(), key.end());
  return true;
}

}  // namespace

util::Error RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return util::Error::New("no random bytes from libcrypto");
  return {};
}

bool Equal(ByteView a, ByteView b) {
  // Two empty codes compare equal without calling CRYPTO_memcmp; its time does not depend on where
  // the bytes first differ.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

void Wipe(Bytes& b) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler will not remove as a dead store;
  // clear then empties the vector.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

}  // namespace rmcp
