#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

namespace swarm {

namespace {

// Fetched once: OpenSSL 3 looks an algorithm up in its provider tables on
// every use of EVP_sha1() and the like, a large part of each small HMAC.
const EVP_MD* Md(Hash h) {
  static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = h == Hash::kSha1 ? sha1 : sha256;
  if (!md) std::abort();
  return md;
}

const EVP_CIPHER* Aes128Cbc() {
  static EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  if (!aes) std::abort();
  return aes;
}

}  // namespace

Bytes Hmac(Hash h, ByteView key, ByteView data) {
  const EVP_MD* md = Md(h);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // A null key pointer with length 0 is what OpenSSL wants for an empty key.
  static const uint8_t kEmpty = 0;
  if (!HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(),
            data.size(), out.data(), &len))
    std::abort();  // only on allocation failure inside OpenSSL
  out.resize(len);
  return out;
}

namespace {

std::optional<Bytes> AesCbc(bool encrypt, ByteView key16, ByteView iv16, ByteView data) {
  if (key16.size() < 16 || iv16.size() != 16 || data.size() % 16 != 0) return std::nullopt;
  // One context, reset for each use: the swarm answers from one thread.
  static std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                             EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CIPHER_CTX_reset(ctx.get()) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), Aes128Cbc(), key16.data(), iv16.data(), encrypt ? 1 : 0,
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return std::nullopt;
  Bytes out(data.size() + 16);
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    return std::nullopt;
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

std::optional<Bytes> AesCbcEncrypt(ByteView key16, ByteView iv16, ByteView data) {
  return AesCbc(true, key16, iv16, data);
}

std::optional<Bytes> AesCbcDecrypt(ByteView key16, ByteView iv16, ByteView data) {
  return AesCbc(false, key16, iv16, data);
}

void RandomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
}

bool SameCode(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace swarm
