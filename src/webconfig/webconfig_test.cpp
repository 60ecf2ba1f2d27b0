/*
 * Tests Parse, Load and IsBcryptHash. The cases cover a file that uses every key and its mapped
 * results, the defaults, one expected error text per kind of bad input, bcrypt checks that keep
 * the hash out of errors, and files that Load must refuse before parsing. Each refused document is
 * also checked to leave TLSEnabled unset in the Config.
 */
#include "webconfig/webconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <string>

#include "testing/webconfig.h"

namespace webconfig {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// One document with every section. Relative paths are joined to /etc/corvane, the absolute key
// path stays as it is, names are mapped to OpenSSL's, and headers and users keep file order.
TEST(ParseTest, EveryDocumentedKey) {
  std::string hash = testing::Hash("secret");
  std::string text = R"(
tls_server_config:
  cert_file: certs/server.pem
  key_file: /abs/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.pem
  client_allowed_sans: [client.example, 10.0.0.1]
  min_version: TLS13
  max_version: TLS13
  cipher_suites:
    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
    - TLS_AES_128_GCM_SHA256
    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305
  prefer_server_cipher_suites: false
  curve_preferences: [X25519, CurveP256]
http_server_config:
  http2: false
  headers:
    X-Frame-Options: deny
    Strict-Transport-Security: max-age=31536000
basic_auth_users:
  alice: )" + hash + R"(
rate_limit:
  interval: 1s
  burst: 5
)";
  Config cfg;
  util::Error err = Parse(text, "/etc/corvane", &cfg);
  ASSERT_FALSE(err) << err.Text();
  const TLSServerConfig& t = cfg.TLSConfig;
  EXPECT_TRUE(cfg.TLSEnabled);
  EXPECT_EQ(t.CertFile, "/etc/corvane/certs/server.pem");
  EXPECT_EQ(t.KeyFile, "/abs/server.key");
  EXPECT_EQ(t.ClientCAFile, "/etc/corvane/ca.pem");
  EXPECT_EQ(t.ClientAuthType, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_THAT(t.ClientAllowedSans, ElementsAre("client.example", "10.0.0.1"));
  EXPECT_EQ(t.MinVersion, TLS1_3_VERSION);
  EXPECT_EQ(t.MaxVersion, TLS1_3_VERSION);
  // Two of the three listed names survive: TLS_AES_128_GCM_SHA256 has no OpenSSL name and is
  // skipped, and the older CHACHA20 name maps to the same suite as the newer one.
  EXPECT_THAT(t.CipherSuites,
              ElementsAre("ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"));
  EXPECT_FALSE(t.PreferServerCipherSuites);
  EXPECT_THAT(t.CurvePreferences, ElementsAre("X25519", "P-256"));
  EXPECT_THAT(cfg.Headers, ElementsAre(Pair("X-Frame-Options", "deny"),
                                       Pair("Strict-Transport-Security", "max-age=31536000")));
  EXPECT_THAT(cfg.Users, ElementsAre(Pair("alice", hash)));
  // "1s" goes through ParseDuration, because it is not a plain integer.
  EXPECT_EQ(cfg.RateInterval, std::chrono::seconds(1));
  EXPECT_EQ(cfg.RateBurst, 5);
}

// Loads the example under deploy/, found relative to CORVANE_TESTDATA, so that file must stay
// readable by Load.
TEST(ParseTest, TheShippedExampleReads) {
  Config cfg;
  util::Error err = Load(std::string(CORVANE_TESTDATA) + "/../deploy/web-config.yml.example", &cfg);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(cfg.TLSEnabled);
  EXPECT_EQ(cfg.Users.size(), 1u);
  EXPECT_EQ(cfg.Headers.size(), 2u);
}

// Users alone leave TLS off and the rate limit at zero. TLS turns on only through certificate,
// key, CA or client_auth_type fields, and the defaults then fill the rest.
TEST(ParseTest, DefaultsAndWhatLeavesTLSOff) {
  Config cfg;
  ASSERT_FALSE(
      Parse("basic_auth_users:\n  bob: " + testing::Hash("x", 4, "$2y$") + "\n", ".", &cfg));
  EXPECT_FALSE(cfg.TLSEnabled);
  EXPECT_EQ(cfg.RateInterval.count(), 0);
  // As in the toolkit, TLS settings without a certificate, key, CA or
  // client_auth_type leave TLS off.
  ASSERT_FALSE(Parse("tls_server_config:\n  min_version: TLS13\n", ".", &cfg));
  EXPECT_FALSE(cfg.TLSEnabled);
  // The literal block scalar keeps its trailing newline, hence "PEM\n"; giving cert and key as
  // text enables TLS without any files.
  ASSERT_FALSE(Parse("tls_server_config:\n  cert: |\n    PEM\n  key: PEM\n", ".", &cfg));
  EXPECT_TRUE(cfg.TLSEnabled);
  EXPECT_EQ(cfg.TLSConfig.Cert, "PEM\n");
  EXPECT_EQ(cfg.TLSConfig.ClientAuthType, ClientAuth::kNoClientCert);
  // ReadTLS's defaults: TLS12 up to TLS13.
  EXPECT_EQ(cfg.TLSConfig.MinVersion, TLS1_2_VERSION);
  EXPECT_EQ(cfg.TLSConfig.MaxVersion, TLS1_3_VERSION);
  EXPECT_TRUE(cfg.TLSConfig.PreferServerCipherSuites);
}

// Each case pairs a document with a substring its error must contain. Many cases build on tls, so
// only the appended line is wrong.
TEST(ParseTest, BadFilesGetClearErrors) {
  const std::string tls = "tls_server_config:\n  cert_file: c\n  key_file: k\n";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "the file holds no settings"},
      {"# only a comment\n", "the file holds no settings"},
      {"just text", "the web config must be a mapping"},
      {"tls_server_config: [\n", "line 2: "},
      {"tls_server_confg:\n  cert_file: c\n",
       "line 1: field tls_server_confg not found in the web config"},
      {tls + "  bogus: 1\n", "line 4: field bogus not found in tls_server_config"},
      {tls + "  cert_file: d\n", "line 4: field cert_file given twice in tls_server_config"},
      {"tls_server_config:\n  cert_file: c\n", "missing key_file"},
      {"tls_server_config:\n  client_auth_type: RequestClientCert\n", "missing cert_file"},
      {tls + "  cert: PEM\n", "cert_file and cert cannot both be given"},
      {tls + "  client_auth_type: Always\n", "client_auth_type: unknown \"Always\""},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "client_auth_type RequireAndVerifyClientCert needs client_ca_file or client_ca"},
      {tls + "  client_ca_file: ca\n", "a client CA is given but client_auth_type is NoClientCert"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca\n"
             "  client_allowed_sans: [x]\n",
       "client_allowed_sans needs client_auth_type RequireAnyClientCert or "
       "RequireAndVerifyClientCert"},
      {tls + "  min_version: TLS14\n", "min_version: unknown TLS version \"TLS14\""},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "min_version TLS13 is above max_version TLS12"},
      {tls + "  cipher_suites: [TLS_RSA_WITH_NULL]\n",
       "unknown cipher suite \"TLS_RSA_WITH_NULL\""},
      {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n", "names only TLS 1.3 suites"},
      {tls + "  cipher_suites: TLS_RSA_WITH_AES_128_CBC_SHA\n", "must be a list of texts"},
      {tls + "  curve_preferences: [X448]\n", "unknown curve \"X448\""},
      {tls + "  prefer_server_cipher_suites: maybe\n", "must be true or false"},
      {"http_server_config:\n  http2: true\n", "HTTP/2 is not supported"},
      {"http_server_config:\n  headers:\n    X-Powered-By: me\n",
       "HTTP header \"X-Powered-By\" can not be configured"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "\"allow\" is not one of deny, sameorigin"},
      {"http_server_config:\n  headers:\n    X-XSS-Protection: \"1\\r\\nSet-Cookie: a\"\n",
       "holds a control character"},
      {"basic_auth_users: [alice]\n", "basic_auth_users must be a mapping"},
      {"rate_limit:\n  interval: -1s\n  burst: 1\n", "rate_limit.interval must not be negative"},
      {"rate_limit:\n  interval: 1s\n", "rate_limit.burst must be greater than zero"},
      {"rate_limit:\n  interval: soon\n  burst: 1\n", "time: invalid duration \"soon\""},
      {"rate_limit:\n  interval: 1s\n  burst: many\n", "rate_limit.burst must be an integer"},
      // A tower of nested lists stops at the reader's depth limit.
      {"rate_limit: " + std::string(100000, '['), "nested deeper than 500 levels"},
      // Aliases are shared, not copied: a "billion laughs" costs nothing
      // and fails on its first wrong type.
      {"x: &a [1,1,1,1,1,1,1,1,1]\ny: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
       "z: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b]\n"
       "tls_server_config:\n  cert_file: c\n  key_file: k\n  cipher_suites: [*c,*c,*c,*c]\n",
       "must be a list of texts"},
  };
  for (const auto& tc : cases) {
    Config cfg;
    util::Error err = Parse(tc.text, "/d", &cfg);
    // Printing only the first 200 characters names a failing case without dumping the
    // 100000-character one.
    EXPECT_THAT(err.Text(), HasSubstr(tc.want)) << tc.text.substr(0, 200);
    // Parse resets *out on error; TLSEnabled stands in for the whole Config.
    EXPECT_FALSE(cfg.TLSEnabled);  // nothing of a refused file is kept
  }
}

