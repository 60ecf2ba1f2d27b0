/*
 * Tests Basic-auth parsing, bcrypt matching, client grouping and the Authenticator's remembering,
 * turn-taking and dropping, then two runs of the full gate over loopback HTTP. Unit tests call
 * Authenticator::Check directly and collect verdicts either through a promise (CheckNow) or
 * through Order, which records the sequence in which verdicts arrive so that fairness can be
 * asserted as a bound on positions. The queueing tests use the default single worker and cost-10
 * hashes so checks pile up faster than they run. They then count callbacks only after the
 * Authenticator's scope ends, when the destructor has answered whatever still waited.
 */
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
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"
#include "testing/webconfig.h"
#include "webconfig/serving.h"
#include "webconfig/webconfig.h"

namespace webconfig {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Verdict = Authenticator::Verdict;

// Builds an Authorization value by encoding `credentials` in standard padded base64 after "Basic
// ", so cases can hold bytes such as NUL or a megabyte password. Example: "a:b:c" is five bytes,
// one full group of three plus two left over, giving eight characters ending in one "=".
std::string Basic(const std::string& credentials) {
  static const char* const kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  size_t i = 0;
  // Only whole three-byte groups here: for five bytes the loop runs at i=0, then stops at i=3
  // because 3+2 < 5 fails.
  for (; i + 2 < credentials.size(); i += 3) {
    // The unsigned char casts keep bytes of 0x80 and above from sign-extending into the upper bits
    // of n.
    unsigned n = (unsigned char)credentials[i] << 16 | (unsigned char)credentials[i + 1] << 8 |
                 (unsigned char)credentials[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // One byte left over yields two characters plus "==", two bytes yield three characters plus "=".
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

// Covers the split at the first colon, empty user or password, a kept NUL, any case of the scheme
// name, cut-short or misplaced padding, other schemes, and an oversized value refused outright.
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
    // The header is shortened to 40 characters in the failure message so the 1 MiB case does not
    // flood the log.
    EXPECT_EQ(ParseBasicAuth(tc.header, &user, &password), tc.ok) << tc.header.substr(0, 40);
    if (!tc.ok) continue;
    EXPECT_EQ(user, tc.user);
    EXPECT_EQ(password, tc.password);
  }
}

// For each bcrypt prefix, a hash of "secret" accepts only the exact password, letter case
// included.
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
Verdict CheckNow(Authenticator& auth, const std::string& header,
                 Authenticator::Origin from = {"127.0.0.1:40000", 0}) {
  // A verdict not ready within 10 s is reported as kBusy, so a stuck check fails the caller's
  // expectation instead of hanging the test.
  std::promise<Verdict> p;
  auth.Check(header, from, [&p](Verdict v) { p.set_value(v); });
  auto f = p.get_future();
  if (f.wait_for(10s) != std::future_status::ready) return Verdict::kBusy;
  return f.get();
}

// Each row checks both the verdict and how many bcrypt runs it cost, measured as the change in
// ChecksRun around a completed check.
TEST(AuthenticatorTest, CheckedPairsAreRemembered) {
  Authenticator auth({{"alice", testing::Hash("secret")}, {"ab", testing::Hash("c")}}, {});
  EXPECT_EQ(CheckNow(auth, Basic("alice:secret")), Verdict::kAllowed);
  EXPECT_EQ(auth.ChecksRun(), 1u);
  EXPECT_EQ(CheckNow(auth, Basic("alice:secret")), Verdict::kAllowed);
  EXPECT_EQ(auth.ChecksRun(), 1u);  // remembered

  struct Case {
    std::string header;
    size_t checks;  // bcrypt runs it costs
  } denied[] = {
      {Basic("alice:wrong"), 1},
      {Basic("alice:wrong"), 0},     // a failure is remembered too
      {Basic("mallory:secret"), 1},  // an unknown user costs a check
      {Basic("mallory:secret"), 0},
      {Basic("a:bc"), 1},  // another split of a known pair
      {Basic("alice:secret\r"), 1},
      {"", 0},
      {"Basic garbage", 0},
      {Basic("alicesecret"), 0},
      {Basic("alice:wrong") + "\n", 0},  // the same pair, spelt otherwise
  };
  for (const auto& tc : denied) {
    size_t before = auth.ChecksRun();
    EXPECT_EQ(CheckNow(auth, tc.header), Verdict::kDenied) << tc.header;
    EXPECT_EQ(auth.ChecksRun() - before, tc.checks) << tc.header;
  }
  // Allowing "ab:c" last shows that denying "a:bc", which joins to the same bytes, was remembered
  // as a different pair.
  EXPECT_EQ(CheckNow(auth, Basic("ab:c")), Verdict::kAllowed);
}

// Eight identical checks are queued without waiting, so later ones arrive while the first is still
// queued or running and must join it; a wrong and a right password each cost exactly one bcrypt
// run.
TEST(AuthenticatorTest, IdenticalPairsArrivingTogetherShareOneCheck) {
  Authenticator auth({{"alice", testing::Hash("secret", 8)}}, {});
  for (std::string password : {"wrong", "secret"}) {
    size_t before = auth.ChecksRun();
    std::vector<std::promise<Verdict>> verdicts(8);
    for (auto& p : verdicts) {
      auth.Check(Basic("alice:" + password), {"127.0.0.1:1", 0},
                 [&p](Verdict v) { p.set_value(v); });
    }
    for (auto& p : verdicts) {
      EXPECT_EQ(p.get_future().get(), password == "secret" ? Verdict::kAllowed : Verdict::kDenied);
    }
    EXPECT_EQ(auth.ChecksRun() - before, 1u) << password;
  }
}

// Verdicts in the order they came, by label.
class Order {
 public:
  // Labels must be unique: verdicts are kept by label and Await reports the first place the label
  // appears.
  std::function<void(Verdict)> Note(std::string label) {
    return [this, label](Verdict v) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(label);
      verdicts_[label] = v;
      cv_.notify_all();
    };
  }
  // Waits for the verdict of `label`; its place in the order, or -1.
  int Await(const std::string& label) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns after 20 s even without the verdict; the label is then absent from seen_ and -1
    // comes back.
    cv_.wait_for(lock, 20s, [&] { return verdicts_.count(label) != 0; });
    for (size_t i = 0; i < seen_.size(); i++) {
      if (seen_[i] == label) return static_cast<int>(i);
    }
    return -1;
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(seen_.size());
  }
  // at() throws for a label never answered, so call this only after Await found it.
  Verdict Of(const std::string& label) {
    std::lock_guard<std::mutex> lock(mu_);
    return verdicts_.at(label);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  std::map<std::string, Verdict> verdicts_;
};

// Twelve wrong guesses for alice from one address, then bob from that address and alice from an
// IPv6 address. All use connection 0, so this test is about taking turns by address and user, not
// about marking guessers.
TEST(AuthenticatorTest, AFloodDelaysOtherClientsAndUsersByOneCheckATurn) {
  Order order;
  {
    // Cost 10 keeps the one worker on each check far longer than queueing
    // takes.
    Authenticator auth(
        {{"alice", testing::Hash("secret", 10)}, {"bob", testing::Hash("builder", 10)}}, {});
    for (int i = 0; i < 12; i++) {
      auth.Check(Basic("alice:guess" + std::to_string(i)), {"10.0.0.1:5000", 0},
                 order.Note("flood" + std::to_string(i)));
    }
    // Another user from the flood's address, and the flooded user from
    // another address.
    int before_bob = order.Count();
    auth.Check(Basic("bob:builder"), {"10.0.0.1:5001", 0}, order.Note("bob"));
    int before_alice = order.Count();
    auth.Check(Basic("alice:secret"), {"[2001:db8::1]:5000", 0}, order.Note("alice"));
    // Between queueing and verdict: the check running, the flood's next and
    // the other address's next at most.
    EXPECT_LE(order.Await("alice") - before_alice, 3);
    // Bob shares the flood's address, so besides the running check he can wait for the flood's
    // next turn and the IPv6 address's turn within that rotation.
    EXPECT_LE(order.Await("bob") - before_bob, 4);
    EXPECT_EQ(order.Of("alice"), Verdict::kAllowed);
    EXPECT_EQ(order.Of("bob"), Verdict::kAllowed);
  }  // stopping answers the ones still waiting
  // Twelve guesses plus bob and alice: the destructor answered every guess not yet checked.
  EXPECT_EQ(order.Count(), 14);
}

TEST(AuthenticatorTest, ConnectionsThatHadAWrongPasswordWaitForTheOthers) {
  Order order;
  {
    Authenticator auth({{"alice", testing::Hash("secret", 10)}}, {});
    // Connection 100 makes alice:wrong a remembered failure, so the twelve repeats below are
    // answered without bcrypt but still mark connections 1 to 12 as having had a wrong password.
    EXPECT_EQ(CheckNow(auth, Basic("alice:wrong"), {"10.0.0.1:4000", 100}), Verdict::kDenied);
    // Twelve connections repeat that guess (answered without a check), then
    // guess anew, as a client that floods on keep-alive connections does.
    for (uint64_t c = 1; c <= 12; c++) {
      EXPECT_EQ(CheckNow(auth, Basic("alice:wrong"), {"10.0.0.1:5000", c}), Verdict::kDenied);
    }
    // These twelve new guesses come from marked connections, so they wait behind checks from
    // connections not marked.
    for (uint64_t c = 1; c <= 12; c++) {
      auth.Check(Basic("alice:guess" + std::to_string(c)), {"10.0.0.1:5000", c},
                 order.Note("guess" + std::to_string(c)));
    }
    // The login comes from the guessers' address, for their user, on a
    // connection of its own, as does a guess that came just before it.
    auth.Check(Basic("alice:new-guess"), {"10.0.0.1:5000", 50}, order.Note("new guess"));
    int before = order.Count();
    auth.Check(Basic("alice:secret"), {"10.0.0.1:6000", 51}, order.Note("login"));
    // The check running, then the new guess, which came first.
    EXPECT_LE(order.Await("login") - before, 2);
    EXPECT_EQ(order.Of("login"), Verdict::kAllowed);
    EXPECT_LT(order.Await("new guess"), order.Await("login"));
  }
  // Twelve guesses, the new guess and the login; the thirteen CheckNow calls were not recorded by
  // Order.
  EXPECT_EQ(order.Count(), 14);
}

TEST(AuthenticatorTest, AFullQueueDropsTheBusiestClientsOldestCheck) {
  Order order;
  {
    Authenticator::Limits limits;
    limits.max_waiting = 3;
    Authenticator auth({{"alice", testing::Hash("secret", 10)}}, limits);
    for (int i = 0; i < 20; i++) {
      auth.Check(Basic("alice:wrong" + std::to_string(i)), {"10.0.0.1:5000", 0},
                 order.Note("flood" + std::to_string(i)));
    }
    auth.Check(Basic("alice:secret"), {"10.0.0.2:5000", 0}, order.Note("other"));
    auth.Check(Basic("alice:wrong20"), {"10.0.0.1:5000", 0}, order.Note("newest"));
    order.Await("other");
    EXPECT_EQ(order.Of("other"), Verdict::kAllowed);
    int busy = 0;
    for (int i = 0; i < 20; i++) {
      order.Await("flood" + std::to_string(i));
      busy += order.Of("flood" + std::to_string(i)) == Verdict::kBusy;
    }
    EXPECT_GE(busy, 17);  // one checked at first, the others crowded out by the newer
    EXPECT_NE(order.Of("flood19"), Verdict::kBusy);
    // When Await finds no verdict it returns -1, so Of is skipped and the expectation fails as
    // kBusy.
    EXPECT_EQ(order.Await("newest") >= 0 ? order.Of("newest") : Verdict::kBusy, Verdict::kDenied);
  }
  // Twenty guesses, "other" and "newest", each answered once, checked or dropped.
  EXPECT_EQ(order.Count(), 22);
}

TEST(AuthenticatorTest, UnknownUsersAreCheckedAtOneBoundedCost) {
  std::string slow = testing::Hash("secret", 4);
  // Characters 4 and 5 are the two cost digits of "$2b$NN$".
  slow.replace(4, 2, "31");  // hours of bcrypt: never run in this test
  struct Case {
    std::vector<int> costs;
    std::string want;
  } cases[] = {
      {{10}, "$2b$10$"},    {{5}, "$2b$05$"},  {{10, 12, 10}, "$2b$10$"},
      {{4, 31}, "$2b$04$"}, {{31}, "$2b$12$"}, {{13, 13, 12}, "$2b$12$"},
  };
  for (const auto& tc : cases) {
    std::vector<std::pair<std::string, std::string>> users;
    for (int cost : tc.costs) {
      std::string hash = testing::Hash("x", 4);
      // Pads single-digit costs to two digits, e.g. 5 becomes "05", so the hash keeps its fixed
      // layout.
      hash.replace(4, 2, (cost < 10 ? "0" : "") + std::to_string(cost));
      users.emplace_back("u" + std::to_string(users.size()), hash);
    }
    Authenticator auth(users, {});
    const std::string& unknown = auth.UnknownUserHash();
    EXPECT_THAT(unknown, StartsWith(tc.want));
    EXPECT_TRUE(IsBcryptHash(unknown)) << unknown;
  }

  // A slow hash listed first costs an unknown name nothing.
  Authenticator auth({{"slow", slow}, {"alice", testing::Hash("secret")}}, {});
  // The two costs tie, so the lower, not 31, applies to "nobody"; the two runs are nobody's and
  // alice's.
  EXPECT_EQ(CheckNow(auth, Basic("nobody:secret")), Verdict::kDenied);
  EXPECT_EQ(CheckNow(auth, Basic("alice:secret")), Verdict::kAllowed);
  EXPECT_EQ(auth.ChecksRun(), 2u);
  // The stand-in is a hash crypt_r works through in full, not one it
  // refuses at once.
  EXPECT_FALSE(BcryptMatches("secret", auth.UnknownUserHash()));
  crypt_data data{};
  // crypt_r given the hash as its setting must return a full 60-character bcrypt string sharing
  // the 29-character prefix of cost and salt, which shows it hashed rather than failing early.
  const char* got = crypt_r("secret", auth.UnknownUserHash().c_str(), &data);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got).substr(0, 29), auth.UnknownUserHash().substr(0, 29));
  EXPECT_EQ(std::strlen(got), 60u);

  // Only "slow" is warned about; "twelve" sits exactly at kSlowCost. Expected time: 70 ms ×
  // 2^(31−10) = 146800.64 s, shown as 40h46m41s.
  std::vector<std::string> warnings = SlowHashWarnings(
      {{"slow", slow}, {"alice", testing::Hash("secret")}, {"twelve", "$2b$12$" + slow.substr(7)}});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("webconfig: the password hash of user \"slow\" has cost 31: "
                                      "a check takes about 40h46m41s (70ms at cost 10)"));
  // The warning must not carry the hash's salt and digest.
  EXPECT_THAT(warnings[0], Not(HasSubstr(slow.substr(7))));
}

