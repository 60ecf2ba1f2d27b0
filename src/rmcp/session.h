// An RMCP+ session with one BMC that lives across scrapes: opened at first
// need, reused by every request, refreshed before the BMC's idle time-out
// would end it, re-opened once when a request finds it gone, and closed
// with Close Session when its owner says so or goes away.
//
// All sessions of the process run on one engine thread and share one UDP
// socket per address family; a session costs a small record and a timer,
// no thread and no descriptor. Requests to one BMC are sent one at a time;
// each is retransmitted with back-off until its answer comes or its time
// is up. Replies that cannot be trusted (malformed, wrong session or peer,
// failed integrity, replayed or out-of-window sequence numbers, answers to
// something not asked) are dropped and counted, never used.
//
// A wrong user name or password is reported at once and not tried again
// with the same password for `authHoldOff`, so that scrapes never lock the
// account out.
#ifndef CORVANE_RMCP_SESSION_H_
#define CORVANE_RMCP_SESSION_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bmc/backend.h"
#include "rmcp/codec.h"
#include "rmcp/requester.h"
#include "util/context.h"
#include "util/duration.h"
#include "util/error.h"

namespace rmcp {

namespace detail {
class Engine;
}

struct SessionOptions {
  std::string host;  // a name (resolved at each session open) or an address
  uint16_t port = 623;
  std::string user;  // at most 16 bytes; empty for the anonymous user
  // The password (at most 20 bytes), or the file it is read from
  // (ipmi::ReadPasswordFile) when passwordFile is set: by each request that
  // finds no session open, so that a new password counts from the next
  // session on. A session re-opened within a request uses the password it
  // was opened with.
  std::string password;
  std::string passwordFile;
  // A request may take `timeout` for each of its 1 + `retries` attempts'
  // worth of time (a negative `retries` counts as 0), and no longer than
  // the caller's context; within that it is sent again after 1/8 of
  // `timeout` (at least 50 ms, at most 1 s), then after twice as long each
  // time, at most 4 s.
  util::Duration timeout = std::chrono::seconds(10);
  int64_t retries = 0;
  // 0: the strongest the BMC offers of 17 and 3 (3 when it does not say);
  // else 3 or 17.
  int cipherSuite = 0;
  Privilege privilege = Privilege::kAdministrator;
  std::string bmcKey;  // K_G, at most 20 bytes; empty: none
  // A session idle this long is refreshed with a Get Device ID, so that
  // the BMC does not end it: BMCs end idle sessions after 30 to 60 s
  // (ipmi_sim 2.0.33 after 30 s, measured), and a fleet scraped once a
  // minute would otherwise open a session per scrape. One left without a
  // caller's request for `linger` is closed, to be opened again when needed.
  util::Duration keepalive = std::chrono::seconds(20);
  util::Duration linger = std::chrono::minutes(10);
  // How long a password the BMC refused is not tried again (a changed
  // password file is tried at once).
  util::Duration authHoldOff = std::chrono::minutes(5);
};

// What a session has done since it was made.
using Counters = bmc::SessionCounters;

class Session : public Requester {
 public:
  // Checks the options (the password file is read only when a session
  // opens) and joins the process's engine, which loads libcrypto.
  static util::Error New(SessionOptions opts, std::unique_ptr<Session>* out);
  // Closes the session at the BMC without waiting for it. REQUIRES: no
  // call of this session in progress.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Errors: kDeadlineExceeded when the BMC did not answer in time (or the
  // caller's deadline passed), kCanceled when the caller's context was
  // cancelled, kResourceExhausted when no descriptor could be had, and
  // plain errors that say what went wrong (wrong password, refused
  // session, a request the engine cannot send).
  util::Error Do(const util::Context& ctx, const Request& req, Response* out) override;

  // Sends Close Session, after any request already waiting; the next
  // request opens a new session.
  void Close();

  Counters counters() const;
  // True while a session is open at the BMC.
  bool active() const;

  struct Core;

 private:
  Session(std::shared_ptr<detail::Engine> engine, std::shared_ptr<Core> core);
  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<Core> core_;
};

// The errors Session::New gives for these options, without making one (and
// without loading libcrypto): for a start-up check.
util::Error CheckSessionOptions(const SessionOptions& opts);

// Keeps the process's engine (its thread and sockets) from the first call
// until the process ends, so that targets coming and going neither start
// nor stop it. Loads libcrypto. Without it the engine ends with its last
// session.
util::Error KeepEngine();

// For the process's stop: every session open is told Close Session, all at
// once, and waited for at most `budget`; requests under way or waiting fail
// with kCanceled. Nothing when no session was ever made. A later request
// opens a session anew.
void CloseSessions(util::Duration budget);

// "administrator", "operator", "user", "callback".
const char* PrivilegeName(Privilege p);

}  // namespace rmcp

#endif  // CORVANE_RMCP_SESSION_H_
