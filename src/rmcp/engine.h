// The engine's transport, inside the module only: one Asio io_context on
// one thread for every session of the process, and one UDP socket per
// address family that all sessions share, so that ten thousand BMCs cost
// neither ten thousand threads nor ten thousand descriptors. Replies are
// handed to their session by the session ID they carry (ours, chosen
// unique per engine) and, for the session-less replies that carry none, by
// the peer's address and port.
#ifndef CORVANE_RMCP_ENGINE_H_
#define CORVANE_RMCP_ENGINE_H_

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rmcp/codec.h"
#include "util/error.h"

namespace rmcp::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// What the engine hands a datagram to. Called on the engine's thread.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // A datagram that carries this receiver's session ID (in its header, or
  // in the payload of a session set-up reply).
  virtual void OnSessionPacket(const Route& route, ByteView datagram,
                               const udp::endpoint& from) = 0;
  // A session-less datagram from the receiver's peer; false when it is no
  // answer to what the receiver waits for, so that another session with
  // the same peer may take it.
  virtual bool OfferSessionless(ByteView datagram) = 0;
  // A datagram from the peer that no session took: counted as dropped.
  virtual void CountDropped() = 0;
  // The process stops: fail what waits, close the session by `deadline`.
  virtual void Stop(std::chrono::steady_clock::time_point deadline) = 0;
};

class Engine {
 public:
  // The process's engine, made (and its thread started) by the first
  // caller; it ends when the last holder lets go.
  static std::shared_ptr<Engine> Shared();
  // The process's engine if there is one; never makes one.
  static std::shared_ptr<Engine> Current();

  Engine();
  // Gives closing sessions a moment (at most 2 s) to finish, then stops the
  // thread. REQUIRES: not called on the engine's thread.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  asio::io_context& io() { return io_; }

  // The rest runs on the engine's thread only.

  // Sends one datagram from the shared socket of the peer's family.
  util::Error Send(const udp::endpoint& to, ByteView bytes);
  // A fresh remote console session ID (never 0) routed to `r`.
  uint32_t NewSessionID(Receiver* r);
  void DropSessionID(uint32_t id);
  // While a session is open or opening: session-less replies from `peer`
  // are offered to `r` (among others), and what no session takes from it
  // is counted against the first such receiver.
  void Watch(const udp::endpoint& peer, Receiver* r);
  void Unwatch(const udp::endpoint& peer, Receiver* r);

  // Sessions open (past their set-up), as the sessions say.
  void SessionUp() { open_.fetch_add(1, std::memory_order_relaxed); }
  void SessionDown() { open_.fetch_sub(1, std::memory_order_relaxed); }
  int64_t OpenSessions() const { return open_.load(std::memory_order_relaxed); }
  // Stop(deadline) on every session open or opening.
  void StopSessions(std::chrono::steady_clock::time_point deadline);

  // Datagrams that reached no session (unknown session ID or peer, or no
  // IPMI packet at all); readable from any thread.
  uint64_t Unrouted() const { return unrouted_.load(std::memory_order_relaxed); }
  uint64_t DatagramsSent() const { return sent_.load(std::memory_order_relaxed); }
  uint64_t DatagramsReceived() const { return received_.load(std::memory_order_relaxed); }

 private:
  struct PeerKey {
    std::array<uint8_t, 16> addr{};
    uint16_t port = 0;
    bool v6 = false;
    bool operator==(const PeerKey&) const = default;
  };
  struct PeerHash {
    size_t operator()(const PeerKey& k) const;
  };
  static PeerKey Key(const udp::endpoint& e);

  udp::socket* SocketFor(const udp::endpoint& to, util::Error* err);
  void StartReceive(udp::socket& s, std::vector<uint8_t>& buf, udp::endpoint& from);
  void Route(ByteView d, const udp::endpoint& from);
  void MaybeStop();

  asio::io_context io_;
  std::optional<udp::socket> v4_, v6_;
  std::vector<uint8_t> buf4_, buf6_;
  udp::endpoint from4_, from6_;
  std::unordered_map<uint32_t, Receiver*> bySession_;
  std::unordered_map<PeerKey, std::vector<Receiver*>, PeerHash> byPeer_;
  bool stopping_ = false;
  std::optional<asio::steady_timer> stopTimer_;
  std::atomic<uint64_t> unrouted_{0}, sent_{0}, received_{0};
  std::atomic<int64_t> open_{0};
  std::thread thread_;
};

}  // namespace rmcp::detail

#endif  // CORVANE_RMCP_ENGINE_H_
