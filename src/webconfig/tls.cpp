/*
 * Builds an OpenSSL server context from the TLS settings and keeps it current. BuildContext loads
 * the certificate, key and optional client CA from files or inline PEM text, then applies the
 * version, cipher, curve and client-certificate settings. It attaches a ClientPolicy to the
 * context through an ex-data slot, so VerifyClient can read the verify flag and the allowed SAN
 * list during each handshake. TLSSource stats the configured files on each Current call and
 * rebuilds only when the stat results differ. When a rebuild fails, it keeps the last good
 * context.
 */
#include "webconfig/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstring>
#include <utility>

namespace webconfig {

namespace {

// What the verify callback needs to know of its context.
struct ClientPolicy {
  // When false, VerifyClient accepts any certificate the client presents, whatever its chain.
  bool verify = false;            // the chain must verify against the client CA
  // Empty means no SAN check.
  std::vector<std::string> sans;  // one of them must be in the leaf's SANs
};

int PolicyIndex() {
  // Allocated once, on first use, and the same index is used both to store and to fetch the
  // policy.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Takes the newest error in the queue and falls back to the full error text when there is no
// reason string. It clears the queue so the next failure does not report a stale error.
std::string OpenSSLReason() {
  unsigned long code = ERR_peek_last_error();
  std::string why = "unknown error";
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      why = reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      why = buf;
    }
  }
  ERR_clear_error();
  return why;
}

// A key file must never make OpenSSL ask for a passphrase on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct Pem {
  std::string text;
  std::string source;  // for messages: the file, or "the inline cert"
};

// A file path wins over inline text. With no path, key only labels messages: "cert" gives "the
// inline cert".
util::Error LoadPem(const std::string& file, const std::string& inline_text, const char* key,
                    Pem* out) {
  if (!file.empty()) {
    out->source = file;
    return ReadSmallFile(file, &out->text);
  }
  out->source = std::string("the inline ") + key;
  out->text = inline_text;
  return {};
}

// Every certificate of a PEM text, in order; none is an error.
util::Error ReadCertificates(const Pem& pem, std::vector<X509*>* out) {
  // The BIO reads the string in place, so pem must outlive it, which it does within this scope.
  BioPtr bio(BIO_new_mem_buf(pem.text.data(), static_cast<int>(pem.text.size())));
  if (!bio) return util::Error::New("out of memory reading " + pem.source);
  // Reads PEM blocks until one fails; running past the last block is itself reported as a failure.
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
    if (cert == nullptr) break;
    out->push_back(cert);
  }
  // The PEM "no start line" error is what reading past the last block leaves, so it counts as a
  // clean end. Any other error, such as a damaged block, discards every certificate already read.
  unsigned long last = ERR_peek_last_error();
  bool clean_end = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM &&
                                 ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
  if (!clean_end) {
    std::string why = OpenSSLReason();
    for (X509* c : *out) X509_free(c);
    out->clear();
    return util::Error::New(why);
  }
  ERR_clear_error();
  // Text with no certificate block at all, such as a key file or plain text, ends cleanly but is
  // still refused here.
  if (out->empty()) return util::Error::New("no certificate found");
  return {};
}

// The leaf's subject alternative names as Go prints them: DNS names,
// e-mail addresses, IP addresses and URIs.
std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> out;
  // Null when the certificate has no SAN extension; otherwise a stack this function must free.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    const ASN1_STRING* s = nullptr;
    if (n->type == GEN_DNS) s = n->d.dNSName;
    if (n->type == GEN_EMAIL) s = n->d.rfc822Name;
    if (n->type == GEN_URI) s = n->d.uniformResourceIdentifier;
    // Only DNS, e-mail and URI entries are text; all other types except IP addresses are skipped.
    if (s != nullptr) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = n->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(ip);
      const unsigned char* data = ASN1_STRING_get0_data(ip);
      if (len == 4 && inet_ntop(AF_INET, data, text, sizeof text) != nullptr) out.push_back(text);
      if (len == 16 && inet_ntop(AF_INET6, data, text, sizeof text) != nullptr) out.push_back(text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// OpenSSL calls this for each certificate of the client's chain, and returning 0 ends the
// handshake.
int VerifyClient(int preverify_ok, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  auto* policy =
      static_cast<const ClientPolicy*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), PolicyIndex()));
  if (policy == nullptr) return 0;
  // For the modes that do not verify, chain errors are ignored, so an unknown issuer still passes.
  if (!policy->verify) preverify_ok = 1;  // asked for, taken as it is
  if (!preverify_ok) return 0;
  // The SAN check applies only to the leaf at depth 0; certificates above it pass once the chain
  // is accepted. For example, with sans {"client.example"}, a leaf with DNS:client.example passes
  // and one with only DNS:intruder.example fails.
  if (X509_STORE_CTX_get_error_depth(store) != 0 || policy->sans.empty()) return 1;
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  for (const auto& san : SubjectAltNames(leaf)) {
    for (const auto& allowed : policy->sans) {
      if (san == allowed) return 1;
    }
  }
  // Records a verification error for the refusal.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

