// The networking half of the HTTP layer: listening, one asynchronous session
// per connection, request parsing with Beast's parser, hand-written answers,
// graceful shutdown. All Boost code of the module lives in this file, since
// Beast is slow to compile.
#include "http/server.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/stdlog.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr char kServerClosed[] = "http: Server closed";
// What Go writes after the status line of the answers it gives on its own
// before closing a connection (bad request, headers too large).
constexpr char kErrorHeaders[] =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
constexpr size_t kReadChunk = 16 * 1024;
// After an error answer the rest of the request is read and dropped for a
// moment before closing, so the client sees the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;

// System error texts as Go prints them: strerror with a small first letter.
std::string ErrText(const error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// True when a comma-separated header value holds the token (any case).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (util::EqualFoldASCII(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
std::string HttpDate() {
  return util::FormatTime(std::chrono::system_clock::now(), util::kHTTPDate, util::Zone::kUTC);
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of a request target (origin form, absolute form or "*"),
// as Go's URL.Path; false when the target does not read.
bool PathOf(std::string_view target, std::string* path) {
  if (target == "*") {
    *path = "*";
    return true;
  }
  target = target.substr(0, target.find('?'));
  if (target.empty() || target[0] != '/') {
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    for (char c : target.substr(0, scheme_end)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      if (!ok) return false;
    }
    size_t slash = target.find('/', scheme_end + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  path->clear();
  path->reserve(target.size());
  for (size_t i = 0; i < target.size(); i++) {
    if (target[i] != '%') {
      path->push_back(target[i]);
      continue;
    }
    if (i + 2 >= target.size()) return false;
    int hi = Unhex(target[i + 1]), lo = Unhex(target[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// --- Addresses, as Go's net package reads and prints them. ---

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

util::Error AddrError(std::string_view addr, std::string_view why) {
  return util::Error::New("address " + std::string(addr) + ": " + std::string(why));
}

// Go's net.SplitHostPort.
util::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, "missing port in address");
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, "missing port in address");
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return AddrError(hostport, "too many colons in address");
      return AddrError(hostport, "missing port in address");
    }
    *host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    *host = std::string(hostport.substr(0, i));
    if (host->find(':') != std::string::npos) {
      return AddrError(hostport, "too many colons in address");
    }
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  *port = std::string(hostport.substr(i + 1));
  return {};
}

// Go's LookupPort for "tcp": decimal (saturating, signed), else a service name.
util::Error LookupPort(const std::string& service, int* port) {
  if (service.empty()) {
    *port = 0;
    return {};
  }
  std::string_view digits = service;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = true;
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  long long n = 0;
  if (numeric) {
    for (char c : digits) {
      n = n * 10 + (c - '0');
      if (n > (1LL << 30)) break;  // out of range anyway; stop before overflow
    }
    if (neg) n = -n;
  } else {
    struct servent entry, *result = nullptr;
    char buf[1024];
    if (getservbyname_r(service.c_str(), "tcp", &entry, buf, sizeof buf, &result) != 0 ||
        result == nullptr) {
      return util::Error::New("lookup tcp/" + service + ": unknown port");
    }
    n = ntohs(static_cast<uint16_t>(result->s_port));
  }
  if (n < 0 || n > 65535) return AddrError(service, "invalid port");
  *port = static_cast<int>(n);
  return {};
}

// A literal address, or the first IPv4 address a name resolves to (else its
// first address), as Go's Listen picks.
util::Error ResolveHost(const std::string& host, net::ip::address* out) {
  error_code ec;
  *out = net::ip::make_address(host, ec);
  if (!ec) return {};
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    if (rc == EAI_SYSTEM) why = ErrText(error_code(errno, boost::system::system_category()));
    return util::Error::New("lookup " + host + ": " + why);
  }
  std::optional<net::ip::address> first, first_v4;
  for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    net::ip::address a;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      a = net::ip::address_v4(ntohl(sin->sin_addr.s_addr));
      if (!first_v4) first_v4 = a;
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      net::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      a = net::ip::address_v6(bytes, sin6->sin6_scope_id);
    } else {
      continue;
    }
    if (!first) first = a;
  }
  freeaddrinfo(list);
  if (!first) return util::Error::New("lookup " + host + ": no such host");
  *out = first_v4 ? *first_v4 : *first;
  return {};
}

// --- Request parsing straight into http::Request. Beast's own field
// container keeps a header's length in 16 bits and throws on longer ones;
// this parser keeps the fields itself and so takes any header that fits the
// total limit. ---

class RequestParser : public beast::http::basic_parser<true> {
 public:
  Request req;
  int version = 11;

 private:
  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target,
                       int ver, error_code&) override {
    req.method.assign(method.data(), method.size());
    req.target.assign(target.data(), target.size());
    version = ver;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    req.headers.emplace_back(std::string(name.data(), name.size()),
                             std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length && *length <= (1u << 20)) req.body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(beast::string_view body, error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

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

// One I/O thread. An exception out of a completion handler drops that
// connection only; the loop goes on.
void RunLoop(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      util::stdlog::Print(std::string("http: dropped a connection: ") + e.what());
    } catch (...) {
      util::stdlog::Print("http: dropped a connection: unknown exception");
    }
  }
}

class Session;

// State shared by the listener, the sessions and the blocking handler
// threads. Blocking threads keep it alive with a shared_ptr; everything else
// refers to it plainly, since the io_context that runs them is a member and
// destroys their pending work first.
struct Core : std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<const Mux> m, Options o)
      : mux(std::move(m)), options(o), ioc(o.io_threads > 0 ? o.io_threads : 1) {}

  void Accept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  void CloseListener();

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
  std::atomic<bool> closing{false};       // shutting_down, readable without mu

  std::chrono::milliseconds accept_delay{0};  // acceptor strand only

  // Destroyed in reverse order: the listener and timers go before the
  // io_context, whose destructor frees the sessions still queued in it.
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_timer;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core& core, tcp::socket socket)
      : core_(core), socket_(std::move(socket)), ex_(socket_.get_executor()) {
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) peer_ = JoinHostPort(remote.address().to_string(), std::to_string(remote.port()));
    auto local = socket_.local_endpoint(ec);
    if (!ec) local_ = JoinHostPort(local.address().to_string(), std::to_string(local.port()));
  }

  ~Session() {
    std::lock_guard<std::mutex> lock(core_.mu);
    core_.sessions.erase(this);
    if (core_.sessions.empty()) core_.cv.notify_all();
  }

  const net::any_io_executor& executor() const { return ex_; }

  void Start() {
    net::dispatch(ex_, [self = shared_from_this()] { self->Begin(); });
  }

  // Shutdown began: an idle connection is closed now; a busy one closes
  // after its answer.
  void OnShutdown() {
    if (state_ == State::kIdle) Close();
  }

  static void RunBlocking(std::shared_ptr<Core> core, std::shared_ptr<Session> self,
                          const Mux::Route* route, Request req);

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kLingering, kClosed };

  void Begin() {
    {
      std::lock_guard<std::mutex> lock(core_.mu);
      if (!core_.shutting_down) core_.sessions.insert(this);
    }
    if (core_.closing) return Close();
    WaitIdle();
  }

  // Waits for the next request without holding a buffer: an idle
  // connection costs only its socket.
  void WaitIdle() {
    if (core_.closing) return Close();
    if (buffer_.size() > 0) {  // a pipelined request is already here
      state_ = State::kReading;
      return Parse();
    }
    state_ = State::kIdle;
    buffer_.shrink_to_fit();
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (ec || self->state_ != State::kIdle) return;
      self->state_ = State::kReading;
      self->ReadSome();
    });
  }

  void ReadSome() {
    socket_.async_read_some(
        buffer_.prepare(kReadChunk),
        [self = shared_from_this()](const error_code& ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(const error_code& ec, size_t n) {
    if (state_ == State::kClosed) return;
    if (ec) return Close();  // gone mid-request: nobody to answer
    buffer_.commit(n);
    Parse();
  }

  void Parse() {
    if (!parser_) {
      parser_.emplace();
      parser_->header_limit(
          static_cast<std::uint32_t>(std::min<size_t>(core_.options.header_limit, UINT32_MAX)));
      parser_->body_limit(core_.options.body_limit);
      parser_->eager(true);
    }
    for (;;) {
      if (parser_->is_done()) return Dispatch();
      if (buffer_.size() == 0) return ReadSome();
      error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == beast::http::error::need_more) return ReadSome();
      if (ec == beast::http::error::header_limit) {
        return ReplyError("431 Request Header Fields Too Large");
      }
      if (ec == beast::http::error::body_limit) return ReplyError("413 Request Entity Too Large");
      if (ec) return ReplyError("400 Bad Request");
    }
  }

  void Dispatch() {
    Request req = std::move(parser_->req);
    int version = parser_->version;
    keep_alive_ = parser_->keep_alive();
    parser_.reset();
    version_ = version;
    if (version >= 11 && req.Header("Host").empty()) {
      bool present = false;
      for (const auto& h : req.headers) present = present || util::EqualFoldASCII(h.first, "Host");
      if (!present) return ReplyError("400 Bad Request: missing required Host header");
    }
    if (!PathOf(req.target, &req.path)) return ReplyError("400 Bad Request");
    head_only_ = req.method == "HEAD";
    state_ = State::kHandling;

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
    try {
      std::thread(&Session::RunBlocking, LockCore(), shared_from_this(), route, std::move(req))
          .detach();
    } catch (const std::system_error& e) {
      util::stdlog::Print(std::string("http: cannot start a handler thread: ") + e.what());
      Response rsp;
      Error(rsp, "Internal Server Error", 500);
      Answer(std::move(rsp));
    }
  }

  std::shared_ptr<Core> LockCore();

  void Answer(Response rsp) {
    int status = rsp.status;
    if (status < 100 || status > 999) {
      util::stdlog::Print("http: invalid WriteHeader code " + std::to_string(status));
      status = 500;
    }
    bool close = !keep_alive_ || core_.closing || HasToken(rsp.Get("Connection"), "close");
    bool body_allowed = status >= 200 && status != 204 && status != 304;

    std::string& h = head_;
    h = version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    h += std::to_string(status);
    h += ' ';
    std::string_view text = StatusText(status);
    h += text.empty() ? "status code " + std::to_string(status) : std::string(text);
    h += "\r\n";
    bool have_type = false, have_date = false;
    for (const auto& [name, value] : rsp.headers) {
      if (!ValidFieldName(name) || util::EqualFoldASCII(name, "Content-Length") ||
          util::EqualFoldASCII(name, "Transfer-Encoding") ||
          util::EqualFoldASCII(name, "Connection")) {
        continue;
      }
      have_type = have_type || util::EqualFoldASCII(name, "Content-Type");
      have_date = have_date || util::EqualFoldASCII(name, "Date");
      h += name;
      h += ": ";
      for (char c : value) h += (c == '\r' || c == '\n') ? ' ' : c;  // no header injection
      h += "\r\n";
    }
    if (!body_allowed) rsp.body.clear();
    if (!have_type && !rsp.body.empty()) h += "Content-Type: text/plain; charset=utf-8\r\n";
    if (close) {
      if (version_ >= 11) h += "Connection: close\r\n";
    } else if (version_ < 11) {
      h += "Connection: keep-alive\r\n";
    }
    if (!have_date) h += "Date: " + HttpDate() + "\r\n";
    if (body_allowed && !(head_only_ && rsp.body.empty())) {
      h += "Content-Length: " + std::to_string(rsp.body.size()) + "\r\n";
    }
    h += "\r\n";
    if (head_only_) rsp.body.clear();

    close_after_ = close;
    rsp_ = std::move(rsp);
    state_ = State::kWriting;
    std::array<net::const_buffer, 2> bufs{net::buffer(head_), net::buffer(rsp_.body)};
    net::async_write(socket_, bufs, [self = shared_from_this()](const error_code& ec, size_t) {
      self->OnWritten(ec);
    });
  }

  void OnWritten(const error_code& ec) {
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
    if (ec || close_after_) return Close();
    WaitIdle();
  }

  // Go's answer to a request it cannot serve: status line, fixed headers,
  // the status as the body, then close.
  void ReplyError(const std::string& text) {
    parser_.reset();
    state_ = State::kWriting;
    head_ = "HTTP/1.1 " + text + kErrorHeaders + text;
    net::async_write(socket_, net::buffer(head_),
                     [self = shared_from_this()](const error_code& ec, size_t) {
                       self->head_ = std::string();
                       if (ec) return self->Close();
                       self->Linger();
                     });
  }

  void Linger() {
    state_ = State::kLingering;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    timer_.emplace(ex_);
    timer_->expires_after(kLingerTime);
    timer_->async_wait([self = shared_from_this()](const error_code&) { self->Close(); });
    Drain();
  }

  void Drain() {
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](const error_code& ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    error_code ignored;
    if (timer_) timer_->cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Core& core_;
  tcp::socket socket_;
  const net::any_io_executor ex_;  // the connection's strand
  std::string peer_, local_;       // fixed at construction
  State state_ = State::kIdle;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  int version_ = 11;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool close_after_ = false;
  std::string head_;
  Response rsp_;
  std::optional<net::steady_timer> timer_;
  size_t drained_ = 0;
};

std::shared_ptr<Core> Session::LockCore() { return core_.shared_from_this(); }

// The unnamed first parameter keeps the Core, and so the io_context the
// answer is posted to, alive for as long as the handler runs.
void Session::RunBlocking(std::shared_ptr<Core>, std::shared_ptr<Session> self,
                          const Mux::Route* route, Request req) {
  Response rsp;
  bool ok = Invoke(*route, req, rsp, self->peer_);
  net::any_io_executor ex = self->ex_;
  net::post(ex, [self = std::move(self), rsp = std::move(rsp), ok]() mutable {
    if (self->state_ != State::kHandling) return;
    if (!ok) return self->Close();
    self->Answer(std::move(rsp));
  });
}

void Core::Accept() {
  acceptor->async_accept(net::make_strand(ioc), [this](const error_code& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Core::OnAccept(const error_code& ec, tcp::socket socket) {
  if (!acceptor->is_open() || ec == net::error::operation_aborted) return;
  if (ec) {
    int e = ec.value();
    if (ec.category() == boost::system::system_category() &&
        (e == ECONNABORTED || e == EINTR || e == EAGAIN || e == EPROTO)) {
      return Accept();
    }
    if (ec.category() == boost::system::system_category() &&
        (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)) {
      // Go's back-off for running out of descriptors or memory.
      accept_delay = accept_delay.count() == 0 ? std::chrono::milliseconds(5) : accept_delay * 2;
      if (accept_delay > std::chrono::seconds(1)) accept_delay = std::chrono::seconds(1);
      util::stdlog::Print("http: Accept error: accept: " + ErrText(ec) + "; retrying in " +
                          util::FormatDuration(accept_delay));
      if (!accept_timer) accept_timer.emplace(acceptor->get_executor());
      accept_timer->expires_after(accept_delay);
      accept_timer->async_wait([this](const error_code& wait_ec) {
        if (!wait_ec && acceptor->is_open()) Accept();
      });
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    accept_error = util::Error::New("accept tcp " + addr + ": accept: " + ErrText(ec));
    error_code ignored;
    acceptor->close(ignored);
    listener_open = false;
    cv.notify_all();
    return;
  }
  accept_delay = std::chrono::milliseconds(0);
  std::make_shared<Session>(*this, std::move(socket))->Start();
  Accept();
}

void Core::CloseListener() {
  error_code ignored;
  if (accept_timer) accept_timer->cancel();
  acceptor->close(ignored);
  std::lock_guard<std::mutex> lock(mu);
  listener_open = false;
  cv.notify_all();
}

// Binds and listens as Go's net.Listen does, SO_REUSEADDR included.
util::Error OpenListener(tcp::acceptor& acc, const std::string& address, std::string* bound) {
  std::string host, service;
  if (util::Error err = SplitHostPort(address, &host, &service)) return err.Wrap("listen tcp: ");
  int port = 0;
  if (util::Error err = LookupPort(service, &port)) return err.Wrap("listen tcp: ");

  std::vector<tcp::endpoint> candidates;
  std::string shown_host;  // Go prints the wildcard as an empty host
  if (host.empty()) {
    // Dual stack like Go; plain IPv4 where the kernel has no IPv6.
    candidates.emplace_back(net::ip::address_v6::any(), port);
    candidates.emplace_back(net::ip::address_v4::any(), port);
  } else {
    net::ip::address ip;
    if (util::Error err = ResolveHost(host, &ip)) return err.Wrap("listen tcp: ");
    candidates.emplace_back(ip, port);
    shown_host = ip.to_string();
  }
  std::string shown = JoinHostPort(shown_host, std::to_string(port));
  auto fail = [&](const char* op, const error_code& ec) {
    return util::Error::New("listen tcp " + shown + ": " + op + ": " + ErrText(ec));
  };

  error_code ec;
  for (size_t i = 0; i < candidates.size(); i++) {
    acc.open(candidates[i].protocol(), ec);
    if (!ec) {
      if (candidates[i].address().is_v6() && candidates[i].address().is_unspecified()) {
        acc.set_option(net::ip::v6_only(false), ec);
      }
      candidates = {candidates[i]};
      break;
    }
  }
  if (ec) return fail("socket", ec);
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acc.bind(candidates[0], ec);
  if (ec) return fail("bind", ec);
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  auto local = acc.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  *bound = JoinHostPort(local.address().to_string(), std::to_string(local.port()));
  return {};
}

}  // namespace

struct Server::Impl {
  std::string address;
  std::shared_ptr<Core> core;
  std::vector<std::thread> threads;  // guarded by core->mu

  void StopIO() {
    std::vector<std::thread> running;
    {
      std::lock_guard<std::mutex> lock(core->mu);
      running.swap(threads);
      core->guard.reset();
    }
    core->ioc.stop();
    for (auto& t : running) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // Shutdown called from a handler on an I/O thread
      } else {
        t.join();
      }
    }
  }
};

Server::Server(std::string address, std::shared_ptr<const Mux> mux, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  impl_->core = std::make_shared<Core>(std::move(mux), options);
}

Server::~Server() {
  Core& c = *impl_->core;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    c.shutting_down = true;
    c.closing = true;
    c.cv.notify_all();
  }
  impl_->StopIO();
}

util::Error Server::ListenAndServe() {
  if (util::Error err = Listen()) return err;
  return Serve();
}

util::Error Server::Listen() {
  Core& c = *impl_->core;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.shutting_down) return ErrServerClosed();
    if (c.acceptor) return util::Error::New("http: Server already listening");
  }
  tcp::acceptor acc(net::make_strand(c.ioc));
  std::string bound;
  if (util::Error err = OpenListener(acc, impl_->address, &bound)) return err;
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.shutting_down || c.acceptor) {
    error_code ignored;
    acc.close(ignored);
    return c.shutting_down ? ErrServerClosed() : util::Error::New("http: Server already listening");
  }
  c.acceptor.emplace(std::move(acc));
  c.listener_open = true;
  c.addr = bound;
  return {};
}

