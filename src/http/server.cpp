// Listening, accepting and graceful shutdown. The connections themselves
// are served by the sessions in session.cpp.
#include "http/server.h"

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/addr.h"
#include "http/session.h"
#include "util/context.h"
#include "util/duration.h"
#include "util/stdlog.h"

namespace http {

namespace {

constexpr char kServerClosed[] = "http: Server closed";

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

}  // namespace

// Accepting is done by hand with accept4 rather than Asio's async_accept,
// so that every connection is close-on-exec from its first moment (no child
// process started meanwhile inherits it) and a connection beyond the cap
// can be closed without ever becoming a session.
void Core::Accept() {
  if (evicting) return;  // EvictionDone goes on
  acceptor->async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) { OnReadable(ec); });
}

void Core::OnReadable(const error_code& ec) {
  if (!acceptor->is_open() || ec == net::error::operation_aborted) return;
  if (ec) {
    std::lock_guard<std::mutex> lock(mu);
    accept_error = util::Error::New("accept tcp " + addr + ": accept: " + ErrText(ec));
    error_code ignored;
    acceptor->close(ignored);
    listener_open = false;
    cv.notify_all();
    return;
  }
  // A bounded batch per wake-up, so that a flood of connections does not
  // keep this strand from the rest of the work.
  for (int i = 0; i < 64; i++) {
    int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return Accept();
      if (err == ECONNABORTED || err == EINTR || err == EPROTO) continue;
      return AcceptError(err);
    }
    accept_delay = std::chrono::milliseconds(0);
    std::shared_ptr<Session> idlest;
    if (open_connections.load() >= max_connections) {
      // Idle connections must not lock the door: the one idle longest
      // makes room, and the newcomer is always the last to go.
      idlest = TakeIdlest();
      if (!idlest) {
        Refuse(fd);
        continue;
      }
    }
    error_code assign_ec;
    tcp::socket socket(net::make_strand(ioc));
    socket.assign(protocol, fd, assign_ec);
    if (assign_ec) {
      ::close(fd);
      if (!idlest) continue;
    } else {
      open_connections++;
      std::make_shared<Session>(*this, std::move(socket))->Start();
    }
    if (idlest) {
      evicting = true;
      evicted++;
      LogLimit();
      net::post(idlest->executor(), [idlest] { idlest->Evict(); });
      return;  // accepting goes on once it has closed
    }
  }
  net::post(acceptor->get_executor(), [this] {
    if (acceptor->is_open()) Accept();
  });
}

void Core::AcceptError(int err) {
  error_code ec(err, boost::system::system_category());
  if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
    // Out of descriptors or memory: try again after 5 ms, doubling up to
    // 1 s, so that the loop never spins (the back-off of Go's server).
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
}

// With every connection busy, a new one is closed at once, so that clients
// can never take the descriptors that health checks and scrapes need.
void Core::Refuse(int fd) {
  ::close(fd);
  refused++;
  LogLimit();
}

void Core::LogLimit() {
  auto now = std::chrono::steady_clock::now();
  if (refused_logged.time_since_epoch().count() != 0 &&
      now - refused_logged < std::chrono::seconds(1)) {
    return;
  }
  refused_logged = now;
  std::string line = "http: connection limit of " + std::to_string(max_connections) + " reached: ";
  if (refused > 0) {
    line += "closed " + std::to_string(refused) + " new connection" + (refused == 1 ? "" : "s");
  }
  if (evicted > 0) {
    line += std::string(refused > 0 ? "; " : "") + "closed " + std::to_string(evicted) +
            " idle connection" + (evicted == 1 ? "" : "s") + " to make room";
  }
  util::stdlog::Print(line);
  refused = evicted = 0;
}

void Core::EvictionDone() {
  net::post(acceptor->get_executor(), [this] {
    evicting = false;
    if (acceptor->is_open()) Accept();
  });
}

void Core::ListIdle(Session* s) {
  Unlist(s);
  s->idle_prev = idle_tail;
  (idle_tail != nullptr ? idle_tail->idle_next : idle_head) = s;
  idle_tail = s;
  s->listed = true;
}

void Core::Unlist(Session* s) {
  if (!s->listed) return;
  (s->idle_prev != nullptr ? s->idle_prev->idle_next : idle_head) = s->idle_next;
  (s->idle_next != nullptr ? s->idle_next->idle_prev : idle_tail) = s->idle_prev;
  s->idle_prev = s->idle_next = nullptr;
  s->listed = false;
}

std::shared_ptr<Session> Core::TakeIdlest() {
  std::lock_guard<std::mutex> lock(mu);
  while (idle_head != nullptr) {
    Session* s = idle_head;
    Unlist(s);
    // A session whose last reference is gone is on its way out already.
    if (auto held = s->weak_from_this().lock()) return held;
  }
  return nullptr;
}

void Core::LogHandshakeError(const std::string& peer, const std::string& why) {
  std::lock_guard<std::mutex> lock(log_mu);
  auto now = std::chrono::steady_clock::now();
  if (handshake_logged.time_since_epoch().count() != 0 &&
      now - handshake_logged < std::chrono::seconds(1)) {
    handshake_unlogged++;
    return;
  }
  handshake_logged = now;
  std::string line = "http: TLS handshake error from " + peer + ": " + why;
  if (handshake_unlogged > 0) {
    line += " (" + std::to_string(handshake_unlogged) + " more since the last line)";
  }
  handshake_unlogged = 0;
  util::stdlog::Print(line);
}

void Core::CancelRunning() {
  std::lock_guard<std::mutex> lock(mu);
  for (Session* s : sessions) {
    if (s->running) s->running->Cancel();
  }
}

void Core::CloseListener() {
  error_code ignored;
  if (accept_timer) accept_timer->cancel();
  acceptor->close(ignored);
  std::lock_guard<std::mutex> lock(mu);
  listener_open = false;
  cv.notify_all();
}

namespace {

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
    // Close-on-exec from the start: no child process may hold the port.
    tcp protocol = candidates[i].protocol();
    int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      ec = error_code(errno, boost::system::system_category());
      continue;
    }
    acc.assign(protocol, fd, ec);
    if (ec) ::close(fd);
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
  acc.non_blocking(true, ec);  // accept4 must not wait
  if (ec) return fail("fcntl", ec);
  auto local = acc.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  *bound = JoinHostPort(local.address().to_string(), std::to_string(local.port()));
  return {};
}

// The open-file soft limit less a reserve for what the handlers open
// (pipes to child processes, the log file, rotation): half of a small
// limit, 64 and a sixteenth of a larger one.
int DefaultMaxConnections() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
      rl.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
    return INT_MAX;
  }
  int soft = static_cast<int>(rl.rlim_cur);
  int reserve = std::min(soft / 2, 64 + soft / 16);
  return std::max(soft - reserve, 1);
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
  c.CancelRunning();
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
  c.protocol = acc.local_endpoint().protocol();
  c.max_connections =
      c.options.max_connections > 0 ? c.options.max_connections : DefaultMaxConnections();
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
  if (!done) {
    c.CancelRunning();
    return util::ErrDeadlineExceeded();
  }
  impl_->StopIO();
  return {};
}

util::Error Server::ErrServerClosed() {
  return util::Error::New(util::Code::kServerClosed, kServerClosed);
}

bool Server::IsServerClosed(const util::Error& err) { return err.Is(util::Code::kServerClosed); }

}  // namespace http
