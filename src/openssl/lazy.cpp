// Stand-ins for the OpenSSL and libcrypt functions the program calls, for
// the corvane executable only (see openssl.h). Each forwards to the real
// function, which Load looks up once. The definitions are checked against
// the libraries' own declarations by the compiler, so a stand-in cannot
// drift from the real signature.
//
// The executable does not export these names (it is not linked with
// --export-dynamic, and no library it links refers to them), so the
// libraries' calls among themselves never come back here.
#include <crypt.h>
#include <dlfcn.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "openssl/openssl.h"

// SHA256 and HMAC are deprecated in OpenSSL 3 but still there.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace openssl {
namespace {

// The Debian runtime packages' sonames: libssl3, libcrypt1.
constexpr const char* kLibraries[] = {"libcrypto.so.3", "libssl.so.3", "libcrypt.so.1"};

// Holds the state of one process-wide load attempt. An empty `error` means all three libraries
// opened.
struct Handles {
  // The slots are in kLibraries order, which matches the library index given to Resolve. Slots
  // after a failed library stay null.
  void* lib[3] = {};
  // Holds the message of the first library that failed to open. When it is set, Load returns it on
  // every call.
  std::string error;
};

Handles& Loaded() {
  static Handles* h = [] {
    auto* out = new Handles();
    // Libraries are opened in order, and the attempt stops at the first failure. If libssl fails,
    // for example, libcrypt is never tried.
    for (int i = 0; i < 3; ++i) {
      // RTLD_NOW makes unresolved dependencies fail here rather than at some later call.
      // RTLD_LOCAL keeps the libraries' symbols out of the global namespace.
      out->lib[i] = ::dlopen(kLibraries[i], RTLD_NOW | RTLD_LOCAL);
      if (!out->lib[i]) {
        const char* why = ::dlerror();
        // dlerror can return null. The library's soname then stands in so that the message still
        // names what failed.
        out->error = "cannot load OpenSSL: " + std::string(why ? why : kLibraries[i]);
        break;
      }
    }
    return out;
  }();
  return *h;
}

// The real function `name` of library `lib` (0 libcrypto, 1 libssl, 2
// libcrypt). A stand-in called before a successful Load is a fault of the
// program: it ends the process with a message rather than crash.
void* Resolve(int lib, const char* name) {
  // Once loading has failed, dlsym is not attempted, because the handles may be null.
  Handles& h = Loaded();
  void* f = h.error.empty() ? ::dlsym(h.lib[lib], name) : nullptr;
  // The process aborts rather than returning null, because each forwarder would otherwise call
  // through a null pointer on its first use.
  if (!f) {
    std::fprintf(stderr, "corvane: %s: %s\n", name,
                 h.error.empty() ? "not found in its library" : h.error.c_str());
    std::abort();
  }
  return f;
}

}  // namespace

util::Error Load() {
  Handles& h = Loaded();
  if (!h.error.empty()) return util::Error::New(h.error);
  return {};
}

}  // namespace openssl