// Each bad value changes one part of a good hash: variant x, cost 03 or 32, one character short or
// one over, a different crypt format, or '!' at index 30. The error must name the user and never
// contain the value.
TEST(ParseTest, HashesAreCheckedAndNeverShown) {
  std::string good = testing::Hash("pw");
  for (const std::string& bad :
       {std::string("plaintext-password"), "$2x$" + good.substr(4), "$2b$03" + good.substr(6),
        "$2b$32" + good.substr(6), good.substr(0, 59), good + "x",
        std::string("$1$abc$defghijklmnop"), good.substr(0, 30) + "!" + good.substr(31)}) {
    Config cfg;
    // Single quotes keep each value a text scalar, whatever characters it holds.
    util::Error err = Parse("basic_auth_users:\n  alice: '" + bad + "'\n", ".", &cfg);
    EXPECT_THAT(err.Text(), HasSubstr("the password hash of user \"alice\" is not a bcrypt hash"))
        << bad;
    // The rejected value must not be echoed back in the error.
    EXPECT_THAT(err.Text(), Not(HasSubstr(bad)));
  }
  // All three accepted variant prefixes pass IsBcryptHash directly.
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    EXPECT_TRUE(IsBcryptHash(testing::Hash("pw", 4, prefix))) << prefix;
  }
}

