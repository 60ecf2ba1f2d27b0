// Tests only: certificates made on the spot with OpenSSL, and a blocking
// TLS client over the tests' loopback connection. Header-only, shared by
// the tests of the HTTP layer and of the web configuration, which link
// OpenSSL.
#ifndef CORVANE_TESTING_TLS_H_
#define CORVANE_TESTING_TLS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/loopback.h"

namespace http::testing {

// A certificate and its key, both as PEM texts.
struct Identity {
  std::string cert;
  std::string key;
};

inline std::string PemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

inline std::string PemOf(EVP_PKEY* key, const char* passphrase = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (passphrase != nullptr) {
    PEM_write_bio_PrivateKey(bio, key, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                             const_cast<char*>(passphrase));
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

inline X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return c;
}

inline EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

inline void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn` with P-256 key, valid for a day, signed by
// `issuer` (self-signed, and a CA, when issuer is null). `sans` in
// OpenSSL's form: "DNS:localhost,IP:127.0.0.1".
inline Identity MakeIdentity(const std::string& cn, const Identity* issuer = nullptr,
                             const std::string& sans = "DNS:localhost,IP:127.0.0.1") {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuer_cert = issuer ? ReadCert(issuer->cert) : nullptr;
  EVP_PKEY* issuer_key = issuer ? ReadKey(issuer->key) : nullptr;
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer_cert) : name);
  X509* signer = issuer ? issuer_cert : cert;
  if (issuer == nullptr) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth,clientAuth");
    if (!sans.empty()) AddExt(cert, signer, NID_subject_alt_name, sans);
  }
  X509_sign(cert, issuer ? issuer_key : key, EVP_sha256());
  Identity id{PemOf(cert), PemOf(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  if (issuer_cert) X509_free(issuer_cert);
  if (issuer_key) EVP_PKEY_free(issuer_key);
  return id;
}

// A server context for `id`, with OpenSSL's defaults otherwise.
inline std::shared_ptr<ssl_ctx_st> ServerContext(const Identity& id) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  X509* cert = ReadCert(id.cert);
  EVP_PKEY* key = ReadKey(id.key);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return std::shared_ptr<ssl_ctx_st>(ctx, SSL_CTX_free);
}

struct ClientOptions {
  const Identity* ca = nullptr;      // verify the server against it; none: no check
  const Identity* client = nullptr;  // present this certificate
  int min_version = 0;
  int max_version = 0;
  int security_level = -1;  // 0 lets TLS 1.0 and 1.1 through
};

// A blocking TLS client on 127.0.0.1:port. Reads give up after a few
// seconds, so that a fault fails the test instead of hanging it.
class TLSClient {
 public:
  TLSClient(int port, const ClientOptions& o) {
    signal(SIGPIPE, SIG_IGN);  // OpenSSL writes to the socket with write(2)
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (o.security_level >= 0) SSL_CTX_set_security_level(ctx_, o.security_level);
    if (o.min_version) SSL_CTX_set_min_proto_version(ctx_, o.min_version);
    if (o.max_version) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    if (o.ca) {
      X509* ca = ReadCert(o.ca->cert);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
      X509_free(ca);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    if (o.client) {
      X509* cert = ReadCert(o.client->cert);
      EVP_PKEY* key = ReadKey(o.client->key);
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, key);
      X509_free(cert);
      EVP_PKEY_free(key);
    }
    fd_ = testutil::ConnectLoopback(port, 5);
    if (fd_ < 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) {
      // TLS 1.3 tells a refused client certificate only after the
      // handshake: a first read shows it.
      ok_ = true;
      return;
    }
    unsigned long e = ERR_get_error();
    error_ =
        e ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "?" : "connection closed";
    ERR_clear_error();
  }
  ~TLSClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  int version() const { return ssl_ ? SSL_version(ssl_) : 0; }
  // The subject's common name of the certificate the server showed.
  std::string PeerCN() const {
    X509* peer = ssl_ ? SSL_get1_peer_certificate(ssl_) : nullptr;
    if (!peer) return "";
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
    X509_free(peer);
    return buf;
  }

  bool Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n) != 1) return false;
      done += n;
    }
    return true;
  }

  // One answer: status line, headers and a Content-Length body (or all up
  // to the end when there is none). Empty when the connection failed.
  std::string Read() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::exchange(buf_, std::string());
    }
    std::string head = buf_.substr(0, end + 4);
    size_t length = std::string::npos;
    size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    if (length == std::string::npos) {
      while (Fill()) {
      }
      return std::exchange(buf_, std::string());
    }
    while (buf_.size() < end + 4 + length && Fill()) {
    }
    std::string reply = buf_.substr(0, end + 4 + length);
    buf_.erase(0, reply.size());
    return reply;
  }

  // Whatever the next read brings.
  std::string ReadSome() {
    Fill();
    return std::exchange(buf_, std::string());
  }

  // Closes with a reset, as a client that vanishes does.
  void Abort() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }

  // The end of the stream came (a close_notify or a plain close).
  bool AtEOF() { return buf_.empty() && !Fill(); }

 private:
  bool Fill() {
    char chunk[65536];
    size_t n = 0;
    if (SSL_read_ex(ssl_, chunk, sizeof chunk, &n) != 1) {
      ERR_clear_error();
      return false;
    }
    buf_.append(chunk, n);
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  std::string error_;
  std::string buf_;
};

}  // namespace http::testing

#endif  // CORVANE_TESTING_TLS_H_