util::Error BuildContext(const TLSServerConfig& cfg, std::shared_ptr<ssl_ctx_st>* out) {
  // Clears errors left from earlier calls, so OpenSSLReason reports only this build's faults.
  ERR_clear_error();
  Pem cert_pem, key_pem, ca_pem;
  if (util::Error err = LoadPem(cfg.CertFile, cfg.Cert, "cert", &cert_pem))
    return err.Wrap("cannot read the certificate: ");
  if (util::Error err = LoadPem(cfg.KeyFile, cfg.Key, "key", &key_pem))
    return err.Wrap("cannot read the private key: ");
  // The client CA is loaded only when a file or inline text is given.
  bool have_ca = !cfg.ClientCAFile.empty() || !cfg.ClientCA.empty();
  if (have_ca) {
    if (util::Error err = LoadPem(cfg.ClientCAFile, cfg.ClientCA, "client_ca", &ca_pem))
      return err.Wrap("cannot read the client CA: ");
  }

  // The deleter captures the policy, so the raw pointer stored in ex data stays valid as long as
  // the context does.
  auto policy = std::make_shared<ClientPolicy>();
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return util::Error::New("cannot make a TLS context: " + OpenSSLReason());
  // The policy lives as long as the context: connections hold the context.
  std::shared_ptr<SSL_CTX> ctx(raw, [policy](SSL_CTX* c) { SSL_CTX_free(c); });
  SSL_CTX_set_ex_data(raw, PolicyIndex(), policy.get());
  SSL_CTX_set_default_passwd_cb(raw, NoPassphrase);

  // Zero means the default range TLS 1.2 to 1.3. For example, MaxVersion TLS1_2_VERSION with
  // MinVersion 0 allows only TLS 1.2.
  int min = cfg.MinVersion != 0 ? cfg.MinVersion : TLS1_2_VERSION;
  int max = cfg.MaxVersion != 0 ? cfg.MaxVersion : TLS1_3_VERSION;
  // OpenSSL 3 refuses TLS 1.0 and 1.1 at every security level above 0; a
  // file that asks for them gets them.
  if (min < TLS1_2_VERSION) SSL_CTX_set_security_level(raw, 0);
  if (SSL_CTX_set_min_proto_version(raw, min) != 1 ||
      SSL_CTX_set_max_proto_version(raw, max) != 1) {
    return util::Error::New("cannot set the TLS versions: " + OpenSSLReason());
  }
  // No renegotiation (a client could make the server redo the costly part
  // of the handshake at will), and no server-side session cache: tickets
  // resume sessions without one.
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
  if (cfg.PreferServerCipherSuites) SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  if (!cfg.CipherSuites.empty()) {
    std::string list;
    // Joins the names with colons: {"A","B"} gives "A:B".
    for (const auto& c : cfg.CipherSuites) list += (list.empty() ? "" : ":") + c;
    if (SSL_CTX_set_cipher_list(raw, list.c_str()) != 1) {
      return util::Error::New("none of the cipher_suites is available: " + OpenSSLReason());
    }
  }
  if (!cfg.CurvePreferences.empty()) {
    std::string list;
    for (const auto& c : cfg.CurvePreferences) list += (list.empty() ? "" : ":") + c;
    if (SSL_CTX_set1_groups_list(raw, list.c_str()) != 1) {
      return util::Error::New("cannot use the curve_preferences: " + OpenSSLReason());
    }
  }

  std::vector<X509*> chain;
  // On error, chain is empty. On success it holds at least one certificate, so chain[0] exists.
  if (util::Error err = ReadCertificates(cert_pem, &chain))
    return err.Wrap("cannot read the certificate in " + cert_pem.source + ": ");
  // chain[0] is the leaf. The use and add1 calls take their own references, so each certificate is
  // freed here, even after a failure.
  bool used = SSL_CTX_use_certificate(raw, chain[0]) == 1;
  X509_free(chain[0]);
  for (size_t i = 1; i < chain.size(); i++) {
    // Any failure makes used false, but the loop still runs on, so every remaining certificate is
    // freed.
    used = SSL_CTX_add1_chain_cert(raw, chain[i]) == 1 && used;
    X509_free(chain[i]);
  }
  if (!used) {
    return util::Error::New("cannot use the certificate in " + cert_pem.source + ": " +
                            OpenSSLReason());
  }

  {
    BioPtr bio(BIO_new_mem_buf(key_pem.text.data(), static_cast<int>(key_pem.text.size())));
    // With NoPassphrase, an encrypted key fails here instead of prompting.
    EVP_PKEY* key =
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
    if (key == nullptr) {
      return util::Error::New("cannot read the private key in " + key_pem.source + ": " +
                              OpenSSLReason());
    }
    bool ok = SSL_CTX_use_PrivateKey(raw, key) == 1;
    EVP_PKEY_free(key);
    // The error queue is cleared, so the message names only the two sources and carries no OpenSSL
    // text.
    if (!ok || SSL_CTX_check_private_key(raw) != 1) {
      ERR_clear_error();
      return util::Error::New("the private key in " + key_pem.source +
                              " does not match the certificate in " + cert_pem.source);
    }
  }

  // SSL_VERIFY_FAIL_IF_NO_PEER_CERT refuses a client that sends no certificate, and the policy's
  // verify flag decides whether the chain must check out.
  int mode = SSL_VERIFY_NONE;
  switch (cfg.ClientAuthType) {
    case ClientAuth::kNoClientCert:
      break;
    case ClientAuth::kRequestClientCert:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::kRequireAnyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      policy->verify = true;
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      policy->verify = true;
      break;
  }
  // Set in every mode, but it only takes effect when VerifyClient is installed below.
  policy->sans = cfg.ClientAllowedSans;
  if (have_ca) {
    std::vector<X509*> cas;
    if (util::Error err = ReadCertificates(ca_pem, &cas))
      return err.Wrap("cannot read the client CA in " + ca_pem.source + ": ");
    // Chain verification looks up client issuers in this store.
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    bool ok = names != nullptr;
    for (X509* ca : cas) {
      ok = ok && X509_STORE_add_cert(store, ca) == 1;
      // The names go to clients, so that they pick a certificate this CA made.
      X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca));
      // On a successful push the stack owns the name; otherwise it is freed here.
      if (name != nullptr && (names == nullptr || sk_X509_NAME_push(names, name) == 0)) {
        X509_NAME_free(name);
      }
      // The store keeps its own reference, so the local one is freed.
      X509_free(ca);
    }
    // The context takes ownership of the name list.
    if (names != nullptr) SSL_CTX_set_client_CA_list(raw, names);
    if (!ok) {
      return util::Error::New("cannot use the client CA in " + ca_pem.source + ": " +
                              OpenSSLReason());
    }
  }
  // The callback is installed only when a client certificate is asked for.
  if (mode != SSL_VERIFY_NONE) SSL_CTX_set_verify(raw, mode, VerifyClient);
  ERR_clear_error();
  *out = std::move(ctx);
  return {};
}

