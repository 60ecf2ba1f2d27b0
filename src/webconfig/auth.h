// Basic authentication against the bcrypt hashes of basic_auth_users.
//
// bcrypt is slow by design (about 70 ms at cost 10), so it never runs on
// the caller's thread: a small pool of worker threads, at a lower priority
// than the rest of the service, checks passwords one at a time each.
//
// A flood of wrong passwords must not keep a right one from being checked.
// A connection that has had a wrong password is a known guesser: its
// checks wait until no other check does. Within each of the two, the
// checks take turns by client address (an IPv6 client by its /64), then,
// within an address, by the user name sent; one check from each in turn,
// the oldest first. So a flood delays a login by about one check, unless
// it comes from the login's own address, for the login's own user, on a
// new connection for every guess: nothing tells such guesses from the
// login, which then waits one check for each flooding client, and is
// still never refused (see Limits::max_waiting). A user and password pair
// is remembered once checked (as a keyed hash of both, never the
// password), verified or failed, since the users do not change while the
// service runs: a scraper's later requests and a repeated wrong guess cost
// no bcrypt, and identical pairs that arrive together share one check.
#ifndef CORVANE_WEBCONFIG_AUTH_H_
#define CORVANE_WEBCONFIG_AUTH_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace webconfig {

// The user and password of an Authorization header value in the Basic
// scheme (scheme name in any case, standard base64 with padding, the user
// ending at the first colon). False when the value is anything else.
bool ParseBasicAuth(std::string_view header, std::string* user, std::string* password);

// One bcrypt check through the C library's crypt_r: true when `password`
// gives `hash`. A password holding a NUL byte never matches (crypt_r would
// read only what comes before it).
bool BcryptMatches(const std::string& password, const std::string& hash);

// The cost of a hash as IsBcryptHash accepts it ("$2b$10$..." is 10).
int BcryptCost(std::string_view hash);

// Above this cost a check takes longer than a login should wait: about
// 0.3 s at cost 12 and doubling with each step, on one core of a server,
// and checks that wait add up.
inline constexpr int kSlowCost = 12;

// Warnings about users whose hash is slower than kSlowCost, one line each,
// for the start-up log.
std::vector<std::string> SlowHashWarnings(
    const std::vector<std::pair<std::string, std::string>>& users);

// The address that a client's checks take turns by: the host of a "host:port"
// remote address, an IPv4-mapped IPv6 address as IPv4, any other IPv6
// address as its /64 prefix ("2001:db8:1:2::/64"). Text that is none of
// these is returned as it is.
std::string ClientSource(std::string_view remote_addr);

class Authenticator {
 public:
  enum class Verdict {
    kAllowed,
    kDenied,  // no credentials, malformed ones, an unknown user or a wrong password
    kBusy,    // dropped from a full queue (see Limits::max_waiting), or stopping
  };
  struct Limits {
    int workers = 1;
    // The most checks waiting. When a check comes with the queue full, the
    // oldest check of the address with the most waiting (within it, of the
    // user name with the most) is dropped: a flood crowds out its own
    // checks, never those of an address that has few. 256 checks at cost 10
    // take 18 s, longer than Prometheus waits for a scrape, so a check
    // further back would be answered to nobody; and a connection waiting
    // for its check cannot be closed to make room at the connection cap, so
    // this stays well below the cap.
    size_t max_waiting = 256;
    size_t cache_entries = 1024;    // verified pairs remembered
    size_t failure_entries = 1024;  // failed pairs remembered, the oldest forgotten first
    // Connections that had a wrong password, remembered; more than the
    // connection cap under the unit's open-file limit.
    size_t guessers = 4096;
  };

  // Where a request comes from.
  struct Origin {
    std::string_view remote_addr;  // "host:port", see ClientSource
    uint64_t connection = 0;       // the connection's number; 0: unknown
  };

  // users: user name and bcrypt hash, as checked by IsBcryptHash; at least
  // one. Starts the workers.
  Authenticator(std::vector<std::pair<std::string, std::string>> users, Limits limits);
  // Stops the workers; checks still waiting get kBusy.
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Decides on an Authorization header value (empty when there is none)
  // from `origin`. `done` runs exactly once: at once, on this thread, when
  // no bcrypt is needed (a remembered pair, a malformed header), else later
  // on a worker thread or on the thread of a Check that drops it from a
  // full queue. It must not block.
  void Check(std::string_view authorization, Origin origin, std::function<void(Verdict)> done);

  // bcrypt checks run so far; for tests and benchmarks.
  size_t ChecksRun();

  // The hash an unknown user's password is checked against, so that the
  // answer takes as long as a wrong password's: one fixed hash whose cost
  // is the one most users' hashes have (the lower on a tie), at most
  // kSlowCost. Any user's own cost, however high, never applies to names
  // that do not exist.
  const std::string& UnknownUserHash();

 private:
  // What the workers share with the checks. A worker holds it too: the last
  // reference to the Authenticator may go on a worker thread (a verdict
  // that held the server), and the worker must outlive that.
  struct State;
  static void Work(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;
};

}  // namespace webconfig

#endif  // CORVANE_WEBCONFIG_AUTH_H_
