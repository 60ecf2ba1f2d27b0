/*
 * Runs IPMI v2.0 / RMCP+ sessions with a BMC over UDP through a shared Engine, whose io thread
 * does all protocol work. Session::Do gathers open parameters, posts an Op to Core::Enqueue and
 * sleeps on the Op's condition variable. Pump moves queued Ops one at a time into the single
 * Exchange, first opening the session when needed: authentication capabilities, cipher suites,
 * Open Session, RAKP 1 to 4, and an optional privilege raise. Answers come in through the Receiver
 * overrides, which match them to the Exchange and complete the Op. Retransmission, keepalive and
 * the linger close run on generation-stamped timers, and a smoothed round trip sets the
 * retransmission wait.
 */
#include "rmcp/session.h"

#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ipmi/client.h"
#include "openssl/openssl.h"
#include "rmcp/commands.h"
#include "rmcp/engine.h"

namespace rmcp {

using detail::Engine;
using detail::udp;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

util::MonoTime Now() { return std::chrono::steady_clock::now(); }

constexpr uint8_t kConsoleAddr = 0x81;  // remote console software ID 0x40, as a slave address
constexpr uint8_t kBMCAddr = 0x20;
// Combined with the privilege level to form the RAKP 1 role byte. The same role byte also feeds
// the RAKP 2 check and the integrity key, so all three must agree.
constexpr uint8_t kNameOnlyLookup = 0x10;
// The status sent in a one-off RAKP 3 when the BMC's RAKP 2 code does not match.
constexpr uint8_t kStatusBadICV = 0x0f;
// Length limits checked by CheckSessionOptions, and checked again in Do for a password read from a
// file. The BMC key shares the password limit.
constexpr size_t kMaxUser = 16;
constexpr size_t kMaxPassword = 20;
// Caps a single retransmission wait, including the doubling in Transmit, and the upper bound in
// RTO.
constexpr util::Duration kMaxRTO = 4s;
// A close started by Pump gets at most this long, or the session timeout if that is shorter.
constexpr util::Duration kCloseBudget = 1s;
// How much earlier than the caller the engine gives up, so that the engine's error reaches the
// caller first.
constexpr util::Duration kReportMargin = 5ms;

// Built by Do on the caller's thread, so the password file read and the name lookup happen there
// rather than on the engine's thread.
struct OpenParams {
  udp::endpoint peer;
  std::string password;
};

// One thing asked of the session: a caller's request (with a waiter), a
// keepalive or a close (without one).
struct Op {
  enum class Kind { kUser, kKeepalive, kClose } kind = Kind::kUser;
  Request req;
  // Used only for kUser Ops. Pump fails a queued request once now reaches this deadline, and
  // FailUsers compares it with a cutoff. Keepalive and close Ops leave it at zero.
  util::MonoTime deadline{};
  // Fresh address and password, read by the caller when no session was
  // open; the session keeps the latest for re-opening.
  std::optional<OpenParams> open;
  // This request has opened (or re-opened) the session once already.
  bool usedOpen = false;

  // Written on the engine's thread before `done` is set.
  Response resp;
  util::Error err;
  // Set with release and read with acquire, so the resp and err written before it are visible to
  // the waiter that sees it.
  std::atomic<bool> done{false};
  // Set by a waiter that stopped waiting. Pump then drops the Op without running it, even before
  // Abandon reaches the engine's thread.
  std::atomic<bool> abandoned{false};
  // The waiter sleeps on `cv` under `mu`; the engine notifies it once
  // `done` is set. No descriptor per waiter: an exporter with thousands
  // of scrapes in flight would run out of them.
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // the waiter's context; under mu
};

// The order matters: InSession treats kSetPrivilege and every later step as sealed with the
// session keys, and the earlier steps as set-up messages.
enum class Step : uint8_t {
  kAuthCaps,
  kCipherSuites,
  kOpenSession,
  kRAKP1,
  kRAKP3,
  kSetPrivilege,
  kRequest,
  kKeepalive,
  kClose,
};

bool InSession(Step s) { return s >= Step::kSetPrivilege; }

// kRequest leaves the switch and is named by its netFn and command, because a caller's request has
// no fixed name.
std::string StepName(Step s, const Message& m) {
  switch (s) {
    case Step::kAuthCaps:
      return "Get Channel Authentication Capabilities";
    case Step::kCipherSuites:
      return "Get Channel Cipher Suites";
    case Step::kOpenSession:
      return "Open Session Request";
    case Step::kRAKP1:
      return "RAKP 1";
    case Step::kRAKP3:
      return "RAKP 3";
    case Step::kSetPrivilege:
      return "Set Session Privilege Level";
    case Step::kKeepalive:
      return "keepalive Get Device ID";
    case Step::kClose:
      return "Close Session";
    case Step::kRequest:
      break;
  }
  return fmt::format("request netFn 0x{:02x} command 0x{:02x}", m.netFn, m.cmd);
}

struct AtomicCounters {
  std::atomic<uint64_t> opened{0}, requests{0}, retransmissions{0}, timeouts{0}, dropped{0};
};

// These counters are read only as figures by Session::counters, never to order other memory.
void Inc(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// Strips the brackets from a bracketed IPv6 literal and takes only the first address returned. The
// port is set afterwards because the lookup is given no service. For EAI_SYSTEM the reason comes
// from errno.
util::Error Resolve(const std::string& host, uint16_t port, udp::endpoint* out) {
  std::string name = host;
  // A size over 2 leaves a bare "[]" unchanged.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return util::Error::New(fmt::format("lookup {}: {}", host, why));
  }
  udp::endpoint e;
  std::memcpy(e.data(), res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  e.port(port);
  *out = e;
  return {};
}

}  // namespace

// Any value not named in the switch, kHighest included, reads as highest.
const char* PrivilegeName(Privilege p) {
  switch (p) {
    case Privilege::kCallback:
      return "callback";
    case Privilege::kUser:
      return "user";
    case Privilege::kOperator:
      return "operator";
    case Privilege::kAdministrator:
      return "administrator";
    case Privilege::kHighest:
      break;
  }
  return "highest";
}

// The state machine of one session. Everything but the atomics and the
// constructor runs on the engine's thread.
struct Session::Core : detail::Receiver, std::enable_shared_from_this<Session::Core> {
  Core(Engine* e, SessionOptions o)
      : engine(e), opts(std::move(o)), timer(e->io()), idleTimer(e->io()) {
    // rto0 is an eighth of the timeout, kept between 50 ms and 1 s. A 2 s timeout gives 250 ms,
    // and a 20 s timeout gives 1 s.
    rto0 = std::clamp<util::Duration>(opts.timeout / 8, 50ms, 1s);
    target = fmt::format("{}:{}", opts.host, opts.port);
  }