TEST(ClientSourceTest, AddressesTakeTurnsByHostAndIPv6ByPrefix) {
  struct Case {
    std::string remote, want;
  } cases[] = {
      {"127.0.0.1:40000", "127.0.0.1"},
      {"[::1]:40000", "::/64"},
      {"[2001:db8:1:2:3:4:5:6]:1", "2001:db8:1:2::/64"},
      {"[2001:DB8:1:2::ffff]:1", "2001:db8:1:2::/64"},
      {"[::ffff:10.1.2.3]:80", "10.1.2.3"},
      {"[::FFFF:a01:203]:80", "10.1.2.3"},
      {"[fe80::1%eth0]:80", "fe80::/64"},
      {"10.1.2.3", "10.1.2.3"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ClientSource(tc.remote), tc.want) << tc.remote;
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
  // After both resets, the pending callback alone holds the Authenticator and the probe, so they
  // are released when a worker finishes with it; the promise is fulfilled only then.
  auth->Check(Basic("alice:wrong"), {"127.0.0.1:1", 0}, [auth, probe](Verdict) {});
  auth.reset();
  probe.reset();
  EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
}

// A plain HTTP/1.1 exchange with the server.
std::string Get(int port, const std::string& headers) {
  testutil::LoopbackClient c(port);
  // An empty reply makes the caller's StartsWith fail instead of touching a missing connection;
  // "Connection: close" lets ReadAll end when the server closes.
  if (!c.connected()) return "";
  c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers + "\r\n");
  return c.ReadAll();
}

