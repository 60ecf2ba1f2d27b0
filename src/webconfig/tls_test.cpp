/*
 * Tests BuildContext and TLSSource through real handshakes. A temporary directory holds the PEM
 * files, testing::Served runs a server from a Config, and TLSClient connects with a chosen top
 * version and client identity. The cases cover start-up errors, version defaults, each
 * client-certificate mode with and without SAN lists, and reloading renewed files, including a
 * renewal caught halfway.
 */
#include "webconfig/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <mutex>
#include <string>
#include <vector>

#include "testing/tls.h"
#include "testing/webconfig.h"
#include "webconfig/serving.h"

namespace webconfig {
namespace {

using http::testing::ClientOptions;
using http::testing::Identity;
using http::testing::MakeIdentity;
using http::testing::TLSClient;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TLSServerConfig Pair(std::string cert_file, std::string key_file) {
  TLSServerConfig t;
  t.CertFile = std::move(cert_file);
  t.KeyFile = std::move(key_file);
  return t;
}

ClientOptions Client(const Identity* ca, const Identity* client = nullptr, int max_version = 0) {
  ClientOptions o;
  o.ca = ca;
  o.client = client;
  o.max_version = max_version;
  return o;
}

std::string Healthz(int port, const ClientOptions& o) {
  TLSClient c(port, o);
  if (!c.ok()) return "refused: " + c.error();
  c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string reply = c.Read();
  return reply.empty() ? "refused after the handshake" : reply;
}

class TLSTest : public ::testing::Test {
 protected:
  // Always writes the same two names, so a second call overwrites the files a running server
  // already uses, which the renewal test relies on.
  TLSServerConfig Files(const Identity& id) {
    TLSServerConfig t;
    t.CertFile = dir_.Write("cert.pem", id.cert);
    t.KeyFile = dir_.Write("key.pem", id.key);
    return t;
  }
  Config WithTLS(TLSServerConfig t) {
    Config cfg;
    cfg.TLSEnabled = true;
    cfg.TLSConfig = std::move(t);
    return cfg;
  }