// Defines an extern "C" function with the library function's exact name and parameters, so any
// mismatch with the included declaration fails to compile. `real` is resolved on the first call
// and kept in a thread-safe function-local static. `return real args;` also works for void
// functions. The extra arguments, such as noexcept for crypt_r, are appended to the signature.
#define CORVANE_FORWARD(lib, ret, name, params, args, ...)                               \
  extern "C" ret name params __VA_ARGS__ {                                               \
    static auto* real = reinterpret_cast<decltype(&name)>(openssl::Resolve(lib, #name)); \
    return real args;                                                                    \
  }
// Index 0 selects libcrypto in Resolve.
#define CRYPTO(ret, name, params, args) CORVANE_FORWARD(0, ret, name, params, args)
// Index 1 selects libssl. crypt_r passes index 2, for libcrypt, to CORVANE_FORWARD directly.
#define SSL_(ret, name, params, args) CORVANE_FORWARD(1, ret, name, params, args)

// Each line defines one forwarder. The parameter list must repeat the header's declaration, and
// `args` must name those same parameters in the same order.
CRYPTO(const unsigned char*, ASN1_STRING_get0_data, (const ASN1_STRING* x), (x))
CRYPTO(int, ASN1_STRING_length, (const ASN1_STRING* x), (x))
CRYPTO(void, BIO_clear_flags, (BIO * b, int flags), (b, flags))
CRYPTO(int, BIO_free, (BIO * a), (a))
CRYPTO(void*, BIO_get_data, (BIO * a), (a))
CRYPTO(int, BIO_get_new_index, (void), ())
CRYPTO(BIO_METHOD*, BIO_meth_new, (int type, const char* name), (type, name))
CRYPTO(int, BIO_meth_set_create, (BIO_METHOD * m, int (*create)(BIO*)), (m, create))
CRYPTO(int, BIO_meth_set_ctrl, (BIO_METHOD * m, long (*ctrl)(BIO*, int, long, void*)), (m, ctrl))
CRYPTO(int, BIO_meth_set_read_ex, (BIO_METHOD * m, int (*read)(BIO*, char*, size_t, size_t*)),
       (m, read))
CRYPTO(int, BIO_meth_set_write_ex,
       (BIO_METHOD * m, int (*write)(BIO*, const char*, size_t, size_t*)), (m, write))
CRYPTO(BIO*, BIO_new, (const BIO_METHOD* type), (type))
CRYPTO(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
CRYPTO(void, BIO_set_data, (BIO * a, void* ptr), (a, ptr))
CRYPTO(void, BIO_set_flags, (BIO * b, int flags), (b, flags))
CRYPTO(void, BIO_set_init, (BIO * a, int init), (a, init))
CRYPTO(int, CRYPTO_get_ex_new_index,
       (int class_index, long argl, void* argp, CRYPTO_EX_new* new_func, CRYPTO_EX_dup* dup_func,
        CRYPTO_EX_free* free_func),
       (class_index, argl, argp, new_func, dup_func, free_func))
CRYPTO(int, CRYPTO_memcmp, (const void* a, const void* b, size_t len), (a, b, len))
CRYPTO(void, ERR_clear_error, (void), ())
CRYPTO(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))
CRYPTO(unsigned long, ERR_get_error, (void), ())
CRYPTO(unsigned long, ERR_peek_last_error, (void), ())
CRYPTO(const char*, ERR_reason_error_string, (unsigned long e), (e))
CRYPTO(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
CRYPTO(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
CRYPTO(int, EVP_CIPHER_CTX_set_padding, (EVP_CIPHER_CTX * c, int pad), (c, pad))
CRYPTO(int, EVP_CipherFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* outm, int* outl),
       (ctx, outm, outl))
CRYPTO(int, EVP_CipherInit_ex,
       (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
        const unsigned char* iv, int enc),
       (ctx, cipher, impl, key, iv, enc))
CRYPTO(int, EVP_CipherUpdate,
       (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
       (ctx, out, outl, in, inl))
CRYPTO(void, EVP_MAC_CTX_free, (EVP_MAC_CTX * ctx), (ctx))
CRYPTO(EVP_MAC_CTX*, EVP_MAC_CTX_new, (EVP_MAC * mac), (mac))
CRYPTO(EVP_MAC*, EVP_MAC_fetch,
       (OSSL_LIB_CTX * libctx, const char* algorithm, const char* properties),
       (libctx, algorithm, properties))
CRYPTO(int, EVP_MAC_final, (EVP_MAC_CTX * ctx, unsigned char* out, size_t* outl, size_t outsize),
       (ctx, out, outl, outsize))
CRYPTO(int, EVP_MAC_init,
       (EVP_MAC_CTX * ctx, const unsigned char* key, size_t keylen, const OSSL_PARAM params[]),
       (ctx, key, keylen, params))
CRYPTO(int, EVP_MAC_update, (EVP_MAC_CTX * ctx, const unsigned char* data, size_t datalen),
       (ctx, data, datalen))
CRYPTO(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
CRYPTO(const EVP_CIPHER*, EVP_aes_128_cbc, (void), ())
CRYPTO(const EVP_MD*, EVP_sha1, (void), ())
CRYPTO(const EVP_MD*, EVP_sha256, (void), ())
CRYPTO(void, GENERAL_NAMES_free, (GENERAL_NAMES * a), (a))
CRYPTO(unsigned char*, HMAC,
       (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data,
        size_t data_len, unsigned char* md, unsigned int* md_len),
       (evp_md, key, key_len, data, data_len, md, md_len))
CRYPTO(void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len))
CRYPTO(OPENSSL_STACK*, OPENSSL_sk_new_null, (void), ())
CRYPTO(int, OPENSSL_sk_num, (const OPENSSL_STACK* st), (st))
CRYPTO(int, OPENSSL_sk_push, (OPENSSL_STACK * st, const void* data), (st, data))
CRYPTO(void*, OPENSSL_sk_value, (const OPENSSL_STACK* st, int i), (st, i))
CRYPTO(OSSL_PARAM, OSSL_PARAM_construct_end, (void), ())
CRYPTO(OSSL_PARAM, OSSL_PARAM_construct_utf8_string, (const char* key, char* buf, size_t bsize),
       (key, buf, bsize))
CRYPTO(EVP_PKEY*, PEM_read_bio_PrivateKey, (BIO * out, EVP_PKEY** x, pem_password_cb* cb, void* u),
       (out, x, cb, u))
CRYPTO(X509*, PEM_read_bio_X509, (BIO * out, X509** x, pem_password_cb* cb, void* u),
       (out, x, cb, u))
CRYPTO(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
CRYPTO(unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md))
CRYPTO(X509_NAME*, X509_NAME_dup, (const X509_NAME* a), (a))
CRYPTO(void, X509_NAME_free, (X509_NAME * a), (a))
CRYPTO(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))
CRYPTO(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))
CRYPTO(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))
CRYPTO(void, X509_STORE_CTX_set_error, (X509_STORE_CTX * ctx, int s), (ctx, s))
CRYPTO(int, X509_STORE_add_cert, (X509_STORE * ctx, X509* x), (ctx, x))
CRYPTO(void, X509_free, (X509 * a), (a))
CRYPTO(void*, X509_get_ext_d2i, (const X509* x, int nid, int* crit, int* idx), (x, nid, crit, idx))
CRYPTO(X509_NAME*, X509_get_subject_name, (const X509* a), (a))

SSL_(int, SSL_CTX_check_private_key, (const SSL_CTX* ctx), (ctx))
SSL_(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
SSL_(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
SSL_(X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx), (ctx))
SSL_(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ssl, int idx), (ssl, idx))
SSL_(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
SSL_(int, SSL_CTX_set_cipher_list, (SSL_CTX * ctx, const char* str), (ctx, str))
SSL_(void, SSL_CTX_set_client_CA_list, (SSL_CTX * s, STACK_OF(X509_NAME) * name_list),
     (s, name_list))
SSL_(void, SSL_CTX_set_default_passwd_cb, (SSL_CTX * ctx, pem_password_cb* cb), (ctx, cb))
SSL_(int, SSL_CTX_set_ex_data, (SSL_CTX * ssl, int idx, void* data), (ssl, idx, data))
SSL_(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))
SSL_(void, SSL_CTX_set_security_level, (SSL_CTX * ctx, int level), (ctx, level))
SSL_(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback),
     (ctx, mode, callback))
