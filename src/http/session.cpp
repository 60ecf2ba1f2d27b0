#include "http/session.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "http/addr.h"
#include "http/writer.h"
#include "util/duration.h"
#include "util/stdlog.h"
#include "util/strings.h"

namespace http {

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// After an answer that closes the connection with the request not read to
// its end, the rest is read and dropped for a moment before closing, so
// the client sees the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;
// The most of an unread body that is read and dropped to keep the
// connection for the next request (the figure of Go's server); a larger
// body closes the connection after the answer.
constexpr std::uint64_t kMaxDiscard = 256 * 1024;
// The most bytes of pipelined requests kept while a handler runs; beyond
// it they wait in the socket, and a client that leaves then is noticed
// only when the answer is written.
constexpr size_t kMaxKept = 64 * 1024;
constexpr size_t kWatchChunk = 4096;

// Runs a handler; one that throws is logged, as Go logs a handler panic.
bool Invoke(const Mux::Route& route, const Request& req, Response& rsp, const std::string& peer) {
  try {
    route.handler(req, rsp);
    return true;
  } catch (const std::exception& e) {
    util::stdlog::Print("http: panic serving " + peer + ": " + e.what());
  } catch (...) {
    util::stdlog::Print("http: panic serving " + peer + ": unknown exception");
  }
  return false;
}

}  // namespace