  testing::TempDir dir_;
  Identity ca_ = MakeIdentity("test CA");
  Identity server_ = MakeIdentity("localhost", &ca_);
};

TEST_F(TLSTest, BadCertificatesAndKeysStopStartUp) {
  Identity other = MakeIdentity("other", &ca_);
  // An encrypted copy of the server key. Loading it must fail, since NoPassphrase supplies no
  // passphrase.
  auto encrypted = [&] {
    EVP_PKEY* k = http::testing::ReadKey(server_.key);
    std::string pem = http::testing::PemOf(k, "passphrase");
    EVP_PKEY_free(k);
    return pem;
  }();
  std::string cert = dir_.Write("c.pem", server_.cert);
  std::string key = dir_.Write("k.pem", server_.key);
  std::string garbage = dir_.Write("garbage.pem", "not a certificate\n");
  std::string wrong_key = dir_.Write("other.key", other.key);
  std::string locked_key = dir_.Write("locked.key", encrypted);
  std::string missing = dir_.path() + "/missing.pem";
  TLSServerConfig inline_pair;
  // The server's certificate with another identity's key, so the inline pair cannot match.
  inline_pair.Cert = server_.cert;
  inline_pair.Key = other.key;
  TLSServerConfig bad_ca = Pair(cert, key);
  // A verifying client mode, so the CA file is read and its garbage text must stop start-up.
  bad_ca.ClientAuthType = ClientAuth::kRequireAndVerifyClientCert;
  bad_ca.ClientCAFile = garbage;
  struct Case {
    TLSServerConfig cfg;
    std::string want;
  } cases[] = {
      {Pair(missing, key),
       "cannot read the certificate: open " + missing + ": No such file or directory"},
      {Pair(dir_.path(), key), "cannot read the certificate: " + dir_.path() + " is a directory"},
      {Pair(garbage, key), "cannot read the certificate in " + garbage + ": no certificate found"},
      {Pair(key, key), "cannot read the certificate in " + key + ": no certificate found"},
      {Pair(cert, garbage), "cannot read the private key in " + garbage},
      {Pair(cert, wrong_key),
       "the private key in " + wrong_key + " does not match the certificate in " + cert},
      {Pair(cert, locked_key), "cannot read the private key in " + locked_key},
      {inline_pair,
       "the private key in the inline key does not match the certificate in the inline cert"},
      {bad_ca, "cannot read the client CA in " + garbage + ": no certificate found"},
  };
  // Each case checks the message prefix, that no key text is echoed, and that the output pointer
  // stays null.
  for (const auto& tc : cases) {
    std::shared_ptr<ssl_ctx_st> ctx;
    util::Error err = BuildContext(tc.cfg, &ctx);
    EXPECT_THAT(err.Text(), StartsWith(tc.want));
    EXPECT_THAT(err.Text(), Not(HasSubstr("PRIVATE KEY")));
    EXPECT_EQ(ctx, nullptr);
  }
  std::shared_ptr<ssl_ctx_st> ctx;
  // With the matching key, the same inline pair builds a context.
  inline_pair.Key = server_.key;
  EXPECT_FALSE(BuildContext(inline_pair, &ctx));
  EXPECT_NE(ctx, nullptr);
}

TEST_F(TLSTest, VersionsAndTheirDefault) {
  struct Case {
    int min, max;    // of the file; 0: left out
    int client_max;  // the client offers up to this version
    int want;        // the version agreed, 0: refused
  } cases[] = {
      {0, 0, TLS1_VERSION, 0},
      {0, 0, TLS1_1_VERSION, 0},
      {0, 0, TLS1_2_VERSION, TLS1_2_VERSION},
      {0, 0, TLS1_3_VERSION, TLS1_3_VERSION},
      {TLS1_3_VERSION, 0, TLS1_2_VERSION, 0},
      {0, TLS1_2_VERSION, TLS1_3_VERSION, TLS1_2_VERSION},
      {TLS1_VERSION, 0, TLS1_VERSION, TLS1_VERSION},  // asked for, so given
  };
  for (const auto& tc : cases) {
    TLSServerConfig t = Files(server_);
    t.MinVersion = tc.min;
    t.MaxVersion = tc.max;
    testing::Served served(WithTLS(t));
    ASSERT_FALSE(served.err()) << served.err().Text();
    ClientOptions o = Client(&ca_, nullptr, tc.client_max);
    // Lets the client offer TLS 1.0 and 1.1 at all.
    o.security_level = 0;
    TLSClient c(served.port(), o);
    EXPECT_EQ(c.ok() ? c.version() : 0, tc.want) << tc.min << " " << tc.max << " " << tc.client_max;
  }
}

TEST_F(TLSTest, ClientCertificates) {
  Identity other_ca = MakeIdentity("other CA");
  // good and good_other_san share ca_ as issuer but differ in SAN; foreign comes from another CA
  // with the right SAN.
  Identity good = MakeIdentity("client", &ca_, "DNS:client.example");
  Identity good_other_san = MakeIdentity("client", &ca_, "DNS:intruder.example");
  Identity foreign = MakeIdentity("client", &other_ca, "DNS:client.example");
  std::string ca_file = dir_.Write("ca.pem", ca_.cert);
  enum { kServed, kRefused };
  struct Case {
    ClientAuth auth;
    std::vector<std::string> sans;
    const Identity* client;
    int want;
  } cases[] = {
      {ClientAuth::kNoClientCert, {}, nullptr, kServed},
      {ClientAuth::kNoClientCert, {}, &foreign, kServed},
      {ClientAuth::kRequestClientCert, {}, nullptr, kServed},
      {ClientAuth::kRequestClientCert, {}, &foreign, kServed},
      {ClientAuth::kRequireAnyClientCert, {}, nullptr, kRefused},
      {ClientAuth::kRequireAnyClientCert, {}, &foreign, kServed},
      {ClientAuth::kVerifyClientCertIfGiven, {}, nullptr, kServed},
      {ClientAuth::kVerifyClientCertIfGiven, {}, &good, kServed},
      {ClientAuth::kVerifyClientCertIfGiven, {}, &foreign, kRefused},
      {ClientAuth::kRequireAndVerifyClientCert, {}, nullptr, kRefused},
      {ClientAuth::kRequireAndVerifyClientCert, {}, &good, kServed},
      {ClientAuth::kRequireAndVerifyClientCert, {}, &foreign, kRefused},
      {ClientAuth::kRequireAndVerifyClientCert, {"client.example"}, &good, kServed},
      {ClientAuth::kRequireAndVerifyClientCert, {"client.example"}, &good_other_san, kRefused},
      {ClientAuth::kRequireAndVerifyClientCert, {"client.example"}, &foreign, kRefused},
      {ClientAuth::kRequireAnyClientCert, {"client.example"}, &good_other_san, kRefused},
  };
  // Both versions are run because a refused client certificate surfaces differently in TLS 1.2 and
  // 1.3.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const auto& tc : cases) {
      TLSServerConfig t = Files(server_);
      t.ClientAuthType = tc.auth;
      // Every mode that asks for a client certificate gets the CA file, so only the mode decides
      // the outcome.
      if (tc.auth != ClientAuth::kNoClientCert) t.ClientCAFile = ca_file;
      t.ClientAllowedSans = tc.sans;
      testing::Served served(WithTLS(t));
      ASSERT_FALSE(served.err()) << served.err().Text();
      ClientOptions o = Client(&ca_, tc.client, version);
      std::string got = Healthz(served.port(), o);
      if (tc.want == kServed) {
        EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK"))
            << static_cast<int>(tc.auth) << " " << (tc.client ? "cert" : "none") << " " << version;
      } else {
        EXPECT_THAT(got, StartsWith("refused"))
            << static_cast<int>(tc.auth) << " " << (tc.client ? "cert" : "none") << " " << version;
      }
    }
  }
}