SSL_(int, SSL_CTX_use_PrivateKey, (SSL_CTX * ctx, EVP_PKEY* pkey), (ctx, pkey))
SSL_(int, SSL_CTX_use_certificate, (SSL_CTX * ctx, X509* x), (ctx, x))
SSL_(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
SSL_(int, SSL_do_handshake, (SSL * s), (s))
SSL_(void, SSL_free, (SSL * ssl), (ssl))
SSL_(SSL_CTX*, SSL_get_SSL_CTX, (const SSL* ssl), (ssl))
SSL_(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))
SSL_(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
SSL_(int, SSL_has_pending, (const SSL* s), (s))
SSL_(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
SSL_(int, SSL_read_ex, (SSL * ssl, void* buf, size_t num, size_t* readbytes),
     (ssl, buf, num, readbytes))
SSL_(void, SSL_set_accept_state, (SSL * s), (s))
SSL_(void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
SSL_(int, SSL_shutdown, (SSL * s), (s))
SSL_(int, SSL_write_ex, (SSL * s, const void* buf, size_t num, size_t* written),
     (s, buf, num, written))
SSL_(const SSL_METHOD*, TLS_server_method, (void), ())

CORVANE_FORWARD(2, char*, crypt_r, (const char* phrase, const char* setting, crypt_data* data),
                (phrase, setting, data), noexcept)