bool TLSSource::FileState::operator==(const FileState& o) const {
  // Any difference, including a file appearing or vanishing, counts as a change.
  return path == o.path && exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
         ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

TLSSource::FileState TLSSource::Stat(const std::string& path) {
  FileState s;
  s.path = path;
  struct stat st;
  // A missing file keeps exists false and zero fields, so it compares equal to itself while it
  // stays missing.
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

std::vector<TLSSource::FileState> TLSSource::StatAll() const {
  std::vector<FileState> all;
  // The order is fixed, and empty paths for inline texts are skipped. A fully inline configuration
  // yields an empty list and is never rebuilt.
  for (const std::string* p : {&cfg_.CertFile, &cfg_.KeyFile, &cfg_.ClientCAFile}) {
    if (!p->empty()) all.push_back(Stat(*p));
  }
  return all;
}

util::Error TLSSource::New(const TLSServerConfig& cfg, Report report,
                           std::shared_ptr<TLSSource>* out) {
  // The constructor is private, so plain new is used rather than make_shared.
  std::shared_ptr<TLSSource> s(new TLSSource(cfg, std::move(report)));
  // The files are stat-ed before the build. A file changed during the build then differs at the
  // next Current call and triggers a rebuild.
  s->seen_ = s->StatAll();
  if (util::Error err = BuildContext(s->cfg_, &s->current_)) return err;
  *out = std::move(s);
  return {};
}

std::shared_ptr<ssl_ctx_st> TLSSource::Current() {
  // The lock is held across the rebuild, so concurrent callers wait and only one of them builds.
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FileState> now = StatAll();
  if (now == seen_) return current_;
  // seen_ is updated even when the build fails, so a bad pair is not rebuilt again until a file
  // changes.
  seen_ = std::move(now);
  std::shared_ptr<ssl_ctx_st> fresh;
  util::Error err = BuildContext(cfg_, &fresh);
  if (!err) current_ = std::move(fresh);
  // Called under the lock, with an empty error on success.
  if (report_) report_(err);
  return current_;
}

}  // namespace webconfig
