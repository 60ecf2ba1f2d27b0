// The web configuration file that Prometheus exporters share
// (--web.config.file): TLS for the listener, HTTP response headers, basic
// authentication users and a request rate limit, in the exporter toolkit's
// YAML format. This file reads and checks it; tls.h builds the TLS context,
// auth.h checks passwords, serving.h hands the result to the HTTP server.
#ifndef CORVANE_WEBCONFIG_WEBCONFIG_H_
#define CORVANE_WEBCONFIG_WEBCONFIG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/duration.h"
#include "util/error.h"

namespace webconfig {

// The most a web configuration file, certificate, key or CA file may hold.
inline constexpr size_t kMaxFileSize = 1 << 20;

// client_auth_type: what is asked of a client's certificate.
enum class ClientAuth {
  kNoClientCert,                // none asked for
  kRequestClientCert,           // asked for, not needed, not verified
  kRequireAnyClientCert,        // needed, not verified
  kVerifyClientCertIfGiven,     // not needed, verified when given
  kRequireAndVerifyClientCert,  // needed and verified: the one that authenticates
};

// `tls_server_config`. File paths are absolute once read: relative ones are
// taken from the directory of the web configuration file.
struct TLSServerConfig {
  std::string CertFile;  // `cert_file`
  std::string Cert;      // `cert`: the PEM text itself, instead of cert_file
  std::string KeyFile;   // `key_file`
  std::string Key;       // `key`: the PEM text itself, instead of key_file
  ClientAuth ClientAuthType = ClientAuth::kNoClientCert;  // `client_auth_type`
  std::string ClientCAFile;                               // `client_ca_file`
  std::string ClientCA;                                   // `client_ca`: PEM text
  std::vector<std::string> ClientAllowedSans;             // `client_allowed_sans`
  int MinVersion = 0;  // `min_version`, OpenSSL's number (TLS1_2_VERSION...)
  int MaxVersion = 0;  // `max_version`
  // `cipher_suites` in OpenSSL's names (the file uses Go's); empty for
  // OpenSSL's defaults. TLS 1.3 suites named there are accepted and, as in
  // Go, not configurable: they are dropped here.
  std::vector<std::string> CipherSuites;
  bool PreferServerCipherSuites = true;  // `prefer_server_cipher_suites`
  // `curve_preferences` in OpenSSL's group names ("P-256", "X25519").
  std::vector<std::string> CurvePreferences;
};

struct Config {
  // TLS is on when the file gives a certificate, a key, a client CA or a
  // client_auth_type, as in the toolkit.
  bool TLSEnabled = false;
  TLSServerConfig TLSConfig;
  // `http_server_config.headers`, in file order.
  std::vector<std::pair<std::string, std::string>> Headers;
  // `basic_auth_users`: user name and bcrypt hash, in file order; none
  // means no authentication.
  std::vector<std::pair<std::string, std::string>> Users;
  // `rate_limit`: at most Burst requests at once, one more per Interval;
  // an Interval of zero means no limit.
  util::Duration RateInterval{0};
  int64_t RateBurst = 0;
};

// Reads and checks the file at `path`. Errors name the file and what is
// wrong in it, never a password hash or key material:
// "web config file /etc/x.yml: line 3: field foo not found in
// tls_server_config".
util::Error Load(const std::string& path, Config* out);

// Reads and checks `text` as a web configuration file in directory `dir`
// (relative paths are taken from it). Errors as Load's, without the file's
// name.
util::Error Parse(std::string_view text, const std::string& dir, Config* out);

// Reads a whole regular file of at most kMaxFileSize bytes, without ever
// blocking or reading without end on a directory, a FIFO or a device.
// Errors: "open <path>: <cause>", "<path> is a directory", "<path> is not a
// regular file", "<path> is larger than 1 MiB", "read <path>: <cause>".
util::Error ReadSmallFile(const std::string& path, std::string* out);

// A bcrypt hash that the C library's crypt_r reads: "$2a$", "$2b$" or
// "$2y$", a cost of 04 to 31, "$" and 53 characters of salt and hash.
bool IsBcryptHash(std::string_view hash);

}  // namespace webconfig

#endif  // CORVANE_WEBCONFIG_WEBCONFIG_H_