  Engine* const engine;
  const SessionOptions opts;
  util::Duration rto0;
  // The round trip of this BMC, smoothed over the exchanges answered at the
  // first try (RFC 6298's estimator). The first retransmission waits for
  // rto0, or longer once the BMC (or this busy exporter) answers slower:
  // never sooner, so that no BMC sees more retransmissions than before.
  util::Duration srtt{}, rttvar{};
  // Until the first clean sample, RTO works from rto0.
  bool haveRTT = false;
  // After an answer that needed a retransmission, whose send it answered
  // is unknown: the next exchange starts from the wait that got it (Karn).
  util::Duration backedOff{};
  std::string target;  // host:port, for the errors
  AtomicCounters counters;
  // Read from callers' threads without the engine: Do checks it to decide whether to gather open
  // parameters, and Session::active reports it. Activated sets it and DropSession clears it, each
  // paired with the engine's session count.
  std::atomic<bool> active{false};

  asio::steady_timer timer;
  // Every path that ends an exchange (an answer, an abandon, a failure, a stop) bumps this. A
  // pending wake-up then finds a different value and returns.
  uint64_t timerGen = 0;
  asio::steady_timer idleTimer;
  uint64_t idleGen = 0;
  util::MonoTime idleAt = util::MonoTime::max();  // when the idle timer fires
  // Served front first. The Op being exchanged stays queued until its outcome removes it, so a
  // timed-out request can be served again after a re-open.
  std::vector<std::shared_ptr<Op>> queue;
  enum class Phase { kNone, kOpening, kActive } phase = Phase::kNone;
  // Set by the destructor. The close that ends the session then also detaches the Core.
  bool shuttingDown = false;
  // Once set, Enqueue completes every new Op at once and Pump does nothing.
  bool detached = false;

  // The address and password of the last (or next) open.
  OpenParams params;
  bool haveParams = false;
  udp::endpoint peer;
  bool watching = false;

  // The session.
  uint32_t consoleSID = 0;
  uint32_t bmcSID = 0;
  CipherSuite suite;
  SessionKeys keys;
  uint32_t outSeq = 0;
  // 0 means nothing has been received yet in this session, and AcceptSequence then takes any
  // nonzero sequence.
  uint32_t inHighest = 0;
  uint32_t inSeen = 0;  // bit n: inHighest - n was received
  // Six bits wide, so 63 is followed by 0. The first message gets 1.
  uint8_t rqSeq = 0;

  // Opening it.
  util::MonoTime openDeadline{};
  // Taken from the authentication capabilities and used only to word a RAKP 4 mismatch.
  bool kgSet = false;
  // Pieces of the cipher suite list, gathered over successive requests. suiteIndex is the list
  // index of the latest request, up to 0x3f.
  Bytes suiteRecords;
  uint8_t suiteIndex = 0;
  // Incremented before each set-up message. A reply must echo the tag of the exchange in flight.
  uint8_t tag = 0;
  // The console and BMC randoms from RAKP 1 and RAKP 2, reused for the integrity key and the RAKP
  // 4 check.
  Random rm{}, rc{};
  GUID guid{};
  uint8_t role = 0;
  // Held only between RAKP 2 and RAKP 4. It is wiped once K1 and K2 are derived, and wiped again
  // on any drop.
  Bytes sik;

  // The one request in flight.
  struct Exchange {
    Step step = Step::kRequest;
    Bytes datagram;  // as sent, before a session; a session's is sealed anew each time
    Message msg;     // the IPMI request, to match the answer
    uint8_t tag = 0;
    util::MonoTime start{}, deadline{};
    // The wait before the next send. Transmit doubles it after each send, up to kMaxRTO.
    util::Duration rto{};
    int sends = 0;
    // Null for the set-up steps and for the privilege raise.
    std::shared_ptr<Op> op;
  };
  // Empty when nothing is in flight. Pump starts new work only while it is empty.
  std::optional<Exchange> x;

  // lastActivity is refreshed by each answer and by Activated, and it drives keepalives.
  // lastUserOp is refreshed by each queued caller request, and it drives the linger close.
  util::MonoTime lastActivity{};
  util::MonoTime lastUserOp{};

  // After a failure blamed on the credentials, opens that use the same password fail without
  // contacting the BMC until authUntil. A changed password, such as a rewritten password file, is
  // tried at once.
  bool authFailed = false;
  util::Error authErr;
  util::MonoTime authUntil{};
  std::string authPassword;

  // ---- queue ----

  void Enqueue(std::shared_ptr<Op> op) {
    // After Detach nothing is queued. The Op completes at once so that its waiter wakes.
    if (detached) {
      Complete(op, util::Error::New(util::Code::kCanceled, "the session is closed"));
      return;
    }
    if (op->kind == Op::Kind::kUser) lastUserOp = Now();
    queue.push_back(std::move(op));
    Pump();
  }

  void Complete(const std::shared_ptr<Op>& op, util::Error err) {
    op->err = std::move(err);
    op->done.store(true, std::memory_order_release);
    // Taking mu before notifying means a waiter that is between its predicate check and its sleep
    // cannot miss the wake-up.
    std::lock_guard lock(op->mu);
    op->cv.notify_one();
  }

  void Remove(const std::shared_ptr<Op>& op) { std::erase(queue, op); }

  void Abandon(const std::shared_ptr<Op>& op) {
    // An abandoned Op that is in flight has its exchange dropped and its timer outdated, so the
    // next Op can start. A late answer then matches no exchange and is counted as dropped.
    if (x && x->op == op) {
      x.reset();
      ++timerGen;
    }
    Remove(op);
    Pump();
  }

  // Fails the callers' requests due by `due`.
  void FailUsers(const util::Error& err, util::MonoTime due) {
    std::vector<std::shared_ptr<Op>> keep;
    for (auto& op : queue) {
      // Keepalive and close Ops always survive. With due at its maximum every caller request
      // fails; with openDeadline, only the requests that could not outlive the failed open fail.
      if (op->kind == Op::Kind::kUser && op->deadline <= due) {
        Complete(op, err);
      } else {
        keep.push_back(op);
      }
    }
    queue = std::move(keep);
  }