std::string ErrText(const error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

char* ByteBuffer::Prepare(size_t n) {
  if (start_ > 0 && buf_.size() - end_ < n) {  // move the held bytes to the front first
    buf_.erase(0, start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  return buf_.data() + end_;
}

void ByteBuffer::Consume(size_t n) {
  start_ += std::min(n, size());
  if (start_ == end_) start_ = end_ = 0;
}

void ByteBuffer::Release() {
  if (size() == 0) {
    Clear();
    std::string().swap(buf_);
  }
}

Session::Session(Core& core, tcp::socket socket)
    : core_(core),
      stream_(std::move(socket)),
      ex_(stream_.socket().get_executor()),
      number_(++core.connections) {
  error_code ec;
  auto remote = stream_.socket().remote_endpoint(ec);
  if (!ec) peer_ = JoinHostPort(remote.address().to_string(), std::to_string(remote.port()));
  auto local = stream_.socket().local_endpoint(ec);
  if (!ec) local_ = JoinHostPort(local.address().to_string(), std::to_string(local.port()));
}

Session::~Session() {
  if (counted_) core_.open_connections--;
  std::lock_guard<std::mutex> lock(core_.mu);
  core_.Unlist(this);
  core_.sessions.erase(this);
  if (core_.sessions.empty()) core_.cv.notify_all();
}

void Session::Start() {
  net::dispatch(ex_, [self = shared_from_this()] { self->Begin(); });
}

void Session::OnShutdown() {
  if (state_ == State::kIdle || state_ == State::kHandshake) Close();
}

void Session::Evict() {
  evicted_ = true;
  // A request read meanwhile is answered, then the connection closes (see
  // WaitIdle, Answer, Linger).
  if (state_ != State::kHandling && state_ != State::kWriting) Close();
  core_.EvictionDone();
}

void Session::Begin() {
  {
    std::lock_guard<std::mutex> lock(core_.mu);
    if (!core_.shutting_down) {
      core_.sessions.insert(this);
      core_.ListIdle(this);
    }
  }
  if (core_.closing) return Close();
  if (core_.options.tls) {
    StartHandshakeClock();
    return AwaitHello();
  }
  WaitIdle();
}

// Without a deadline, clients that connect and never finish a handshake
// (silent, or a ClientHello cut short, about 47 KiB of OpenSSL's state)
// would keep their place as long as they like.
void Session::StartHandshakeClock() {
  util::Duration limit = core_.options.handshake_timeout;
  if (limit.count() <= 0) return;
  timer_.emplace(ex_);
  timer_->expires_after(limit);
  timer_->async_wait([self = shared_from_this(), limit](const error_code& ec) {
    if (ec || self->state_ != State::kHandshake) return;
    self->core_.LogHandshakeError(self->peer_,
                                  "handshake not done within " + util::FormatDuration(limit));
    self->Close();
  });
}

// A TLS connection holds nothing beyond its socket until its first byte
// comes, and that byte tells a TLS client (a handshake record, 0x16) from
// one speaking plain HTTP to the TLS port.
void Session::AwaitHello() {
  state_ = State::kHandshake;
  stream_.socket().async_wait(tcp::socket::wait_read,
                              [self = shared_from_this()](const error_code& ec) {
                                if (self->state_ != State::kHandshake) return;
                                if (ec) return self->Close();
                                self->OnHello();
                              });
}

void Session::OnHello() {
  unsigned char first = 0;
  ssize_t n = ::recv(stream_.socket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return AwaitHello();
  if (n <= 0) return Close();  // gone before saying anything
  if (first != 0x16) {
    if (first < 'A' || first > 'Z') {
      core_.LogHandshakeError(peer_, "first record does not look like a TLS handshake");
      return Close();
    }
    // Go's answer to plain HTTP on a TLS port, then the close.
    state_ = State::kWriting;
    head_ = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    return stream_.Write({net::buffer(head_), net::const_buffer()},
                         [self = shared_from_this()](const error_code& ec) {
                           self->head_ = std::string();
                           if (ec) return self->Close();
                           self->Linger();
                         });
  }
  // OpenSSL sends each record of a handshake flight with a send of its
  // own; with Nagle's algorithm the later ones would wait for the client's
  // delayed ACK (40 ms on Linux).
  error_code ignored;
  stream_.socket().set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<ssl_ctx_st> ctx = core_.options.tls();
  std::string why = "no TLS configuration";
  if (!ctx || !stream_.StartTLS(ctx, &why)) {
    core_.LogHandshakeError(peer_, why);
    return Close();
  }
  stream_.Handshake([self = shared_from_this()](const error_code& ec, const std::string& why) {
    self->OnHandshake(ec, why);
  });
}

void Session::OnHandshake(const error_code& ec, const std::string& why) {
  if (state_ != State::kHandshake) return;
  if (ec) {
    if (ec != net::error::operation_aborted) core_.LogHandshakeError(peer_, why);
    return Close();
  }
  timer_.reset();  // the deadline is met
  MarkIdle();
  WaitIdle();
}

// Waits for the next request without holding a buffer: an idle connection
// costs only its socket.
void Session::WaitIdle() {
  if (core_.closing || evicted_) return Close();
  if (buffer_.size() > 0) {  // a pipelined request is already here
    state_ = State::kReading;
    return Parse();
  }
  state_ = State::kIdle;
  buffer_.Release();
  stream_.WaitReadable([self = shared_from_this()](const error_code& ec) {
    if (ec || self->state_ != State::kIdle) return;
    self->state_ = State::kReading;
    self->ReadSome();
  });
}

void Session::ReadSome() {
  stream_.ReadSome(
      buffer_.Prepare(kReadChunk), kReadChunk,
      [self = shared_from_this()](const error_code& ec, size_t n) { self->OnRead(ec, n); });
}

void Session::OnRead(const error_code& ec, size_t n) {
  if (state_ == State::kClosed) return;
  if (ec) return Close();  // gone mid-request: nobody to answer
  buffer_.Commit(n);
  Parse();
}

void Session::Parse() {
  if (!parser_) parser_.emplace(core_.options.header_limit);
  for (;;) {
    if (buffer_.size() == 0) return ReadSome();
    size_t used = 0;
    RequestParser::Result r = parser_->Put(buffer_.data(), &used);
    buffer_.Consume(used);
    if ((r == RequestParser::Result::kProgress || r == RequestParser::Result::kNeedMore) &&
        parser_->chunked() && parser_->body_read() > kMaxDiscard) {
      unread_body_ = true;  // a chunked body too large to drop: answered now
      return Dispatch();
    }
    switch (r) {
      case RequestParser::Result::kHeaderDone:
        if (!OnHead()) return;
        continue;
      case RequestParser::Result::kDone:
        return Dispatch();
      case RequestParser::Result::kProgress:
        if (used == 0) return ReadSome();
        continue;
      case RequestParser::Result::kNeedMore:
        return ReadSome();
      case RequestParser::Result::kHeaderTooLarge:
        return ReplyError("431 Request Header Fields Too Large");
      case RequestParser::Result::kUnsupportedTE:
        // The coding is not echoed back: it is the client's text.
        return ReplyError("501 Not Implemented", "Unsupported transfer encoding");
      case RequestParser::Result::kBad:
        return ReplyError("400 Bad Request");
    }
  }
}

// The head is in: refuse what cannot be served, then decide whether the
// body is read (and dropped) before the handler runs. True when the body
// is to be read now.
bool Session::OnHead() {
  const Request& req = parser_->request();
  int hosts = 0;
  for (const auto& h : req.headers) hosts += util::EqualFoldASCII(h.first, "Host") ? 1 : 0;
  if (hosts > 1) {
    ReplyError("400 Bad Request: too many Host headers");
    return false;
  }
  if (parser_->version() >= 11 && hosts == 0) {
    ReplyError("400 Bad Request: missing required Host header");
    return false;
  }
  std::string path;
  if (!PathOf(req.target, &path)) {
    ReplyError("400 Bad Request");
    return false;
  }
  if (parser_->done()) {
    Dispatch();
    return false;
  }
  // A client that waits for "100 Continue" gets the final answer at once,
  // with no interim one, since no handler reads the body; the body it may
  // still send cannot be told from a next request, so the connection
  // closes after the answer.
  bool expects_continue =
      parser_->version() >= 11 && util::EqualFoldASCII(req.Header("Expect"), "100-continue");
  std::optional<std::uint64_t> length = parser_->content_length();
  if (expects_continue || (length && *length >= kMaxDiscard)) {
    unread_body_ = true;
    Dispatch();
    return false;
  }
  return true;
}

void Session::Dispatch() {
  Request req = std::move(parser_->request());
  int version = parser_->version();
  keep_alive_ = parser_->keep_alive();
  parser_.reset();
  version_ = version;
  PathOf(req.target, &req.path);  // checked with the head
  req.remote_addr = peer_;
  req.connection = number_;
  head_only_ = req.method == "HEAD";
  state_ = State::kHandling;
  MarkBusy();

  if (core_.options.gate) {
    // The verdict comes back through this strand, whichever thread gives
    // it; the Core is held until then, so that the io_context it is posted
    // to still exists.
    auto held = std::make_shared<Request>(std::move(req));
    GateDone done = [core = LockCore(), self = shared_from_this(),
                     held](std::optional<Response> verdict) mutable {
      net::any_io_executor ex = self->ex_;
      net::post(ex, [self = std::move(self), held = std::move(held),
                     verdict = std::move(verdict)]() mutable {
        self->Route(std::move(*held), std::move(verdict));
      });
    };
    try {
      core_.options.gate(*held, std::move(done));
    } catch (const std::exception& e) {
      util::stdlog::Print("http: gate failed serving " + peer_ + ": " + e.what());
      return Close();
    }
    return;
  }
  Route(std::move(req), std::nullopt);
}

void Session::Route(Request req, std::optional<Response> verdict) {
  if (state_ != State::kHandling) return;
  if (verdict) return Answer(std::move(*verdict));

  const Mux::Route* route = core_.mux ? core_.mux->Match(req.path) : nullptr;
  if (route == nullptr) {
    Response rsp;
    Error(rsp, "404 page not found", 404);
    return Answer(std::move(rsp));
  }
  if (!route->blocking) {
    Response rsp;
    if (!Invoke(*route, req, rsp, peer_)) return Close();
    return Answer(std::move(rsp));
  }
  util::Context ctx = util::Context::Background().WithCancel();
  req.ctx = ctx;
  try {
    std::thread(&Session::RunBlocking, LockCore(), shared_from_this(), route, std::move(req))
        .detach();
  } catch (const std::system_error& e) {
    util::stdlog::PrintSummarised(std::string("http: cannot start a handler thread: ") + e.what());
    Response rsp;
    Error(rsp, "Internal Server Error", 500);
    return Answer(std::move(rsp));
  }
  // The answer is posted to this strand, so it comes after what follows.
  SetRunning(ctx);
  ctx_ = std::move(ctx);
  if (unread_body_ || buffer_.size() < kMaxKept) Watch();
}

std::shared_ptr<Core> Session::LockCore() { return core_.shared_from_this(); }

// The unnamed first parameter keeps the Core, and so the io_context the
// answer is posted to, alive for as long as the handler runs.
void Session::RunBlocking(std::shared_ptr<Core>, std::shared_ptr<Session> self,
                          const Mux::Route* route, Request req) {
  Response rsp;
  bool ok = Invoke(*route, req, rsp, self->peer_);
  net::any_io_executor ex = self->ex_;
  net::post(ex, [self = std::move(self), rsp = std::move(rsp), ok]() mutable {
    self->Finished(std::move(rsp), ok);
  });
}

void Session::SetRunning(std::optional<util::Context> ctx) {
  std::lock_guard<std::mutex> lock(core_.mu);
  running = std::move(ctx);
}

// Reads while the handler runs: the end of the stream or an error means
// the client has gone, and the request's context is cancelled.
void Session::Watch() {
  watching_ = true;
  stream_.ReadSome(
      buffer_.Prepare(kWatchChunk), kWatchChunk,
      [self = shared_from_this()](const error_code& ec, size_t n) { self->OnWatch(ec, n); });
}

void Session::OnWatch(const error_code& ec, size_t n) {
  watching_ = false;
  if (state_ == State::kClosed) return;
  bool aborted = ec == net::error::operation_aborted;
  if (ec == net::error::eof && !unread_body_ && buffer_.size() > 0) {
    // Pipelined requests came before the end of the stream: they are still
    // to be answered, so the client has not gone; the watch just ends.
  } else if (ec && !aborted) {
    peer_gone_ = true;
    if (ctx_) ctx_->Cancel();
  } else if (!unread_body_) {
    buffer_.Commit(n);  // the next request's bytes: kept for it
  }                     // else the rest of an unread body: dropped
  if (pending_) {
    Response rsp = std::move(*pending_);
    pending_.reset();
    return Answer(std::move(rsp));
  }
  if (state_ == State::kHandling && !ec && (unread_body_ || buffer_.size() < kMaxKept)) {
    Watch();
  }
}

void Session::Finished(Response rsp, bool ok) {
  if (state_ != State::kHandling) return;
  SetRunning(std::nullopt);
  ctx_.reset();
  if (!ok) return Close();
  if (watching_) {  // the watch ends first, so that no read is left running
    pending_ = std::move(rsp);
    stream_.Cancel();
    return;
  }
  Answer(std::move(rsp));
}

void Session::Answer(Response rsp) {
  const Headers extra = core_.options.header_source ? core_.options.header_source() : Headers();
  for (const auto& [name, value] : core_.options.header_source ? extra : core_.options.headers) {
    if (rsp.Get(name).empty()) rsp.Set(name, value);
  }
  bool close = !keep_alive_ || core_.closing || evicted_ || unread_body_ || peer_gone_ ||
               HasToken(rsp.Get("Connection"), "close");
  head_ = FormatHead(rsp, HeadOptions{version_, head_only_, close});
  close_after_ = close;
  rsp_ = std::move(rsp);
  state_ = State::kWriting;
  std::array<net::const_buffer, 2> bufs{net::buffer(head_), net::buffer(rsp_.body)};
  stream_.Write(bufs, [self = shared_from_this()](const error_code& ec) { self->OnWritten(ec); });
}

void Session::OnWritten(const error_code& ec) {
  auto done = std::move(rsp_.on_written);
  rsp_ = Response();
  head_ = std::string();
  if (done) {
    util::Error err;
    if (ec)
      err = util::Error::New("write tcp " + local_ + "->" + peer_ + ": write: " + ErrText(ec));
    try {
      done(err);
    } catch (const std::exception& e) {
      util::stdlog::Print(std::string("http: on_written threw: ") + e.what());
    } catch (...) {
      util::stdlog::Print("http: on_written threw");
    }
  }
  if (ec) return Close();
  if (!close_after_) {
    MarkIdle();
    return WaitIdle();
  }
  if (unread_body_ && !peer_gone_) {
    MarkIdle();
    return Linger();
  }
  Close();
}

void Session::ReplyError(std::string_view status, std::string_view body) {
  parser_.reset();
  state_ = State::kWriting;
  head_ = ErrorReply(status, body);
  stream_.Write({net::buffer(head_), net::const_buffer()},
                [self = shared_from_this()](const error_code& ec) {
                  self->head_ = std::string();
                  if (ec) return self->Close();
                  self->Linger();
                });
}

void Session::Linger() {
  if (evicted_) return Close();
  state_ = State::kLingering;
  stream_.ShutdownSend();
  buffer_.Clear();
  timer_.emplace(ex_);
  timer_->expires_after(kLingerTime);
  timer_->async_wait([self = shared_from_this()](const error_code&) { self->Close(); });
  Drain();
}

void Session::Drain() {
  // Below TLS: what comes now is never looked at.
  stream_.RawReadSome(buffer_.Prepare(4096), 4096,
                      [self = shared_from_this()](const error_code& ec, size_t n) {
                        self->drained_ += n;
                        if (ec || self->drained_ > kLingerBytes) return self->Close();
                        self->Drain();
                      });
}

void Session::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  if (timer_) timer_->cancel();
  {
    std::lock_guard<std::mutex> lock(core_.mu);
    core_.Unlist(this);
  }
  stream_.Close();
  // The descriptor is free now, though the session may live on until its
  // aborted operations have run: the cap counts descriptors.
  counted_ = false;
  core_.open_connections--;
}

void Session::MarkIdle() {
  std::lock_guard<std::mutex> lock(core_.mu);
  if (!core_.shutting_down) core_.ListIdle(this);
}

void Session::MarkBusy() {
  std::lock_guard<std::mutex> lock(core_.mu);
  core_.Unlist(this);
}

}  // namespace http
