// Basic authentication against the bcrypt hashes of basic_auth_users.
//
// bcrypt is slow by design (about 70 ms at cost 10), so it never runs on
// the caller's thread: a small pool of worker threads, at a lower priority
// than the rest of the service, checks passwords one at a time each, and at
// most a fixed number of checks wait for them. A verified user and password
// pair is remembered (as a keyed hash of both, never the password) so that
// a scraper's later requests cost no bcrypt; failures are never remembered.
#ifndef CORVANE_WEBCONFIG_AUTH_H_
#define CORVANE_WEBCONFIG_AUTH_H_

#include <cstddef>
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

class Authenticator {
 public:
  enum class Verdict {
    kAllowed,
    kDenied,  // no credentials, malformed ones, an unknown user or a wrong password
    kBusy,    // too many checks already waiting: not looked at
  };
  struct Limits {
    int workers = 1;
    size_t max_waiting = 32;
    size_t cache_entries = 1024;  // verified pairs remembered
  };

  // users: user name and bcrypt hash, as checked by IsBcryptHash; at least
  // one. Starts the workers.
  Authenticator(std::vector<std::pair<std::string, std::string>> users, Limits limits);
  // Stops the workers; checks still waiting get kBusy.
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Decides on an Authorization header value (empty when there is none).
  // `done` runs exactly once: at once, on this thread, when no bcrypt is
  // needed (a remembered pair, a malformed header, a full queue), else
  // later on a worker thread. It must not block.
  void Check(std::string_view authorization, std::function<void(Verdict)> done);

  // bcrypt checks run so far; for tests and benchmarks.
  size_t ChecksRun();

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