  void Pump() {
    // Loops until an exchange starts, the queue empties, or the Core detaches. Each pass first
    // sweeps the queue.
    while (!x && !detached) {
      const util::MonoTime now = Now();
      // Abandoned Ops leave silently because their waiter has gone. Expired caller requests
      // complete with kDeadlineExceeded.
      std::erase_if(queue, [&](const std::shared_ptr<Op>& op) {
        if (op->abandoned.load(std::memory_order_relaxed)) return true;
        if (op->kind != Op::Kind::kUser || now < op->deadline) return false;
        Complete(op, util::Error::New(util::Code::kDeadlineExceeded,
                                      fmt::format("{}: no time left for the request", target)));
        return true;
      });
      if (queue.empty()) {
        Idle();
        return;
      }
      // Only the front Op is served; the others wait their turn even if their deadlines are
      // sooner.
      std::shared_ptr<Op> op = queue.front();
      switch (op->kind) {
        case Op::Kind::kClose:
          // Without an active session there is nothing to close, but a shutdown still detaches.
          if (phase == Phase::kActive) {
            StartInSession(Step::kClose, CloseSession(bmcSID),
                           now + std::min(opts.timeout, kCloseBudget), op);
            return;
          }
          Remove(op);
          if (shuttingDown) Detach();
          continue;
        case Op::Kind::kKeepalive:
          if (phase == Phase::kActive) {
            StartInSession(Step::kKeepalive, GetDeviceID(), now + opts.timeout, op);
            return;
          }
          Remove(op);
          continue;
        case Op::Kind::kUser:
          break;
      }
      // The newest parameters win. Every caller that found no active session carries fresh ones,
      // and they are kept for later re-opens.
      if (op->open) {
        params = std::move(*op->open);
        op->open.reset();
        haveParams = true;
      }
      if (phase == Phase::kActive) {
        // Half the time for the answer while a re-open is still allowed,
        // so that a session the BMC has forgotten can be replaced in time;
        // but three transmissions' worth at least, so that one lost
        // datagram does not cost a session.
        const util::Duration left = op->deadline - now;
        // For example, 10 s left with a 250 ms RTO gives 5 s. With 600 ms left the request gets
        // all 600 ms, because 4 × RTO exceeds half of it. A request that has already opened a
        // session gets its whole deadline.
        util::MonoTime deadline =
            op->usedOpen ? op->deadline : now + std::min(left, std::max(left / 2, 4 * RTO()));
        StartInSession(Step::kRequest, op->req, deadline, op);
        return;
      }
      // This Op fails on its own, and the loop goes on to the next one.
      if (!haveParams) {
        Remove(op);
        Complete(op, util::Error::New(target + ": no address to open a session with"));
        continue;
      }
      // Inside the hold-off with an unchanged password, every queued caller request fails with the
      // stored error, and the loop then finds them gone.
      if (authFailed && now < authUntil && params.password == authPassword) {
        FailUsers(authErr, util::MonoTime::max());
        continue;
      }
      // Marked before opening, so a later timeout of this request will not open a session again.
      op->usedOpen = true;
      StartOpen(op->deadline);
      return;
    }
  }

  // ---- timers ----

