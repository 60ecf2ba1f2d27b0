/*
 * Reads the web configuration YAML into a Config and refuses the whole file on any error. Load
 * reads the file through ReadSmallFile, which rejects directories, FIFOs, devices and anything
 * over kMaxFileSize, then hands the text and the file's directory to Parse. Parse loads the YAML
 * with yaml-cpp and turns its exceptions into errors. A Reader then walks the tree: each section
 * has its own reader, every mapping goes through Map and the typed helpers, and each problem is
 * appended to a list instead of stopping the walk. Parse keeps the filled Config only when that
 * list stays empty.
 */
#include "webconfig/webconfig.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <set>
#include <string>

#include "util/strconv.h"
#include "util/strings.h"

namespace webconfig {

namespace {

// Go's names of cipher suites for TLS up to 1.2, and OpenSSL's.
struct CipherName {
  // Go's name, as written under cipher_suites in the file.
  const char* go;
  // OpenSSL's name that is pushed into CipherSuites; null for a TLS 1.3 suite, which is accepted
  // and then dropped.
  const char* openssl;
};
// Looked up by a linear scan on the exact Go name, so a name that differs only in case is unknown.
constexpr CipherName kCiphers[] = {
    {"TLS_RSA_WITH_RC4_128_SHA", "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    // Go's older names of the two above.
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    // TLS 1.3's suites are fixed, in Go as here.
    {"TLS_AES_128_GCM_SHA256", nullptr},
    {"TLS_AES_256_GCM_SHA384", nullptr},
    {"TLS_CHACHA20_POLY1305_SHA256", nullptr},
};

struct CurveName {
  const char* go;
  const char* openssl;
};
// curve_preferences: Go's name to OpenSSL's group name. Only these four are known, so X448, for
// example, is refused.
constexpr CurveName kCurves[] = {
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
};

struct VersionName {
  const char* name;
  int version;
};
// min_version and max_version names mapped to OpenSSL's protocol numbers, which rise with the
// version, so MinVersion > MaxVersion detects an inverted range.
constexpr VersionName kVersions[] = {
    {"TLS10", TLS1_VERSION},
    {"TLS11", TLS1_1_VERSION},
    {"TLS12", TLS1_2_VERSION},
    {"TLS13", TLS1_3_VERSION},
};

struct AuthName {
  const char* name;
  ClientAuth auth;
};
// client_auth_type's texts, matched exactly, including case.
constexpr AuthName kClientAuth[] = {
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
};

// The headers the toolkit lets a file set, and the values it allows (none
// listed: any value).
struct HeaderRule {
  const char* name;
  // Allowed values, compared without regard to ASCII case; an empty list allows any value.
  std::vector<std::string> values;
};

// Built once on the first call; ReadHTTP refuses any header not listed here.
const std::vector<HeaderRule>& HeaderRules() {
  static const std::vector<HeaderRule> rules = {
      {"Strict-Transport-Security", {}},
      {"X-Content-Type-Options", {"nosniff"}},
      {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-XSS-Protection", {}},
      {"Content-Security-Policy", {}},
  };
  return rules;
}

// A key missing from its map and a key written with no value or as null both count as not given,
// so the helpers below return false without recording an error.
bool Absent(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

std::string Line(const YAML::Node& n) {
  if (n.Mark().is_null() || n.Mark().line < 0) return "";
  return "line " + std::to_string(n.Mark().line + 1) + ": ";
}

// Walks the document, noting every problem with its line.
class Reader {
 public:
  // dir is the directory that relative file paths are joined to; if it is empty, Path leaves them
  // as written.
  explicit Reader(std::string dir) : dir_(std::move(dir)) {}

  void Read(const YAML::Node& root, Config* cfg);
  // Joins every recorded problem, in the order found, with "; " into one error; an empty list
  // gives the empty error, which Parse treats as success.
  util::Error Err() const {
    if (errors_.empty()) return {};
    std::string text;
    for (const auto& e : errors_) text += (text.empty() ? "" : "; ") + e;
    return util::Error::New(text);
  }

 private:
  // Records a problem and carries on, so one pass reports every mistake in the file rather than
  // only the first.
  void Fail(const YAML::Node& n, const std::string& what) { errors_.push_back(Line(n) + what); }

  // Calls field(key, value) for each entry; unknown keys, keys given twice
  // and keys that are not plain texts are errors.
  bool Map(const YAML::Node& n, const std::string& name, const std::set<std::string>& keys,
           const std::function<void(const std::string&, const YAML::Node&)>& field);
  // Each typed helper returns false with no error when the node is absent, false with an error
  // when the node has the wrong shape, and true after writing *out.
  bool String(const YAML::Node& n, const std::string& name, std::string* out);
  bool Bool(const YAML::Node& n, const std::string& name, bool* out);
  bool Int(const YAML::Node& n, const std::string& name, int64_t* out);
  bool Strings(const YAML::Node& n, const std::string& name, std::vector<std::string>* out);
  // Joins a relative path to dir_, adding a slash only when dir_ lacks one: "certs/server.pem"
  // under "/etc/corvane" becomes "/etc/corvane/certs/server.pem". Absolute and empty paths pass
  // unchanged.
  std::string Path(const std::string& p) const {
    if (p.empty() || p[0] == '/' || dir_.empty()) return p;
    return dir_.back() == '/' ? dir_ + p : dir_ + "/" + p;
  }

  // The section readers fill their part of *cfg and record problems. None of them returns a
  // status, so Parse learns of failures only through Err.
  void ReadTLS(const YAML::Node& n, Config* cfg);
  void ReadHTTP(const YAML::Node& n, Config* cfg);
  void ReadUsers(const YAML::Node& n, Config* cfg);
  void ReadRateLimit(const YAML::Node& n, Config* cfg);

  std::string dir_;
  // Problems in the order they were met; an empty list is what Parse takes as success.
  std::vector<std::string> errors_;
};

// Returns false only when the node is absent or not a mapping. True means the entries were
// visited, even if some of them recorded errors, and an empty mapping returns true. An empty keys
// set accepts any key, which the headers and users sections rely on.
bool Reader::Map(const YAML::Node& n, const std::string& name, const std::set<std::string>& keys,
                 const std::function<void(const std::string&, const YAML::Node&)>& field) {
  if (Absent(n)) return false;
  if (!n.IsMap()) {
    Fail(n, name + " must be a mapping");
    return false;
  }
  // yaml-cpp keeps both entries of a repeated key when iterating, so duplicates are caught here.
  std::set<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    // The iterator hands out a temporary pair: keep copies, not references.
    YAML::Node key = it->first;
    YAML::Node value = it->second;
    // Keys such as [a, b] or {x: 1} are refused before any text comparison.
    if (!key.IsScalar()) {
      Fail(key, "a key in " + name + " is not a text");
      continue;
    }
    const std::string& k = key.Scalar();
    // Checked before the known-keys test, so an unknown key written twice is reported first as not
    // found and then as given twice.
    if (!seen.insert(k).second) {
      Fail(key, "field " + k + " given twice in " + name);
      continue;
    }
    if (!keys.empty() && keys.count(k) == 0) {
      Fail(key, "field " + k + " not found in " + name);
      continue;
    }
    // Only keys that passed all three checks reach the section's handler.
    field(k, value);
  }
  return true;
}

// Takes any scalar as it is, so 5 or true comes back as its text.
bool Reader::String(const YAML::Node& n, const std::string& name, std::string* out) {
  if (Absent(n)) return false;
  if (!n.IsScalar()) {
    Fail(n, name + " must be a text");
    return false;
  }
  *out = n.Scalar();
  return true;
}

// Non-scalar nodes and scalars outside both lists reach the same error below; "maybe" is one
// example.
bool Reader::Bool(const YAML::Node& n, const std::string& name, bool* out) {
  if (Absent(n)) return false;
  if (n.IsScalar()) {
    // YAML 1.1's words, as Go's reader takes them.
    static const char* const kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                        "on",   "On",   "ON",   "y",   "Y"};
    static const char* const kFalse[] = {"false", "False", "FALSE", "no", "No", "NO",
                                         "off",   "Off",   "OFF",   "n",  "N"};
    for (const char* w : kTrue) {
      // Sets *out and returns true in one expression.
      if (n.Scalar() == w) return *out = true, true;
    }
    for (const char* w : kFalse) {
      if (n.Scalar() == w) return *out = false, true;
    }
  }
  Fail(n, name + " must be true or false");
  return false;
}

// Decimal only. A falsy result from ParseInt means success here, as the negation shows; "many" or
// a list records the error.
bool Reader::Int(const YAML::Node& n, const std::string& name, int64_t* out) {
  if (Absent(n)) return false;
  if (n.IsScalar() && !util::ParseInt(n.Scalar(), 10, out)) return true;
  Fail(n, name + " must be an integer");
  return false;
}

// Stops at the first item that is not a scalar. Items before it stay in *out, but the recorded
// error makes Parse discard the whole Config.
bool Reader::Strings(const YAML::Node& n, const std::string& name, std::vector<std::string>* out) {
  if (Absent(n)) return false;
  if (!n.IsSequence()) {
    Fail(n, name + " must be a list of texts");
    return false;
  }
  for (const YAML::Node& item : n) {
    if (!item.IsScalar()) {
      Fail(item, name + " must be a list of texts");
      return false;
    }
    out->push_back(item.Scalar());
  }
  return true;
}

// Each known top-level key goes to its section reader in file order; Map records a root that is
// not a mapping.
void Reader::Read(const YAML::Node& root, Config* cfg) {
  static const std::set<std::string> kKeys = {"tls_server_config", "http_server_config",
                                              "basic_auth_users", "rate_limit"};
  bool any = Map(root, "the web config", kKeys, [&](const std::string& k, const YAML::Node& v) {
    if (k == "tls_server_config") ReadTLS(v, cfg);
    if (k == "http_server_config") ReadHTTP(v, cfg);
    if (k == "basic_auth_users") ReadUsers(v, cfg);
    if (k == "rate_limit") ReadRateLimit(v, cfg);
  });
  // An empty file would serve without TLS and without passwords: most
  // likely a file cut short, never what the flag was given for.
  if (!any && errors_.empty()) errors_.push_back("the file holds no settings");
}

// Reads every field into locals and cfg->TLSConfig in one pass. Checks that depend on several
// fields run only after that pass, since YAML gives the fields in any order.
void Reader::ReadTLS(const YAML::Node& n, Config* cfg) {
  static const std::set<std::string> kKeys = {"cert_file",
                                              "key_file",
                                              "cert",
                                              "key",
                                              "client_ca_file",
                                              "client_ca",
                                              "client_auth_type",
                                              "min_version",
                                              "max_version",
                                              "cipher_suites",
                                              "prefer_server_cipher_suites",
                                              "curve_preferences",
                                              "client_allowed_sans"};
  TLSServerConfig& t = cfg->TLSConfig;
  // Defaults used when the keys are absent. They still go through the version lookup below, giving
  // TLS1_2_VERSION and TLS1_3_VERSION.
  std::string min_version = "TLS12", max_version = "TLS13";
  std::string auth;
  // The nodes are kept so that the later lookups can point at the line where each value was
  // written.
  YAML::Node auth_node, min_node, max_node;
  bool auth_given = false;
  std::string section = "tls_server_config";
  Map(n, section, kKeys, [&](const std::string& k, const YAML::Node& v) {
    std::string name = section + "." + k;
    // Path is applied only when String succeeded, so an absent or wrong-shaped value leaves the
    // field empty.
    if (k == "cert_file" && String(v, name, &t.CertFile)) t.CertFile = Path(t.CertFile);
    if (k == "key_file" && String(v, name, &t.KeyFile)) t.KeyFile = Path(t.KeyFile);
    if (k == "client_ca_file" && String(v, name, &t.ClientCAFile))
      t.ClientCAFile = Path(t.ClientCAFile);
    if (k == "cert") String(v, name, &t.Cert);
    if (k == "key") String(v, name, &t.Key);
    if (k == "client_ca") String(v, name, &t.ClientCA);
    if (k == "client_auth_type") {
      // An empty text counts as not given: ClientAuthType stays kNoClientCert, and the field does
      // not turn TLS on by itself.
      auth_given = String(v, name, &auth) && !auth.empty();
      auth_node = v;
    }
    // The comma operator runs both parts, so the node is kept even when String fails.
    if (k == "min_version") String(v, name, &min_version), min_node = v;
    if (k == "max_version") String(v, name, &max_version), max_node = v;
    if (k == "prefer_server_cipher_suites") Bool(v, name, &t.PreferServerCipherSuites);
    if (k == "client_allowed_sans") Strings(v, name, &t.ClientAllowedSans);
    if (k == "cipher_suites") {
      std::vector<std::string> names;
      Strings(v, name, &names);
      for (const auto& c : names) {
        const CipherName* found = nullptr;
        // Scans the whole table, so the last entry with a matching Go name wins.
        for (const auto& known : kCiphers) {
          if (c == known.go) found = &known;
        }
        if (found == nullptr) {
          Fail(v, name + ": unknown cipher suite " + util::Quote(c));
        } else if (found->openssl != nullptr) {
          t.CipherSuites.push_back(found->openssl);
        }
      }
      // A list of only TLS 1.3 suites would leave CipherSuites empty, which means OpenSSL's
      // defaults rather than a restriction, so it is refused. For example,
      // [TLS_AES_128_GCM_SHA256] adds no entry and records this error.
      if (!names.empty() && t.CipherSuites.empty()) {
        Fail(v, name + " names only TLS 1.3 suites, which cannot be chosen");
      }
    }
    if (k == "curve_preferences") {
      std::vector<std::string> names;
      Strings(v, name, &names);
      for (const auto& c : names) {
        const CurveName* found = nullptr;
        for (const auto& known : kCurves) {
          if (c == known.go) found = &known;
        }
        if (found == nullptr) {
          Fail(v, name + ": unknown curve " + util::Quote(c));
        } else {
          t.CurvePreferences.push_back(found->openssl);
        }
      }
    }
  });

  // Looked up after the walk. An unknown name keeps the kNoClientCert default and records an error
  // at the value's node.
  if (auth_given) {
    bool known = false;
    for (const auto& a : kClientAuth) {
      if (auth == a.name) t.ClientAuthType = a.auth, known = true;
    }
    if (!known) Fail(auth_node, section + ".client_auth_type: unknown " + util::Quote(auth));
  }
  // Turns a version name into OpenSSL's number; an unknown name leaves *out at 0 and records an
  // error.
  auto version = [&](const std::string& v, const YAML::Node& node, const char* key, int* out) {
    for (const auto& known : kVersions) {
      if (v == known.name) return void(*out = known.version);
    }
    Fail(node, section + "." + key + ": unknown TLS version " + util::Quote(v));
  };
  version(min_version, min_node, "min_version", &t.MinVersion);
  version(max_version, max_node, "max_version", &t.MaxVersion);

  // TLS is on when any certificate, key or CA source is given or client_auth_type is non-empty.
  // min_version or cipher_suites alone leave it off, and then the cross-field checks below are
  // skipped.
  cfg->TLSEnabled = !t.CertFile.empty() || !t.Cert.empty() || !t.KeyFile.empty() ||
                    !t.Key.empty() || !t.ClientCAFile.empty() || !t.ClientCA.empty() || auth_given;
  if (!cfg->TLSEnabled) return;
  // Cross-field errors point at the section's own node, not at a single field.
  const YAML::Node& at = n;
  if (!t.CertFile.empty() && !t.Cert.empty())
    Fail(at, section + ": cert_file and cert cannot both be given");
  if (!t.KeyFile.empty() && !t.Key.empty())
    Fail(at, section + ": key_file and key cannot both be given");
  if (!t.ClientCAFile.empty() && !t.ClientCA.empty())
    Fail(at, section + ": client_ca_file and client_ca cannot both be given");
  if (t.CertFile.empty() && t.Cert.empty()) Fail(at, section + ": missing cert_file");
  if (t.KeyFile.empty() && t.Key.empty()) Fail(at, section + ": missing key_file");
  bool have_ca = !t.ClientCAFile.empty() || !t.ClientCA.empty();
  // verifies covers the modes that check a client certificate against a CA; needs_cert covers the
  // modes that refuse a client without a certificate.
  bool verifies = t.ClientAuthType == ClientAuth::kVerifyClientCertIfGiven ||
                  t.ClientAuthType == ClientAuth::kRequireAndVerifyClientCert;
  bool needs_cert = t.ClientAuthType == ClientAuth::kRequireAnyClientCert ||
                    t.ClientAuthType == ClientAuth::kRequireAndVerifyClientCert;
  // The checks that follow are independent, so one file can collect several of these errors at
  // once.
  if (have_ca && t.ClientAuthType == ClientAuth::kNoClientCert)
    Fail(at, section + ": a client CA is given but client_auth_type is NoClientCert");
  if (verifies && !have_ca)
    Fail(at, section + ": client_auth_type " + auth + " needs client_ca_file or client_ca");
  if (!t.ClientAllowedSans.empty() && !needs_cert)
    Fail(at, section +
                 ": client_allowed_sans needs client_auth_type RequireAnyClientCert or "
                 "RequireAndVerifyClientCert");
  // A zero means the version name was unknown and is already reported; comparing it would add a
  // misleading second error.
  if (t.MinVersion != 0 && t.MaxVersion != 0 && t.MinVersion > t.MaxVersion)
    Fail(at, section + ": min_version " + min_version + " is above max_version " + max_version);
}

// http2 may only be absent or false. Each header must be on the allowed list, contain no control
// character and, where the list names values, match one of them before it is kept.
void Reader::ReadHTTP(const YAML::Node& n, Config* cfg) {
  static const std::set<std::string> kKeys = {"http2", "headers"};
  std::string section = "http_server_config";
  Map(n, section, kKeys, [&](const std::string& k, const YAML::Node& v) {
    if (k == "http2") {
      bool http2 = false;
      // http2: false is accepted and changes nothing.
      if (Bool(v, section + ".http2", &http2) && http2) {
        Fail(v, section + ".http2: HTTP/2 is not supported; leave it out or set it to false");
      }
    }
    if (k == "headers") {
      std::string name = section + ".headers";
      // The key set is empty, so any header name reaches the handler, which checks it against
      // HeaderRules itself.
      Map(v, name, {}, [&](const std::string& header, const YAML::Node& value) {
        const HeaderRule* rule = nullptr;
        for (const auto& r : HeaderRules()) {
          if (header == r.name) rule = &r;
        }
        if (rule == nullptr) {
          Fail(value, name + ": HTTP header " + util::Quote(header) + " can not be configured");
          return;
        }
        std::string text;
        if (!String(value, name + "." + header, &text)) return;
        // Bytes below 0x20 (such as CR, LF and tab) and DEL are refused, so a value such as
        // "1\r\nSet-Cookie: a" cannot end one header line and start another.
        for (unsigned char c : text) {
          if (c < 0x20 || c == 0x7F) {
            Fail(value, name + "." + header + " holds a control character");
            return;
          }
        }
        // Compared with EqualFoldASCII, so DENY passes; the text is stored as written, not in the
        // listed spelling.
        if (!rule->values.empty()) {
          bool allowed = false;
          for (const auto& a : rule->values) allowed = allowed || util::EqualFoldASCII(text, a);
          if (!allowed) {
            std::string list;
            for (const auto& a : rule->values) list += (list.empty() ? "" : ", ") + a;
            Fail(value, name + "." + header + ": " + util::Quote(text) + " is not one of " + list);
            return;
          }
        }
        // Kept in file order; Map has already refused a repeated header name.
        cfg->Headers.emplace_back(header, text);
      });
    }
  });
}

// User names are any distinct scalar keys; each value must be a scalar bcrypt hash.
void Reader::ReadUsers(const YAML::Node& n, Config* cfg) {
  std::string section = "basic_auth_users";
  Map(n, section, {}, [&](const std::string& user, const YAML::Node& v) {
    std::string hash;
    // A missing value, a list and a malformed hash all give the one error below. IsScalar is
    // tested first so that a non-scalar does not also record String's own error.
    if (!v.IsScalar() || !String(v, section, &hash) || !IsBcryptHash(hash)) {
      // The hash itself is never shown.
      Fail(v, section + ": the password hash of user " + util::Quote(user) +
                  " is not a bcrypt hash ($2y$, $2b$ or $2a$)");
      return;
    }
    cfg->Users.emplace_back(user, hash);
  });
}

void Reader::ReadRateLimit(const YAML::Node& n, Config* cfg) {
  static const std::set<std::string> kKeys = {"interval", "burst"};
  std::string section = "rate_limit";
  // A copy of the section node, used by the checks after the walk.
  YAML::Node where = n;
  Map(n, section, kKeys, [&](const std::string& k, const YAML::Node& v) {
    if (k == "interval") {
      std::string text;
      if (!String(v, section + ".interval", &text)) return;
      int64_t ns = 0;
      // A plain decimal integer becomes a Duration of that many ticks. Any other text goes to
      // ParseDuration, which accepts "1s"; for "soon" its message is recorded.
      if (!util::ParseInt(text, 10, &ns)) {
        cfg->RateInterval = util::Duration(ns);
      } else if (util::Error err = util::ParseDuration(text, &cfg->RateInterval)) {
        Fail(v, section + ".interval: " + err.Text());
      }
    }
    if (k == "burst") Int(v, section + ".burst", &cfg->RateBurst);
  });
  // Checked after both fields are read, since burst may come before or after interval. An interval
  // of zero means no limit and leaves burst unchecked; "interval: 1s" with no burst fails here.
  if (cfg->RateInterval.count() < 0) Fail(where, section + ".interval must not be negative");
  if (cfg->RateInterval.count() > 0 && cfg->RateBurst <= 0)
    Fail(where, section + ".burst must be greater than zero");
}

}  // namespace

// Checks only the layout, not whether the hash matches any password. Example: "$2b$12$" followed
// by 53 characters from [./A-Za-z0-9] is 60 characters in total, variant b, cost 12.
bool IsBcryptHash(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  // Two digits with the first at most 3 allow 00 to 39; the range check below narrows this to
  // 4..31, so "$2b$03" and "$2b$32" fail.
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9') return false;
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  // The 53 characters after the third '$' must all be in bcrypt's base64 alphabet.
  for (char c : h.substr(7)) {
    bool ok = c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The type and size tests use fstat on the open descriptor, so they apply to the same open file
// that is then read.
util::Error ReadSmallFile(const std::string& path, std::string* out) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return util::Error::New("open " + path + ": " + std::strerror(errno));
  struct stat st;
  util::Error err;
  if (::fstat(fd, &st) != 0) {
    err = util::Error::New("stat " + path + ": " + std::strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    err = util::Error::New(path + " is a directory");
  } else if (!S_ISREG(st.st_mode)) {
    err = util::Error::New(path + " is not a regular file");
  } else if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    err = util::Error::New(path + " is larger than 1 MiB");
  }
  std::string data;
  // Runs only if every check above passed, reading 16 KiB at a time until end of file.
  while (!err) {
    char buf[16384];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = util::Error::New("read " + path + ": " + std::strerror(errno));
    } else if (n == 0) {
      break;
    } else if (data.size() + static_cast<size_t>(n) > kMaxFileSize) {  // grew meanwhile
      err = util::Error::New(path + " is larger than 1 MiB");
    } else {
      data.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // *out is left untouched on any error.
  if (!err) *out = std::move(data);
  return err;
}

util::Error Parse(std::string_view text, const std::string& dir, Config* out) {
  *out = Config();
  // The limit is checked before the text reaches yaml-cpp, so text passed to Parse directly meets
  // the same limit as a file read by ReadSmallFile.
  if (text.size() > kMaxFileSize) return util::Error::New("larger than 1 MiB");
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    return util::Error::New("nested deeper than " + std::to_string(e.depth()) + " levels");
  } catch (const YAML::Exception& e) {
    // yaml-cpp's marks start at zero, hence the +1.
    std::string line = e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) + ": ";
    return util::Error::New(line + e.msg);
  } catch (const std::exception& e) {
    return util::Error::New(e.what());
  }
  Reader reader(dir);
  reader.Read(root, out);
  // Any recorded problem discards everything read, so a caller never sees a half-filled Config.
  if (util::Error err = reader.Err()) {
    *out = Config();
    return err;
  }
  return {};
}

util::Error Load(const std::string& path, Config* out) {
  std::string text;
  // Read errors get "web config file: " because they already name the path; parse errors get the
  // path added.
  if (util::Error err = ReadSmallFile(path, &text)) return err.Wrap("web config file: ");
  size_t slash = path.rfind('/');
  // Directory for relative paths: "web.yml" gives ".", "/web.yml" gives "/", and "/etc/x/web.yml"
  // gives "/etc/x".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (util::Error err = Parse(text, dir, out)) return err.Wrap("web config file " + path + ": ");
  return {};
}

}  // namespace webconfig
