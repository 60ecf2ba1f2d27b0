// The connection side of the server: the state shared by the listener and
// its connections (Core), and one Session per accepted connection. Internal
// to the HTTP layer; only session.cpp and server.cpp include it.
#ifndef CORVANE_HTTP_SESSION_H_
#define CORVANE_HTTP_SESSION_H_

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "http/parser.h"
#include "http/server.h"
#include "http/stream.h"
#include "util/context.h"

namespace http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

class Session;

// State shared by the listener, the sessions and the blocking handler
// threads. Blocking threads keep it alive with a shared_ptr; everything else
// refers to it plainly, since the io_context that runs them is a member and
// destroys their pending work first.
struct Core : std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<const Mux> m, Options o)
      : mux(std::move(m)), options(o), ioc(o.io_threads > 0 ? o.io_threads : 1) {}

  void Accept();
  void OnReadable(const error_code& ec);
  void AcceptError(int err);
  void Refuse(int fd);
  // The cap was met: one line a second at most, with how many new
  // connections were closed and how many idle ones made room since the
  // last line. Acceptor strand.
  void LogLimit();
  void CloseListener();
  // An evicted connection has closed (or has been told to, when it had a
  // request in progress): accepting goes on. Any thread.
  void EvictionDone();

  // The connections that may be closed to make room at the cap, the one
  // idle longest first: those without a request in progress. Idle means
  // since the accept, the handshake or the last answer, so a client cannot
  // keep a connection young by sending a byte now and then. mu held.
  void ListIdle(Session* s);
  void Unlist(Session* s);
  // Takes the connection idle longest out of the list; null when every
  // connection has a request in progress.
  std::shared_ptr<Session> TakeIdlest();
  // A failed TLS handshake: one line a second at most, with a count of
  // those not shown. Any thread.
  void LogHandshakeError(const std::string& peer, const std::string& why);
  // Cancels the contexts of the requests still running.
  void CancelRunning();

  const std::shared_ptr<const Mux> mux;
  const Options options;

  std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;             // guarded by mu
  bool serving = false;                   // guarded by mu
  bool listener_open = false;             // guarded by mu
  util::Error accept_error;               // guarded by mu
  std::string addr;                       // guarded by mu
  std::unordered_set<Session*> sessions;  // guarded by mu; never owning
  Session* idle_head = nullptr;           // guarded by mu: idle longest
  Session* idle_tail = nullptr;           // guarded by mu: idle shortest
  std::atomic<bool> closing{false};       // shutting_down, readable without mu

  std::atomic<int> open_connections{0};  // accepted, socket not yet closed
  std::atomic<uint64_t> connections{0};  // numbers given so far

  // Acceptor strand only.
  int max_connections = 0;  // fixed when listening starts
  tcp protocol = tcp::v4();
  std::chrono::milliseconds accept_delay{0};
  std::chrono::steady_clock::time_point refused_logged;
  int refused = 0;  // since the last line about it
  int evicted = 0;  // since the last line about it
  // An idle connection was told to close to make room: no connection is
  // accepted until it has, so that the cap is passed by one at most.
  bool evicting = false;

  std::mutex log_mu;  // guards the two below
  std::chrono::steady_clock::time_point handshake_logged;
  int handshake_unlogged = 0;

  // Destroyed in reverse order: the listener and timers go before the
  // io_context, whose destructor frees the sessions still queued in it.
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_timer;
};

// A growable byte queue: bytes are appended at the back (Prepare, then
// Commit) and taken from the front (Consume).
class ByteBuffer {
 public:
  std::string_view data() const { return std::string_view(buf_).substr(start_, end_ - start_); }
  size_t size() const { return end_ - start_; }
  // Room for n more bytes at the back; valid until the next call that
  // changes the buffer.
  char* Prepare(size_t n);
  void Commit(size_t n) { end_ += n; }
  void Consume(size_t n);
  void Clear() { start_ = end_ = 0; }
  // Gives the memory back when nothing is held.
  void Release();

 private:
  std::string buf_;
  size_t start_ = 0, end_ = 0;
};

// System error texts as Go prints them: strerror with a small first letter.
std::string ErrText(const error_code& ec);

// One connection, from accept to close. All of its methods run on the
// connection's strand, except RunBlocking, which runs on a thread of its own
// and posts the answer back.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core& core, tcp::socket socket);
  ~Session();

  const net::any_io_executor& executor() const { return ex_; }

  void Start();

  // Shutdown began: an idle connection (or one still in its TLS
  // handshake) is closed now; a busy one closes after its answer.
  void OnShutdown();

  // Closes the connection to make room for a new one (see Core::TakeIdlest);
  // a request that came meanwhile is answered first. Then Core::EvictionDone.
  void Evict();

  static void RunBlocking(std::shared_ptr<Core> core, std::shared_ptr<Session> self,
                          const Mux::Route* route, Request req);

  // The context of the blocking request running now; guarded by core.mu.
  std::optional<util::Context> running;
  // Its place in the Core's list of idle connections; guarded by core.mu.
  Session* idle_prev = nullptr;
  Session* idle_next = nullptr;
  bool listed = false;

 private:
  enum class State { kHandshake, kIdle, kReading, kHandling, kWriting, kLingering, kClosed };

  void Begin();
  void StartHandshakeClock();
  void AwaitHello();
  void OnHello();
  void OnHandshake(const error_code& ec, const std::string& why);
  void Route(Request req, std::optional<Response> verdict);
  void WaitIdle();
  void ReadSome();
  void OnRead(const error_code& ec, size_t n);
  void Parse();
  bool OnHead();
  void Dispatch();
  std::shared_ptr<Core> LockCore();
  void Watch();
  void OnWatch(const error_code& ec, size_t n);
  void Finished(Response rsp, bool ok);
  void SetRunning(std::optional<util::Context> ctx);
  void Answer(Response rsp);
  void OnWritten(const error_code& ec);
  void ReplyError(std::string_view status, std::string_view body = {});
  void Linger();
  void Drain();
  void Close();
  // Moves the connection to the back of the idle list (idle from now), or
  // takes it out (a request is in progress).
  void MarkIdle();
  void MarkBusy();

  Core& core_;
  Stream stream_;
  const net::any_io_executor ex_;  // the connection's strand
  std::string peer_, local_;       // fixed at construction
  const uint64_t number_;          // Request::connection
  State state_ = State::kIdle;
  ByteBuffer buffer_;
  std::optional<RequestParser> parser_;
  int version_ = 11;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool close_after_ = false;
  // The request's body was not read to its end: what follows on the
  // connection cannot be told apart from it, so the connection closes
  // after the answer.
  bool unread_body_ = false;
  // While a blocking handler runs, the connection is read to notice a
  // client that leaves; a pipelined request read meanwhile stays in
  // buffer_ for its turn.
  bool watching_ = false;
  bool peer_gone_ = false;  // end of stream or an error seen while watching
  std::optional<util::Context> ctx_;
  std::optional<Response> pending_;  // an answer waiting for the watch to end
  std::string head_;
  Response rsp_;
  // The TLS handshake's deadline, then the lingering close's.
  std::optional<net::steady_timer> timer_;
  size_t drained_ = 0;
  bool counted_ = true;   // still in core_.open_connections
  bool evicted_ = false;  // closes once the request in progress is answered
};

}  // namespace http

#endif  // CORVANE_HTTP_SESSION_H_