  // The exchange's retransmission timer. A timer no longer wanted is not
  // cancelled, only outdated (its generation passes): a cancel costs a
  // system call per request, a stale expiry one wake-up at most.
  void ArmTimer(util::MonoTime when) {
    uint64_t gen = ++timerGen;
    timer.expires_at(when);
    // The lambda holds a shared_ptr to the Core, which keeps the Core alive until the wait ends. A
    // wake-up with no exchange in flight does nothing.
    timer.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (ec || gen != self->timerGen || !self->x) return;
      self->OnExchangeTimer();
    });
  }

  // The idle timer is armed for the earliest keepalive or linger time and
  // not moved while requests keep the session busy: when it fires, it
  // looks again and is armed anew if nothing is due yet.
  void Idle() {
    // Outside an active session neither keepalive nor linger applies, so any armed idle timer is
    // outdated and cancelled.
    if (phase != Phase::kActive) {
      if (idleAt != util::MonoTime::max()) {
        idleAt = util::MonoTime::max();
        ++idleGen;
        idleTimer.cancel();
      }
      return;
    }
    const util::MonoTime due = std::min(lastActivity + opts.keepalive, lastUserOp + opts.linger);
    // Suppose the timer is armed for time t and activity moves due to t + 5 s. Nothing happens
    // here; the wake-up at t finds nothing due and calls Idle again.
    if (idleAt <= due) return;
    idleAt = due;
    uint64_t gen = ++idleGen;
    idleTimer.expires_at(due);
    idleTimer.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (ec || gen != self->idleGen) return;
      self->idleAt = util::MonoTime::max();
      self->OnIdleTimer();
    });
  }

  // Does nothing while an exchange or queued work exists, because the Pump that finishes them
  // calls Idle again.
  void OnIdleTimer() {
    if (phase != Phase::kActive || x || !queue.empty()) return;
    const util::MonoTime now = Now();
    auto op = std::make_shared<Op>();
    // Linger is checked first, so a session that callers have left unused long enough is closed
    // rather than kept alive.
    if (now >= lastUserOp + opts.linger) {
      op->kind = Op::Kind::kClose;
    } else if (now >= lastActivity + opts.keepalive) {
      op->kind = Op::Kind::kKeepalive;
    } else {
      Idle();
      return;
    }
    queue.push_back(std::move(op));
    Pump();
  }

  // ---- sending ----

  util::Duration RTO() const {
    // The ceiling is a third of the timeout, capped at kMaxRTO and never below rto0. With a 2 s
    // timeout, rto0 is 250 ms and the ceiling 666 ms. An srtt of 100 ms with an rttvar of 20 ms
    // gives 180 ms, which is raised to 250 ms.
    const util::Duration most = std::max(rto0, std::min<util::Duration>(opts.timeout / 3, kMaxRTO));
    util::Duration want = std::max(backedOff, haveRTT ? srtt + 4 * rttvar : rto0);
    return std::clamp<util::Duration>(want, rto0, most);
  }

  void SampleRTT(const Exchange& e) {
    // A retransmitted exchange gives no sample, because the answer may belong to any send.
    // Starting from 250 ms, three sends leave rto at 2 s, so backedOff becomes 1 s, the wait that
    // followed the third send.
    if (e.sends != 1) {
      backedOff = e.rto / 2;  // the wait before the last send
      return;
    }
    backedOff = {};
    const util::Duration rtt = Now() - e.start;
    if (!haveRTT) {
      srtt = rtt;
      rttvar = rtt / 2;
      haveRTT = true;
      return;
    }
    // rttvar must be updated from the old srtt, so the order of these lines matters. With srtt 100
    // ms, rttvar 20 ms and a 140 ms sample, rttvar becomes (60 + 40) / 4 = 25 ms and srtt becomes
    // (700 + 140) / 8 = 105 ms.
    const util::Duration diff = srtt > rtt ? srtt - rtt : rtt - srtt;
    rttvar = (3 * rttvar + diff) / 4;
    srtt = (7 * srtt + rtt) / 8;
  }

  uint8_t NextRqSeq() {
    // The mask keeps the count within the six-bit sequence field of an IPMI message.
    rqSeq = static_cast<uint8_t>((rqSeq + 1) & 0x3f);
    return rqSeq;
  }

  uint32_t NextOutSeq() {
    // 0 is skipped on wrap-around, and AcceptSequence here likewise rejects sequence 0.
    if (++outSeq == 0) outSeq = 1;
    return outSeq;
  }

  Message MessageFor(const Request& req) {
    Message m;
    m.dstAddr = req.rsAddr;
    m.netFn = req.netFn;
    m.dstLUN = req.lun;
    m.srcAddr = kConsoleAddr;
    m.seq = NextRqSeq();
    m.cmd = req.cmd;
    m.body = req.data;
    return m;
  }

  // Records the start time, used for the RTT sample and the error text, and takes the current RTO
  // before the first send.
  void Start(Exchange ex) {
    ex.start = Now();
    ex.rto = RTO();
    x = std::move(ex);
    Inc(counters.requests);
    Transmit();
  }

  void StartSessionless(Step step, const Request& req) {
    Exchange ex;
    ex.step = step;
    ex.msg = MessageFor(req);
    Packet p;
    p.rmcpPlus = false;
    p.payload = EncodeMessage(ex.msg);
    if (util::Error err = EncodePacket(p, nullptr, &ex.datagram)) return OpenFailed(err, false);
    // All set-up steps share the deadline of the open rather than having their own.
    ex.deadline = openDeadline;
    Start(std::move(ex));
  }

  void StartSetUp(Step step, Payload type, Bytes payload) {
    Exchange ex;
    ex.step = step;
    ex.tag = tag;
    Packet p;
    p.type = type;
    p.payload = std::move(payload);
    if (util::Error err = EncodePacket(p, nullptr, &ex.datagram)) return OpenFailed(err, false);
    ex.deadline = openDeadline;
    Start(std::move(ex));
  }

  void StartInSession(Step step, const Request& req, util::MonoTime deadline,
                      std::shared_ptr<Op> op) {
    Exchange ex;
    ex.step = step;
    ex.msg = MessageFor(req);
    ex.deadline = deadline;
    ex.op = std::move(op);
    Start(std::move(ex));
  }

  // A message in the session, sealed with the session's keys.
  util::Error Seal(const Message& m, Bytes* out) {
    Packet p;
    // Each seal takes a new outbound sequence, so every retransmission carries a different
    // sequence number.
    p.encrypted = keys.confidentiality != Confidentiality::kNone;
    p.authenticated = true;
    p.sessionID = bmcSID;
    p.sequence = NextOutSeq();
    p.payload = EncodeMessage(m);
    return EncodePacket(p, &keys, out);
  }

  void Transmit() {
    Bytes sealed;
    if (InSession(x->step)) {
      if (util::Error err = Seal(x->msg, &sealed)) return ExchangeFailed(err);
    }
    const Bytes& d = InSession(x->step) ? sealed : x->datagram;
    if (x->sends > 0) Inc(counters.retransmissions);
    ++x->sends;
    if (util::Error err = engine->Send(peer, d)) return ExchangeFailed(err.Wrap(target + ": "));
    // The timer fires at whichever comes first, the retransmission wait or the exchange deadline.
    // OnExchangeTimer tells the two apart by comparing the time with the deadline.
    ArmTimer(std::min(Now() + x->rto, x->deadline));
    // Successive waits run 250 ms, 500 ms, 1 s and so on, up to kMaxRTO.
    x->rto = std::min(x->rto * 2, kMaxRTO);
  }

  // Sent once, answer or not: telling the BMC is a courtesy that frees its
  // slot sooner.
  void SendOnce(ByteView d) { (void)engine->Send(peer, d); }

  // Takes a fresh rqSeq and outSeq but is never waited for, so the exchange in flight is not
  // disturbed.
  void SayClose() {
    Message m = MessageFor(CloseSession(bmcSID));
    Bytes d;
    if (Seal(m, &d).ok()) SendOnce(d);
  }

  // ---- outcomes ----

  void OnExchangeTimer() {
    // Woken before the deadline means the retransmission wait ran out, so the message is sent
    // again.
    if (Now() < x->deadline) return Transmit();
    Inc(counters.timeouts);
    Exchange ex = std::move(*x);
    x.reset();
    util::Error err = util::Error::New(
        util::Code::kDeadlineExceeded,
        fmt::format("{}: no answer to {} ({} {} in {})", target, StepName(ex.step, ex.msg),
                    ex.sends, ex.sends == 1 ? "try" : "tries",
                    util::FormatDuration(Now() - ex.start)));
    switch (ex.step) {
      case Step::kRequest:
        // usedOpen limits this to one re-open per request. The Op stays queued, so Pump opens anew
        // for it and sets usedOpen then.
        if (!ex.op->usedOpen && Now() < ex.op->deadline) {
          // The BMC may have ended the session (a restart, an idle
          // time-out we did not see): one new session for this request.
          DropSession(true);
          Pump();
          return;
        }
        Remove(ex.op);
        Complete(ex.op, err);
        Pump();
        return;
      // A keepalive or close that goes unanswered ends the session locally without telling the
      // BMC.
      case Step::kKeepalive:
      case Step::kClose:
        Remove(ex.op);
        DropSession(false);
        if (ex.step == Step::kClose && shuttingDown) Detach();
        Pump();
        return;
      // For the set-up steps and the privilege raise the open fails. On a timeout, only the
      // requests due by the open's deadline fail with it.
      default:
        OpenFailed(err, false);
        return;
    }
  }

  // A send that failed at once (no route, no socket).
  void ExchangeFailed(const util::Error& err) {
    Exchange ex = std::move(*x);
    x.reset();
    ++timerGen;
    // kSetPrivilege counts as in-session but belongs to the open, so its failure also fails the
    // open.
    if (!InSession(ex.step) || ex.step == Step::kSetPrivilege) return OpenFailed(err, false);
    Remove(ex.op);
    if (ex.step == Step::kRequest) {
      Complete(ex.op, err);
    } else {
      DropSession(false);  // a keepalive or close that cannot be sent
      if (shuttingDown) Detach();
    }
    Pump();
  }

  void OpenFailed(const util::Error& err, bool auth) {
    x.reset();
    // A failure blamed on the credentials starts the hold-off, keyed to the password in use, and
    // replaces the error with one that names the hold-off.
    if (auth) {
      authFailed = true;
      authUntil = Now() + opts.authHoldOff;
      authPassword = params.password;
      authErr = util::Error::New(fmt::format("{}; not tried again with this password for {}",
                                             err.Text(), util::FormatDuration(opts.authHoldOff)));
    }
    DropSession(false);
    if (err.Is(util::Code::kDeadlineExceeded)) {
      // Cut short by the time of the request that opened it: a request
      // with time left tries its own open.
      FailUsers(err, openDeadline);
    } else {
      FailUsers(auth ? authErr : err, util::MonoTime::max());
    }
    Pump();
  }

  void DropSession(bool sayClose) {
    // Only a live session is told about the close, and only when asked.
    if (phase == Phase::kActive && sayClose) SayClose();
    phase = Phase::kNone;
    // The exchange makes SessionDown run once per session, even if the session is dropped twice.
    if (active.exchange(false, std::memory_order_relaxed)) engine->SessionDown();
    keys.integrity = Integrity::kNone;
    keys.confidentiality = Confidentiality::kNone;
    // Resetting integrity to kNone makes OnSessionPacket drop any sealed packet that arrives
    // later.
    Wipe(keys.k1);
    Wipe(keys.k2);
    Wipe(sik);
    // Returns the console session ID taken in StartOpen.
    if (consoleSID != 0) engine->DropSessionID(consoleSID);
    consoleSID = 0;
    if (watching) engine->Unwatch(peer, this);
    watching = false;
  }

  void Stop(util::MonoTime deadline) override {
    // A close that is already in flight is left to finish.
    if (x && x->step == Step::kClose) return;  // closing already
    FailUsers(util::Error::New(util::Code::kCanceled, "the exporter is stopping"),
              util::MonoTime::max());
    queue.clear();
    x.reset();
    ++timerGen;
    if (phase != Phase::kActive) {
      DropSession(false);
      Idle();
      return;
    }
    // An active session gets one close, bounded by the given deadline. The close Op is queued so
    // that its outcome can remove it.
    auto op = std::make_shared<Op>();
    op->kind = Op::Kind::kClose;
    queue.push_back(op);
    StartInSession(Step::kClose, CloseSession(bmcSID), deadline, std::move(op));
  }

  void Detach() {
    if (detached) return;
    detached = true;
    DropSession(false);
    ++timerGen;
    // Unlike ordinary exchange ends, this cancels the retransmission timer, so its handler runs
    // and releases its shared_ptr to the Core without waiting out the expiry.
    timer.cancel();
    Idle();  // not active: cancels the idle timer
    FailUsers(util::Error::New(util::Code::kCanceled, "the session is closed"),
              util::MonoTime::max());
    queue.clear();
  }

  // ---- opening ----

  void StartOpen(util::MonoTime deadline) {
    // Drops whatever is left of an earlier session first, so that keys, IDs and the watch start
    // fresh.
    DropSession(false);
    phase = Phase::kOpening;
    openDeadline = deadline;
    peer = params.peer;
    engine->Watch(peer, this);
    watching = true;
    consoleSID = engine->NewSessionID(this);
    // The hold-off flag is cleared because Pump already let this open past its check.
    authFailed = false;
    StartSessionless(Step::kAuthCaps, GetChannelAuthCaps(opts.privilege));
  }

  void SendOpenSession() {
    ++tag;
    OpenSessionRequest req;
    req.tag = tag;
    // As ipmitool does: the BMC picks the highest level the algorithms
    // allow; RAKP 1 then asks for ours.
    req.maxPrivilege = Privilege::kHighest;
    req.consoleSessionID = consoleSID;
    req.auth = suite.auth;
    req.integrity = suite.integrity;
    req.confidentiality = suite.confidentiality;
    StartSetUp(Step::kOpenSession, Payload::kOpenSessionRequest, Encode(req));
  }

  void OnAuthCaps(const Response& r) {
    AuthCaps caps;
    if (util::Error err = DecodeChannelAuthCaps(r, &caps)) {
      return OpenFailed(err.Wrap(target + ": "), false);
    }
    if (!caps.ipmi20)
      return OpenFailed(
          util::Error::New(target +
                           ": the BMC offers no IPMI v2.0 / RMCP+ session on this channel"),
          false);
    kgSet = caps.kgSet;
    // A configured suite skips the listing; CheckSessionOptions has already ensured that
    // SupportedSuite returns a value for it.
    if (opts.cipherSuite != 0) {
      suite = *SupportedSuite(opts.cipherSuite);
      return SendOpenSession();
    }
    suiteRecords.clear();
    suiteIndex = 0;
    StartSessionless(Step::kCipherSuites, GetChannelCipherSuites(0));
  }

  void OnCipherSuites(const Response& r) {
    Bytes piece;
    if (!DecodeChannelCipherSuites(r, &piece).ok()) {
      // A BMC that cannot list its suites gets suite 3, as from ipmitool.
      suite = *SupportedSuite(3);
      return SendOpenSession();
    }
    suiteRecords.insert(suiteRecords.end(), piece.begin(), piece.end());
    // A full 16-byte piece means more may follow, so the next index is requested, up to 0x3f. A
    // shorter piece ends the list.
    if (piece.size() == 16 && suiteIndex < 0x3f) {
      ++suiteIndex;
      return StartSessionless(Step::kCipherSuites, GetChannelCipherSuites(suiteIndex));
    }
    std::vector<uint8_t> ids = CipherSuiteIDs(suiteRecords);
    auto has = [&](uint8_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    // Suite 17 is preferred over suite 3 when the BMC lists both.
    if (has(17)) {
      suite = *SupportedSuite(17);
    } else if (has(3)) {
      suite = *SupportedSuite(3);
    } else {
      return OpenFailed(
          util::Error::New(fmt::format("{}: the BMC offers cipher suites [{}], none of 3 and 17",
                                       target, fmt::join(ids, " "))),
          false);
    }
    SendOpenSession();
  }

  void OnOpenSession(const OpenSessionResponse& r) {
    if (r.status != 0)
      return OpenFailed(util::Error::New(fmt::format("{}: the BMC refused the session: {}", target,
                                                     StatusText(r.status))),
                        false);
    if (r.auth != suite.auth || r.integrity != suite.integrity ||
        r.confidentiality != suite.confidentiality)
      return OpenFailed(
          util::Error::New(fmt::format("{}: the BMC answered cipher suite {} with other algorithms",
                                       target, suite.id)),
          false);
    bmcSID = r.bmcSessionID;
    if (util::Error err = RandomBytes(rm)) return OpenFailed(err, false);
    ++tag;
    // The role byte is kept so that RAKP 2, the integrity key and RAKP 3 all use the same value.
    role = static_cast<uint8_t>(static_cast<uint8_t>(opts.privilege) | kNameOnlyLookup);
    RAKP1 m;
    m.tag = tag;
    m.bmcSessionID = bmcSID;
    m.consoleRandom = rm;
    m.role = role;
    m.user = opts.user;
    StartSetUp(Step::kRAKP1, Payload::kRAKP1, Encode(m));
  }

  ByteView Password() const {
    return ByteView(reinterpret_cast<const uint8_t*>(params.password.data()),
                    params.password.size());
  }

  void OnRAKP2(const RAKP2& m) {
    // This status is treated as a credentials failure and starts the hold-off. The privilege
    // statuses below do not start it.
    if (m.status == 0x0d)
      return OpenFailed(
          util::Error::New(target +
                           ": wrong user name or password (the BMC does not know the user)"),
          true);
    if (m.status == 0x09 || m.status == 0x0a || m.status == 0x0b)
      return OpenFailed(
          util::Error::New(fmt::format("{}: privilege level {} refused: {}", target,
                                       PrivilegeName(opts.privilege), StatusText(m.status))),
          false);
    if (m.status != 0)
      return OpenFailed(util::Error::New(fmt::format("{}: the BMC refused RAKP 1: {}", target,
                                                     StatusText(m.status))),
                        false);
    Bytes want = RAKP2Code(suite.auth, Password(), consoleSID, bmcSID, rm, m.bmcRandom, m.bmcGUID,
                           role, opts.user);
    // A mismatched code means the passwords differ. The BMC is told once, through a RAKP 3
    // carrying an error status, before the hold-off starts.
    if (!Equal(want, m.authCode)) {
      RAKP3 bad;
      bad.tag = ++tag;
      bad.status = kStatusBadICV;
      bad.bmcSessionID = bmcSID;
      Packet p;
      p.type = Payload::kRAKP3;
      p.payload = Encode(bad);
      Bytes d;
      if (EncodePacket(p, nullptr, &d).ok()) SendOnce(d);
      return OpenFailed(util::Error::New(target + ": wrong user name or password"), true);
    }
    rc = m.bmcRandom;
    guid = m.bmcGUID;
    // Without a configured BMC key, the password is used as K_G.
    ByteView kg =
        opts.bmcKey.empty()
            ? Password()
            : ByteView(reinterpret_cast<const uint8_t*>(opts.bmcKey.data()), opts.bmcKey.size());
    sik = SessionIntegrityKey(suite.auth, kg, rm, rc, role, opts.user);
    ++tag;
    RAKP3 r3;
    r3.tag = tag;
    r3.bmcSessionID = bmcSID;
    r3.authCode = RAKP3Code(suite.auth, Password(), rc, consoleSID, role, opts.user);
    StartSetUp(Step::kRAKP3, Payload::kRAKP3, Encode(r3));
  }

  void OnRAKP4(const RAKP4& m) {
    if (m.status != 0)
      return OpenFailed(util::Error::New(fmt::format("{}: the BMC refused RAKP 3: {}", target,
                                                     StatusText(m.status))),
                        false);
    // A mismatch means the keys differ at the two ends. The message picks a likely cause from
    // whether a key was configured and whether the BMC reported one as set.
    if (!Equal(RAKP4ICV(suite.auth, sik, rm, bmcSID, guid), m.icv)) {
      std::string why = opts.bmcKey.empty() ? (kgSet ? "the BMC requires a BMC key (K_G)"
                                                     : "the BMC's session key does not match")
                                            : "wrong BMC key (K_G)";
      return OpenFailed(util::Error::New(target + ": " + why), true);
    }
    keys.integrity = suite.integrity;
    keys.k1 = DeriveKey(suite.auth, sik, 1);
    keys.confidentiality = suite.confidentiality;
    keys.k2 = DeriveKey(suite.auth, sik, 2);
    Wipe(sik);
    // Sequence state restarts for the new session, so the first sealed message carries sequence 1.
    outSeq = 0;
    inHighest = 0;
    inSeen = 0;
    // A session starts at user level; ipmitool raises it the same way.
    if (opts.privilege > Privilege::kUser)
      return StartInSession(Step::kSetPrivilege, SetSessionPrivilege(opts.privilege), openDeadline,
                            nullptr);
    Activated();
  }

  void OnSetPrivilege(const Response& r) {
    if (r.completionCode != 0) {
      std::string why = r.completionCode == 0x80   ? "not available for this user"
                        : r.completionCode == 0x81 ? "above the user's or channel's limit"
                                                   : CompletionText(r.completionCode);
      phase = Phase::kActive;  // so that the BMC hears the close
      DropSession(true);
      return OpenFailed(util::Error::New(fmt::format("{}: privilege level {} refused: {}", target,
                                                     PrivilegeName(opts.privilege), why)),
                        false);
    }
    Activated();
  }

  // lastActivity starts now, so the first keepalive waits a full period. Pump then serves the
  // request that triggered the open.
  void Activated() {
    phase = Phase::kActive;
    active.store(true, std::memory_order_relaxed);
    engine->SessionUp();
    Inc(counters.opened);
    lastActivity = Now();
    Pump();
  }

  // ---- receiving ----

  void CountDropped() override { Inc(counters.dropped); }

  // An answer matches when its netFn is the request's with the low bit set, the command and rqSeq
  // agree, and the addresses are swapped. It must also have a body, because ToResponse reads the
  // completion code from its first byte.
  bool Matches(const Message& m) const {
    return m.netFn == (x->msg.netFn | 1) && m.cmd == x->msg.cmd && m.seq == x->msg.seq &&
           m.dstAddr == x->msg.srcAddr && m.srcAddr == x->msg.dstAddr && !m.body.empty();
  }

  static Response ToResponse(const Message& m) {
    Response r;
    r.completionCode = m.body[0];
    r.data.assign(m.body.begin() + 1, m.body.end());
    return r;
  }

  bool OfferSessionless(ByteView d) override {
    // Only the two sessionless steps accept such datagrams. Returning false means this Core did
    // not take it.
    if (!x || (x->step != Step::kAuthCaps && x->step != Step::kCipherSuites)) return false;
    Packet p;
    Message m;
    if (!DecodePacket(d, nullptr, &p).ok() || p.rmcpPlus) return false;
    if (!DecodeMessage(p.payload, &m).ok() || !Matches(m)) return false;
    OnAnswer(ToResponse(m));
    return true;
  }

  // Uses a 32-entry sliding window. With inHighest at 100 and inSeen 0b1, sequence 102 is 2 ahead,
  // giving inSeen 0b101 and a highest of 102. Then 101 is 1 back and unseen, so it is accepted. A
  // repeat of 101, or 70 at 32 back, is refused. Unsigned subtraction handles wrap-around.
  bool AcceptSequence(uint32_t s) {
    if (s == 0) return false;
    if (inHighest == 0) {
      inHighest = s;
      inSeen = 1;
      return true;
    }
    uint32_t ahead = s - inHighest;
    if (ahead != 0 && ahead < 0x80000000u) {
      inSeen = ahead >= 32 ? 1 : (inSeen << ahead) | 1;
      inHighest = s;
      return true;
    }
    uint32_t back = inHighest - s;
    if (back == 0 || back >= 32 || (inSeen & (1u << back))) return false;
    inSeen |= 1u << back;
    return true;
  }

  void OnSessionPacket(const Route& route, ByteView d, const udp::endpoint& from) override {
    // Packets from another address, or arriving while no session is under way, are counted as
    // dropped.
    if (from != peer || phase == Phase::kNone) return CountDropped();
    Packet p;
    // The set-up payloads (the Open Session response, RAKP 2 and RAKP 4) must come unsealed.
    if (route.type != Payload::kIPMI) {
      if (!DecodePacket(d, nullptr, &p).ok() || p.authenticated || p.encrypted)
        return CountDropped();
      return OnSetUpReply(p);
    }
    // An IPMI payload is accepted only when integrity keys are in place, it is authenticated, it
    // is encrypted if the suite encrypts, it is addressed to our console ID, and its sequence is
    // fresh. The sequence is recorded even if the message then fails to match.
    if (keys.integrity == Integrity::kNone || !DecodePacket(d, &keys, &p).ok() ||
        !p.authenticated || (keys.confidentiality != Confidentiality::kNone && !p.encrypted) ||
        p.sessionID != consoleSID || !AcceptSequence(p.sequence))
      return CountDropped();
    Message m;
    if (!x || !InSession(x->step) || !DecodeMessage(p.payload, &m).ok() || !Matches(m))
      return CountDropped();
    OnAnswer(ToResponse(m));
  }

  void OnSetUpReply(const Packet& p) {
    // The length of the RAKP 2 code and of the RAKP 4 ICV depends on the suite's authentication
    // algorithm. A reply must echo the current tag and our console ID, or it is counted as
    // dropped.
    const size_t hash = HashLen(suite.auth);
    if (x && x->step == Step::kOpenSession && p.type == Payload::kOpenSessionResponse) {
      OpenSessionResponse r;
      if (Decode(p.payload, &r).ok() && r.tag == x->tag && r.consoleSessionID == consoleSID)
        return EndSetUp([&] { OnOpenSession(r); });
    } else if (x && x->step == Step::kRAKP1 && p.type == Payload::kRAKP2) {
      RAKP2 r;
      if (Decode(p.payload, hash, &r).ok() && r.tag == x->tag && r.consoleSessionID == consoleSID)
        return EndSetUp([&] { OnRAKP2(r); });
    } else if (x && x->step == Step::kRAKP3 && p.type == Payload::kRAKP4) {
      RAKP4 r;
      if (Decode(p.payload, ICVLen(suite.auth), &r).ok() && r.tag == x->tag &&
          r.consoleSessionID == consoleSID)
        return EndSetUp([&] { OnRAKP4(r); });
    }
    CountDropped();
  }

  template <typename F>
  void EndSetUp(F next) {
    // The exchange is sampled and retired before the next step runs, because the handlers call
    // Start, which replaces x.
    SampleRTT(*x);
    x.reset();
    ++timerGen;
    next();
  }

  void OnAnswer(const Response& r) {
    // Retires the exchange as EndSetUp does. Updating lastActivity postpones the keepalive.
    SampleRTT(*x);
    Exchange ex = std::move(*x);
    x.reset();
    ++timerGen;
    lastActivity = Now();
    switch (ex.step) {
      case Step::kAuthCaps:
        return OnAuthCaps(r);
      case Step::kCipherSuites:
        return OnCipherSuites(r);
      case Step::kSetPrivilege:
        return OnSetPrivilege(r);
      case Step::kRequest:
        // The response is stored before Complete publishes done.
        Remove(ex.op);
        ex.op->resp = r;
        Complete(ex.op, {});
        break;
      case Step::kKeepalive:
        Remove(ex.op);
        break;
      case Step::kClose:
        Remove(ex.op);
        DropSession(false);
        if (shuttingDown) Detach();
        break;
      default:
        break;
    }
    Pump();
  }
};

