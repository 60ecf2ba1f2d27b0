#include "rmcp/engine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <mutex>

namespace rmcp::detail {
namespace {

// Room for a burst of replies from many BMCs while the thread is busy; the
// kernel caps it at net.core.rmem_max.
constexpr int kReceiveBuffer = 4 << 20;
// One byte more than any datagram we accept, so that an oversized one is
// seen as such rather than cut to a size that looks right.
constexpr size_t kBuffer = kMaxDatagram + 1;

// The process's engine, weakly: Shared makes it, Current only looks.
std::mutex& SlotMutex() {
  static std::mutex mu;
  return mu;
}
std::weak_ptr<Engine>& Slot() {
  static std::weak_ptr<Engine> current;
  return current;
}

}  // namespace

std::shared_ptr<Engine> Engine::Shared() {
  std::lock_guard lock(SlotMutex());
  std::shared_ptr<Engine> e = Slot().lock();
  if (!e) {
    e = std::make_shared<Engine>();
    Slot() = e;
  }
  return e;
}

std::shared_ptr<Engine> Engine::Current() {
  std::lock_guard lock(SlotMutex());
  return Slot().lock();
}

Engine::Engine() : buf4_(kBuffer), buf6_(kBuffer) {
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(io_);
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler must not end the thread that every session relies on;
        // the handlers report their errors as values, so this is a fault
        // kept from becoming an abort.
      }
    }
  });
}

Engine::~Engine() {
  asio::post(io_, [this] {
    stopping_ = true;
    stopTimer_.emplace(io_, std::chrono::seconds(2));
    stopTimer_->async_wait([this](const boost::system::error_code&) { io_.stop(); });
    MaybeStop();
  });
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();  // never happens: sessions hold the engine, not its handlers
    return;
  }
  thread_.join();
}

void Engine::MaybeStop() {
  if (stopping_ && bySession_.empty() && byPeer_.empty()) io_.stop();
}

size_t Engine::PeerHash::operator()(const PeerKey& k) const {
  size_t h = k.port * 2 + k.v6;
  for (uint8_t b : k.addr) h = h * 131 + b;
  return h;
}

Engine::PeerKey Engine::Key(const udp::endpoint& e) {
  PeerKey k;
  if (e.address().is_v4()) {
    auto b = e.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), k.addr.begin());
  } else {
    auto b = e.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), k.addr.begin());
    k.v6 = true;
  }
  k.port = e.port();
  return k;
}

udp::socket* Engine::SocketFor(const udp::endpoint& to, util::Error* err) {
  const bool v4 = to.address().is_v4();
  std::optional<udp::socket>& s = v4 ? v4_ : v6_;
  if (s) return &*s;
  // Made by hand so that it is close-on-exec: children inherit only 0 to 2.
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int e = errno;
    *err = util::Error::New(e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS
                                ? util::Code::kResourceExhausted
                                : util::Code::kUnknown,
                            std::string("UDP socket: ") + std::strerror(e));
    return nullptr;
  }
  boost::system::error_code ec;
  udp::socket sock(io_);
  sock.assign(v4 ? udp::v4() : udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    *err = util::Error::New("UDP socket: " + ec.message());
    return nullptr;
  }
  // A full send buffer then fails the send at once (would_block) instead
  // of blocking the thread every session runs on.
  sock.non_blocking(true, ec);
  if (!v4) sock.set_option(asio::ip::v6_only(true), ec);
  sock.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ec);
  sock.bind(udp::endpoint(v4 ? udp::v4() : udp::v6(), 0), ec);
  if (ec) {
    *err = util::Error::New("UDP socket bind: " + ec.message());
    return nullptr;
  }
  s.emplace(std::move(sock));
  StartReceive(*s, v4 ? buf4_ : buf6_, v4 ? from4_ : from6_);
  return &*s;
}

void Engine::StartReceive(udp::socket& s, std::vector<uint8_t>& buf, udp::endpoint& from) {
  s.async_receive_from(asio::buffer(buf), from,
                       [this, &s, &buf, &from](const boost::system::error_code& ec, size_t n) {
                         if (ec == asio::error::operation_aborted) return;
                         if (!ec) {
                           received_.fetch_add(1, std::memory_order_relaxed);
                           Route(ByteView(buf.data(), n), from);
                         }
                         // Other errors (an ICMP report on the socket) concern
                         // one datagram, never the socket: keep listening.
                         StartReceive(s, buf, from);
                       });
}

util::Error Engine::Send(const udp::endpoint& to, ByteView bytes) {
  util::Error err;
  udp::socket* s = SocketFor(to, &err);
  if (!s) return err;
  boost::system::error_code ec;
  s->send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  if (ec == asio::error::would_block) {
    // The send buffer is full: the datagram is lost as on a busy network,
    // and the retransmission timer sends it again.
    return {};
  }
  if (ec) return util::Error::New("send to " + to.address().to_string() + ": " + ec.message());
  sent_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

uint32_t Engine::NewSessionID(Receiver* r) {
  for (;;) {
    uint32_t id = 0;
    if (RandomBytes(std::span(reinterpret_cast<uint8_t*>(&id), sizeof id))) {
      static uint32_t fallback = 0x10000;  // no random bytes: unique is all that matters here
      id = ++fallback;
    }
    if (id != 0 && bySession_.emplace(id, r).second) return id;
  }
}

void Engine::DropSessionID(uint32_t id) {
  bySession_.erase(id);
  MaybeStop();
}

void Engine::StopSessions(std::chrono::steady_clock::time_point deadline) {
  std::vector<Receiver*> all;
  all.reserve(bySession_.size());
  for (auto& [id, r] : bySession_) all.push_back(r);
  // Stopping drops session IDs, so not over the map itself.
  for (Receiver* r : all) r->Stop(deadline);
}

void Engine::Watch(const udp::endpoint& peer, Receiver* r) {
  auto& v = byPeer_[Key(peer)];
  if (std::find(v.begin(), v.end(), r) == v.end()) v.push_back(r);
}

void Engine::Unwatch(const udp::endpoint& peer, Receiver* r) {
  auto it = byPeer_.find(Key(peer));
  if (it == byPeer_.end()) return;
  std::erase(it->second, r);
  if (it->second.empty()) byPeer_.erase(it);
  MaybeStop();
}

void Engine::Route(ByteView d, const udp::endpoint& from) {
  rmcp::Route route;
  if (PeekRoute(d, &route).ok()) {
    uint32_t id = route.sessionID != 0 ? route.sessionID : route.consoleSessionID;
    if (route.rmcpPlus && id != 0) {
      auto it = bySession_.find(id);
      if (it != bySession_.end()) {
        it->second->OnSessionPacket(route, d, from);
        return;
      }
    } else if (auto it = byPeer_.find(Key(from)); it != byPeer_.end()) {
      // Offering may change the list (a session finishing its set-up).
      std::vector<Receiver*> watchers = it->second;
      for (Receiver* r : watchers)
        if (r->OfferSessionless(d)) return;
    }
  }
  // Nobody takes it: the peer's session counts it, if it has one.
  if (auto it = byPeer_.find(Key(from)); it != byPeer_.end() && !it->second.empty()) {
    it->second.front()->CountDropped();
  } else {
    unrouted_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace rmcp::detail
