#include "rmcp/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

// The one-shot HMAC is deprecated in OpenSSL 3 but still there; the lazy
// stand-ins of the executable forward it.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace rmcp {
namespace {

const EVP_MD* Digest(Auth a) { return a == Auth::kHMACSHA256 ? EVP_sha256() : EVP_sha1(); }

void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Append(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }

void AppendName(Bytes& b, uint8_t role, std::string_view user) {
  b.push_back(role);
  b.push_back(static_cast<uint8_t>(user.size()));
  b.insert(b.end(), user.begin(), user.end());
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One AES-CBC-128 pass over whole blocks, without OpenSSL's own padding.
util::Error AES(bool encrypt, ByteView key, ByteView iv, ByteView in, Bytes* out) {
  if (key.size() < 16 || iv.size() != 16 || in.size() % 16 != 0)
    return util::Error::New("AES-CBC-128: bad key, IV or length");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return util::Error::New(util::Code::kResourceExhausted, "AES-CBC-128: out of memory");
  out->assign(in.size() + 16, 0);
  int n = 0, m = 0;
  bool ok =
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(),
                        encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_CipherUpdate(ctx.get(), out->data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx.get(), out->data() + n, &m) == 1;
  if (!ok) return util::Error::New("AES-CBC-128 failed in libcrypto");
  out->resize(static_cast<size_t>(n + m));
  return {};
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

size_t HashLen(Auth a) { return a == Auth::kHMACSHA256 ? 32 : 20; }
size_t ICVLen(Auth a) { return a == Auth::kHMACSHA256 ? 16 : 12; }
size_t AuthCodeLen(Integrity i) { return i == Integrity::kHMACSHA256_128 ? 16 : 12; }

Bytes HMAC(Auth a, ByteView key, ByteView data) {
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
  if (code.size() > ICVLen(a)) code.resize(ICVLen(a));
  return code;
}

Bytes DeriveKey(Auth a, ByteView sik, uint8_t n) {
  // 20 bytes for SHA-256 too: the constants are fixed at 20 bytes, and
  // ipmitool -C 17 agrees.
  Bytes constant(20, n);
  return HMAC(a, sik, constant);
}

Bytes IntegrityCode(Integrity i, ByteView k1, ByteView data) {
  Auth a = i == Integrity::kHMACSHA256_128 ? Auth::kHMACSHA256 : Auth::kHMACSHA1;
  Bytes code = HMAC(a, k1, data);
  if (code.size() > AuthCodeLen(i)) code.resize(AuthCodeLen(i));
  return code;
}

util::Error EncryptPayloadIV(ByteView key, ByteView iv, ByteView clear, Bytes* out) {
  Bytes padded(clear.begin(), clear.end());
  // At least the pad-length byte; the pad bytes count 1, 2, ...
  size_t pad = (16 - (clear.size() + 1) % 16) % 16;
  for (size_t i = 1; i <= pad; ++i) padded.push_back(static_cast<uint8_t>(i));
  padded.push_back(static_cast<uint8_t>(pad));
  Bytes cipher;
  if (util::Error err = AES(true, key, iv, padded, &cipher)) return err;
  out->assign(iv.begin(), iv.end());
  Append(*out, cipher);
  return {};
}

util::Error EncryptPayload(ByteView key, ByteView clear, Bytes* out) {
  std::array<uint8_t, 16> iv;
  if (util::Error err = RandomBytes(iv)) return err;
  return EncryptPayloadIV(key, iv, clear, out);
}

util::Error DecryptPayload(ByteView key, ByteView in, Bytes* out) {
  if (in.size() < 32 || in.size() % 16 != 0)
    return util::Error::New("encrypted payload of " + std::to_string(in.size()) +
                            " bytes is no IV and whole blocks");
  Bytes clear;
  if (util::Error err = AES(false, key, in.first(16), in.subspan(16), &clear)) return err;
  size_t pad = clear.back();
  if (pad > 15 || pad + 1 > clear.size()) return util::Error::New("bad confidentiality pad");
  size_t start = clear.size() - 1 - pad;
  for (size_t i = 0; i < pad; ++i)
    if (clear[start + i] != i + 1) return util::Error::New("bad confidentiality pad");
  clear.resize(start);
  *out = std::move(clear);
  return {};
}

util::Error RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return util::Error::New("no random bytes from libcrypto");
  return {};
}

bool Equal(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

void Wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

}  // namespace rmcp