// ReadSmallFile refuses each path here before parsing, except the empty file, which reads fine and
// then fails in Parse; the two error prefixes differ accordingly.
TEST(LoadTest, FilesThatCannotBeAConfiguration) {
  testing::TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  // A FIFO with no writer; the non-blocking open must return so the file can be refused by type.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // "# " plus 1 MiB plus "\n" is kMaxFileSize + 3 bytes, just over the limit.
  std::string huge = dir.Write("huge.yml", "# " + std::string(kMaxFileSize, 'x') + "\n");
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir.path() + "/missing.yml",
       "web config file: open " + dir.path() + "/missing.yml: No such file or directory"},
      {dir.path(), "web config file: " + dir.path() + " is a directory"},
      {fifo, "web config file: " + fifo + " is not a regular file"},
      {"/dev/zero", "web config file: /dev/zero is not a regular file"},
      {huge, "web config file: " + huge + " is larger than 1 MiB"},
      {dir.Write("empty.yml", ""),
       "web config file " + dir.path() + "/empty.yml: the file holds no settings"},
  };
  for (const auto& tc : cases) {
    Config cfg;
    EXPECT_EQ(Load(tc.path, &cfg).Text(), tc.want);
  }
  // Relative paths in the file are taken from the file's own directory.
  Config cfg;
  // Written in the temporary directory, so c.pem and k.pem must come back joined to that
  // directory.
  std::string path =
      dir.Write("web.yml", "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n");
  ASSERT_FALSE(Load(path, &cfg));
  EXPECT_EQ(cfg.TLSConfig.CertFile, dir.path() + "/c.pem");
  EXPECT_EQ(cfg.TLSConfig.KeyFile, dir.path() + "/k.pem");
}

}  // namespace
}  // namespace webconfig