Session::Session(std::shared_ptr<Engine> engine, std::shared_ptr<Core> core)
    : engine_(std::move(engine)), core_(std::move(core)) {}

util::Error CheckSessionOptions(const SessionOptions& opts) {
  if (opts.host.empty()) return util::Error::New("no BMC host");
  if (opts.user.size() > kMaxUser)
    return util::Error::New(fmt::format("user name longer than {} bytes", kMaxUser));
  // An inline password is checked here. A password file is read and checked at each open in Do.
  if (opts.passwordFile.empty() && opts.password.size() > kMaxPassword)
    return util::Error::New(fmt::format("password longer than {} bytes", kMaxPassword));
  if (opts.bmcKey.size() > kMaxPassword)
    return util::Error::New(fmt::format("BMC key longer than {} bytes", kMaxPassword));
  if (opts.cipherSuite != 0 && !SupportedSuite(opts.cipherSuite))
    return util::Error::New(fmt::format(
        "cipher suite {} not supported (0 for the strongest, 3 or 17)", opts.cipherSuite));
  // Only levels from user to administrator, in enum order, pass.
  if (opts.privilege < Privilege::kUser || opts.privilege > Privilege::kAdministrator)
    return util::Error::New("privilege must be user, operator or administrator");
  if (opts.timeout <= util::Duration::zero()) return util::Error::New("timeout must be positive");
  return {};
}