// Every reply, refusals included, must carry the configured headers; each 401 also carries the
// Basic challenge and an "Unauthorized" body, and the 1 MB value is refused like any malformed
// one.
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

  // A burst of two within an hour: the 200 and the 401 both spend it, so the third request is
  // refused with 429 although its password is right.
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

// Sixty-four threads guess bob's password, each guess on a new connection from the loopback
// address bob uses. Alice's pair is remembered from the first request, so her twenty logins need
// no bcrypt while the flood runs.
TEST(GateTest, AFloodOfWrongPasswordsNeitherLocksOutANewLoginNorSlowsARememberedOne) {
  Config cfg;
  cfg.Users = {{"alice", testing::Hash("secret", 6)}, {"bob", testing::Hash("builder", 6)}};
  testing::Served served(cfg);
  ASSERT_FALSE(served.err());
  std::string alice = "Authorization: " + Basic("alice:secret") + "\r\n";
  ASSERT_THAT(Get(served.port(), alice), StartsWith("HTTP/1.1 200 OK"));
  // Bob's password, guessed from many connections on the address bob logs
  // in from: nothing tells his login from the guesses, yet it is checked.
  std::atomic<bool> stop{false};
  std::atomic<int> guesses{0}, refused{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 64; i++) {
    flood.emplace_back([&, i] {
      for (int j = 0; !stop; j++) {
        std::string guess = "bob:guess" + std::to_string(i) + "-" + std::to_string(j);
        std::string reply = Get(served.port(), "Authorization: " + Basic(guess) + "\r\n");
        guesses++;
        // rfind at position 0 tests the prefix; any other reply, including an empty one from a
        // failed connection, counts as refused.
        refused += reply.rfind("HTTP/1.1 401", 0) == 0 ? 0 : 1;
      }
    });
  }
  while (guesses < 64) std::this_thread::sleep_for(10ms);
  int served_meanwhile = 0;
  for (int i = 0; i < 20; i++) {
    served_meanwhile += Get(served.port(), alice).rfind("HTTP/1.1 200 OK", 0) == 0;
  }
  std::string bob = Get(served.port(), "Authorization: " + Basic("bob:builder") + "\r\n");
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_THAT(bob, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_EQ(served_meanwhile, 20);
  EXPECT_EQ(refused, 0);  // every guess was checked and got 401, none 503
}

}  // namespace
}  // namespace webconfig