TEST_F(TLSTest, RenewedFilesAreServedAtTheNextConnection) {
  std::mutex mu;
  std::vector<std::string> reports;
  // Guarded by a mutex because the server may call the report from its own threads.
  TLSSource::Report report = [&](const util::Error& err) {
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back(err ? err.Text() : "reloaded");
  };
  testing::Served served(WithTLS(Files(server_)), report);
  ASSERT_FALSE(served.err()) << served.err().Text();
  auto cn = [&] {
    TLSClient c(served.port(), Client(&ca_));
    return c.ok() ? c.PeerCN() : "refused: " + c.error();
  };
  EXPECT_EQ(cn(), "localhost");
  // Unchanged files cause no rebuild and no report.
  EXPECT_EQ(cn(), "localhost");

  Identity renewed = MakeIdentity("renewed", &ca_);
  // Both files change, so the next connection rebuilds the context and serves the new certificate.
  Files(renewed);
  EXPECT_EQ(cn(), "renewed");

  // Halfway through the next renewal, the certificate is new and the key
  // is not: the last good pair stays in use until the key follows.
  Identity third = MakeIdentity("third", &ca_);
  // Only the certificate changes, so the rebuild fails and the previous pair stays in use.
  dir_.Write("cert.pem", third.cert);
  EXPECT_EQ(cn(), "renewed");
  // Nothing changed since the failed build, so there is no second attempt and no second report.
  EXPECT_EQ(cn(), "renewed");
  // Now the key matches, and the next rebuild succeeds.
  dir_.Write("key.pem", third.key);
  EXPECT_EQ(cn(), "third");

  std::lock_guard<std::mutex> lock(mu);
  // One success, one mismatch and one success: one report per change seen.
  ASSERT_EQ(reports.size(), 3u);  // one per change seen, none for unchanged files
  EXPECT_EQ(reports[0], "reloaded");
  EXPECT_THAT(reports[1], HasSubstr("does not match the certificate"));
  EXPECT_EQ(reports[2], "reloaded");
}

}  // namespace
}  // namespace webconfig