// Holds a reference to Engine::Shared() in a heap object that is never freed, so that engine is
// not released when the sessions using it end.
util::Error KeepEngine() {
  if (util::Error err = openssl::Load()) return err;
  static std::mutex mu;
  static std::shared_ptr<Engine>* kept = nullptr;  // never freed: the process's
  std::lock_guard lock(mu);
  if (!kept) kept = new std::shared_ptr<Engine>(Engine::Shared());
  return {};
}

// Returns at once when no engine exists. Otherwise it posts StopSessions to the engine's thread
// and polls every 2 ms until no session is open or the budget runs out.
void CloseSessions(util::Duration budget) {
  std::shared_ptr<Engine> engine = Engine::Current();
  if (!engine) return;
  const util::MonoTime deadline = Now() + budget;
  asio::post(engine->io(), [e = engine.get(), deadline] { e->StopSessions(deadline); });
  // The closes go out together; most BMCs answer within a round trip.
  while (engine->OpenSessions() > 0 && Now() < deadline) std::this_thread::sleep_for(2ms);
}

util::Error Session::New(SessionOptions opts, std::unique_ptr<Session>* out) {
  if (util::Error err = CheckSessionOptions(opts)) return err;
  // Port 0 selects the standard RMCP port, 623.
  if (opts.port == 0) opts.port = 623;
  if (util::Error err = openssl::Load()) return err;
  std::shared_ptr<Engine> engine = Engine::Shared();
  auto core = std::make_shared<Core>(engine.get(), std::move(opts));
  out->reset(new Session(std::move(engine), std::move(core)));
  return {};
}