util::Error Server::Serve() {
  Core& c = *impl_->core;
  std::unique_lock<std::mutex> lock(c.mu);
  if (c.shutting_down) return ErrServerClosed();
  if (!c.acceptor) return util::Error::New("http: Serve called before Listen");
  if (c.serving) return util::Error::New("http: Server already serving");
  c.serving = true;
  c.guard.emplace(c.ioc.get_executor());
  net::post(c.acceptor->get_executor(), [&c] { c.Accept(); });
  int n = c.options.io_threads > 0 ? c.options.io_threads : 1;
  for (int i = 0; i < n; i++) impl_->threads.emplace_back([&c] { RunLoop(c.ioc); });
  c.cv.wait(lock, [&] { return c.shutting_down || static_cast<bool>(c.accept_error); });
  if (c.accept_error && !c.shutting_down) return c.accept_error;
  return ErrServerClosed();
}

std::string Server::Addr() const {
  std::lock_guard<std::mutex> lock(impl_->core->mu);
  return impl_->core->addr;
}

util::Error Server::Shutdown(util::Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Core& c = *impl_->core;
  std::vector<std::shared_ptr<Session>> to_close;
  std::unique_lock<std::mutex> lock(c.mu);
  if (!c.shutting_down) {
    c.shutting_down = true;
    c.closing = true;
    if (c.acceptor && c.listener_open) {
      if (c.serving) {
        net::post(c.acceptor->get_executor(), [&c] { c.CloseListener(); });
      } else {
        error_code ignored;
        c.acceptor->close(ignored);
        c.listener_open = false;
      }
    }
    for (Session* s : c.sessions) {
      if (auto sp = s->weak_from_this().lock()) to_close.push_back(std::move(sp));
    }
    c.cv.notify_all();
  }
  lock.unlock();
  for (auto& s : to_close) {
    net::post(s->executor(), [s] { s->OnShutdown(); });
  }
  to_close.clear();  // outside the lock: the last reference runs ~Session
  lock.lock();
  bool done =
      c.cv.wait_until(lock, deadline, [&] { return c.sessions.empty() && !c.listener_open; });
  lock.unlock();
  if (!done) return util::ErrDeadlineExceeded();
  impl_->StopIO();
  return {};
}

util::Error Server::ErrServerClosed() {
  return util::Error::New(util::Code::kServerClosed, kServerClosed);
}

bool Server::IsServerClosed(const util::Error& err) { return err.Is(util::Code::kServerClosed); }

}  // namespace http
