#include "webconfig/auth.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"
#include "testing/webconfig.h"
#include "webconfig/serving.h"

namespace webconfig {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Verdict = Authenticator::Verdict;

std::string Basic(const std::string& credentials) {
  static const char* const kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  size_t i = 0;
  for (; i + 2 < credentials.size(); i += 3) {
    unsigned n = (unsigned char)credentials[i] << 16 | (unsigned char)credentials[i + 1] << 8 |
                 (unsigned char)credentials[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  size_t rest = credentials.size() - i;
  if (rest > 0) {
    unsigned n = (unsigned char)credentials[i] << 16;
    if (rest == 2) n |= (unsigned char)credentials[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

TEST(ParseBasicAuthTest, Forms) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, password;
  } cases[] = {
      {Basic("alice:secret"), true, "alice", "secret"},
      {"basic " + Basic("alice:secret").substr(6), true, "alice", "secret"},
      {"BASIC " + Basic("a:b:c").substr(6), true, "a", "b:c"},
      {Basic("alice:"), true, "alice", ""},
      {Basic(":pw"), true, "", "pw"},
      {Basic(std::string("a:b\0c", 5)), true, "a", std::string("b\0c", 3)},
      {Basic("no colon"), false, "", ""},
      {"Basic !!!!", false, "", ""},
      {"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"Basic YWxpY2U6c2VjcmV", false, "", ""},    // cut short
      {"Basic YWxpY2U6c2VjcmV0=", false, "", ""},  // padding where none belongs
      {"Basic YQ=a", false, "", ""},               // data after padding
      {"Basic", false, "", ""},
      {"Bearer YWxpY2U6c2VjcmV0", false, "", ""},
      {"", false, "", ""},
      {Basic("alice:" + std::string(1 << 20, 'p')), false, "", ""},  // 1 MiB: not looked at
  };
  for (const auto& tc : cases) {
    std::string user, password;
    EXPECT_EQ(ParseBasicAuth(tc.header, &user, &password), tc.ok) << tc.header.substr(0, 40);
    if (!tc.ok) continue;
    EXPECT_EQ(user, tc.user);
    EXPECT_EQ(password, tc.password);
  }
}

TEST(BcryptTest, AllThreePrefixesAndNoTruncationAtNUL) {
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    std::string hash = testing::Hash("secret", 4, prefix);
    EXPECT_TRUE(BcryptMatches("secret", hash)) << prefix;
    EXPECT_FALSE(BcryptMatches("Secret", hash)) << prefix;
  }
  // crypt_r reads a C string: "secret" followed by anything after a NUL
  // must not pass for "secret".
  EXPECT_FALSE(BcryptMatches(std::string("secret\0more", 11), testing::Hash("secret")));
}

// Runs one check and waits for its verdict.
Verdict CheckNow(Authenticator& auth, const std::string& header) {
  std::promise<Verdict> p;
  auth.Check(header, [&p](Verdict v) { p.set_value(v); });
  auto f = p.get_future();
  if (f.wait_for(10s) != std::future_status::ready) return Verdict::kBusy;
  return f.get();
}

TEST(AuthenticatorTest, VerifiedPairsAreRememberedAndFailuresAreNot) {
  Authenticator auth({{"alice", testing::Hash("secret")}, {"ab", testing::Hash("c")}}, {});
  EXPECT_EQ(CheckNow(auth, Basic("alice:secret")), Verdict::kAllowed);
  EXPECT_EQ(auth.ChecksRun(), 1u);
  EXPECT_EQ(CheckNow(auth, Basic("alice:secret")), Verdict::kAllowed);
  EXPECT_EQ(auth.ChecksRun(), 1u);  // remembered

  struct Case {
    std::string header;
    size_t checks;  // bcrypt runs it costs
  } denied[] = {
      {Basic("alice:wrong"), 1},    {Basic("alice:wrong"), 1},  // failures are checked every time
      {Basic("mallory:secret"), 1},                             // an unknown user costs a check too
      {Basic("a:bc"), 1},                                       // another split of a known pair
      {Basic("alice:secret\r"), 1}, {"", 0},
      {"Basic garbage", 0},         {Basic("alicesecret"), 0},
  };
  for (const auto& tc : denied) {
    size_t before = auth.ChecksRun();
    EXPECT_EQ(CheckNow(auth, tc.header), Verdict::kDenied) << tc.header;
    EXPECT_EQ(auth.ChecksRun() - before, tc.checks) << tc.header;
  }
  EXPECT_EQ(CheckNow(auth, Basic("ab:c")), Verdict::kAllowed);
}

TEST(AuthenticatorTest, AFloodWaitsInABoundedQueue) {
  std::atomic<int> busy{0}, answered{0};
  {
    // Cost 12 keeps the one worker on each check for a while.
    Authenticator::Limits limits;
    limits.max_waiting = 2;
    Authenticator auth({{"alice", testing::Hash("secret", 12)}}, limits);
    for (int i = 0; i < 20; i++) {
      auth.Check(Basic("alice:wrong" + std::to_string(i)), [&](Verdict v) {
        busy += v == Verdict::kBusy;
        answered++;
      });
    }
    EXPECT_GE(busy, 17);  // one being checked, two waiting
  }                       // stopping answers the ones still waiting
  EXPECT_EQ(answered, 20);
}

TEST(AuthenticatorTest, TheLastReferenceMayGoWithAVerdict) {
  // A verdict that holds the server (and through it the Authenticator) can
  // be the last thing holding it, and is then released on a worker thread.
  struct Probe {
    explicit Probe(std::promise<void>* p) : released(p) {}
    ~Probe() { released->set_value(); }
    std::promise<void>* released;
  };
  std::promise<void> released;
  auto auth = std::make_shared<Authenticator>(
      std::vector<std::pair<std::string, std::string>>{{"alice", testing::Hash("secret")}},
      Authenticator::Limits{});
  auto probe = std::make_shared<Probe>(&released);
  auth->Check(Basic("alice:wrong"), [auth, probe](Verdict) {});
  auth.reset();
  probe.reset();
  EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
}

// A plain HTTP/1.1 exchange with the server.
std::string Get(int port, const std::string& headers) {
  testutil::LoopbackClient c(port);
  if (!c.connected()) return "";
  c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers + "\r\n");
  return c.ReadAll();
}

TEST(GateTest, PasswordsRateLimitAndHeaders) {
  Config cfg;
  cfg.Users = {{"alice", testing::Hash("secret")}};
  cfg.Headers = {{"X-Content-Type-Options", "nosniff"}, {"X-Frame-Options", "deny"}};
  testing::Served served(cfg);
  ASSERT_FALSE(served.err());
  struct Case {
    std::string headers, status;
  } cases[] = {
      {"", "HTTP/1.1 401 Unauthorized"},
      {"Authorization: " + Basic("alice:wrong") + "\r\n", "HTTP/1.1 401 Unauthorized"},
      {"Authorization: " + Basic("bob:secret") + "\r\n", "HTTP/1.1 401 Unauthorized"},
      {"Authorization: Basic " + std::string(1000000, 'A') + "\r\n", "HTTP/1.1 401 Unauthorized"},
      {"Authorization: " + Basic("alice:secret") + "\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& tc : cases) {
    std::string reply = Get(served.port(), tc.headers);
    EXPECT_THAT(reply, StartsWith(tc.status + "\r\n")) << tc.headers.substr(0, 60);
    EXPECT_THAT(reply, HasSubstr("\r\nX-Frame-Options: deny\r\n"));
    if (tc.status != "HTTP/1.1 200 OK") {
      EXPECT_THAT(reply, HasSubstr("\r\nWWW-Authenticate: Basic\r\n"));
      EXPECT_THAT(reply, HasSubstr("\r\n\r\nUnauthorized\n"));
    }
  }

  cfg.RateInterval = std::chrono::hours(1);
  cfg.RateBurst = 2;
  testing::Served limited(cfg);
  ASSERT_FALSE(limited.err());
  std::string auth = "Authorization: " + Basic("alice:secret") + "\r\n";
  EXPECT_THAT(Get(limited.port(), auth), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(Get(limited.port(), ""), StartsWith("HTTP/1.1 401 Unauthorized"));
  std::string refused = Get(limited.port(), auth);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 429 Too Many Requests"));
  EXPECT_THAT(refused, HasSubstr("\r\n\r\nToo Many Requests\n"));
}

TEST(GateTest, AFloodOfWrongPasswordsLeavesARememberedUserServed) {
  Config cfg;
  cfg.Users = {{"alice", testing::Hash("secret", 8)}};
  Authenticator::Limits limits;
  limits.max_waiting = 4;
  testing::Served served(cfg, {}, limits);
  ASSERT_FALSE(served.err());
  std::string right = "Authorization: " + Basic("alice:secret") + "\r\n";
  ASSERT_THAT(Get(served.port(), right), StartsWith("HTTP/1.1 200 OK"));
  std::atomic<int> refused{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 8; i++) {
    flood.emplace_back([&] {
      for (int j = 0; j < 25; j++) {
        std::string reply = Get(served.port(), "Authorization: " + Basic("alice:wrong") + "\r\n");
        refused += reply.rfind("HTTP/1.1 401", 0) == 0 || reply.rfind("HTTP/1.1 503", 0) == 0;
      }
    });
  }
  int served_meanwhile = 0;
  for (int i = 0; i < 20; i++) {
    served_meanwhile += Get(served.port(), right).rfind("HTTP/1.1 200 OK", 0) == 0;
  }
  for (auto& t : flood) t.join();
  EXPECT_EQ(refused, 200);
  EXPECT_EQ(served_meanwhile, 20);
}

}  // namespace
}  // namespace webconfig