// Does not wait. The close is posted with shuttingDown set, so the Core detaches once the close
// ends, and the lambda's copy of core_ keeps the Core alive until then.
Session::~Session() {
  asio::post(engine_->io(), [core = core_] {
    core->shuttingDown = true;
    auto op = std::make_shared<Op>();
    op->kind = Op::Kind::kClose;
    core->Enqueue(std::move(op));
  });
}

// Unlike the destructor, this leaves shuttingDown false, so a later Do can open a new session.
void Session::Close() {
  asio::post(engine_->io(), [core = core_] {
    auto op = std::make_shared<Op>();
    op->kind = Op::Kind::kClose;
    core->Enqueue(std::move(op));
  });
}

Counters Session::counters() const {
  Counters c;
  c.sessionsOpened = core_->counters.opened.load(std::memory_order_relaxed);
  c.requests = core_->counters.requests.load(std::memory_order_relaxed);
  c.retransmissions = core_->counters.retransmissions.load(std::memory_order_relaxed);
  c.timeouts = core_->counters.timeouts.load(std::memory_order_relaxed);
  c.droppedPackets = core_->counters.dropped.load(std::memory_order_relaxed);
  return c;
}

bool Session::active() const { return core_->active.load(std::memory_order_relaxed); }

util::Error Session::Do(const util::Context& ctx, const Request& req, Response* out) {
  const SessionOptions& o = core_->opts;
  // Bridged requests are refused before any work is done.
  if (req.rsAddr != kBMCAddr)
    return util::Error::New(
        fmt::format("requests bridged to responder 0x{:02x} are not supported", req.rsAddr));
  if (util::Error err = ctx.Err()) return err;

  auto op = std::make_shared<Op>();
  op->req = req;
  const util::MonoTime now = Now();
  // A negative retries value counts as 0. Attempts are capped at 1000, and AddSat keeps the sum
  // from overflowing.
  const int64_t attempts = std::max<int64_t>(o.retries, 0) + 1;
  // The engine gives up a moment before the caller does, so that the
  // caller hears what went unanswered; the caller waits a moment longer
  // than the engine, but never past its own deadline.
  util::MonoTime deadline = util::AddSat(now, o.timeout * std::min<int64_t>(attempts, 1000));
  util::MonoTime waitUntil = deadline + kReportMargin;
  // With a 2 s timeout and 2 retries, the engine's deadline is now + 6 s. A context deadline 1 s
  // away cuts it to now + 995 ms, and the wait ends at now + 1 s. A context deadline 4 ms away
  // gives now + 2 ms and now + 4 ms.
  if (auto d = ctx.Deadline()) {
    deadline = std::min(deadline, *d - std::min(kReportMargin, (*d - now) / 2));
    waitUntil = std::min(waitUntil, *d);
  }
  op->deadline = deadline;

  // While a session is active the Op carries no parameters, and the Core reuses the ones it kept.
  if (!core_->active.load(std::memory_order_relaxed)) {
    OpenParams p;
    if (!o.passwordFile.empty()) {
      if (util::Error err = ipmi::ReadPasswordFile(o.passwordFile, &p.password)) return err;
      if (p.password.size() > kMaxPassword)
        return util::Error::New(fmt::format("password_file {}: password longer than {} bytes",
                                            o.passwordFile, kMaxPassword));
    } else {
      p.password = o.password;
    }
    if (util::Error err = Resolve(o.host, o.port, &p.peer)) return err;
    op->open = std::move(p);
  }

  asio::post(engine_->io(), [core = core_, op] { core->Enqueue(op); });

  // The answer, the deadline and a cancel (the scrape's client gone) each
  // wake the waiter at once; nothing else does.
  {
    // The callback sets cancelled under op->mu, matching the predicate that is read under the same
    // lock.
    util::Context::CancelWatch watch = ctx.OnCancel([op] {
      std::lock_guard lock(op->mu);
      op->cancelled = true;
      op->cv.notify_one();
    });
    std::unique_lock lock(op->mu);
    op->cv.wait_until(lock, waitUntil,
                      [&] { return op->done.load(std::memory_order_acquire) || op->cancelled; });
  }
  // done is checked again here, so an answer that arrived just as the wait ended is still
  // returned.
  if (op->done.load(std::memory_order_acquire)) {
    if (op->err) return op->err;
    *out = std::move(op->resp);
    return {};
  }
  // Otherwise the Op is abandoned. The flag lets Pump skip it at once, and Abandon drops it even
  // if it is in flight.
  op->abandoned.store(true, std::memory_order_relaxed);
  asio::post(engine_->io(), [core = core_, op] { core->Abandon(op); });
  // A cancelled or expired context reports its own error. Otherwise the engine's deadline passed
  // without the Op completing.
  if (util::Error err = ctx.Err()) return err;
  return util::Error::New(
      util::Code::kDeadlineExceeded,
      fmt::format("{}: no answer within {}", core_->target, util::FormatDuration(deadline - now)));
}

}  // namespace rmcp
