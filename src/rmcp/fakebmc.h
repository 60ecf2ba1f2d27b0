// A scripted BMC on a loopback UDP port, for the engine's tests and
// benchmarks: it speaks the BMC's side of RMCP+ (session-less capabilities
// and cipher suites, Open Session, RAKP 1 to 4, sealed IPMI messages) with
// the module's own codec and crypto, answers requests through a handler,
// and lets a test mangle, drop or repeat what it sends, or stay silent.
// Not for production: it trusts its peer and holds every session in memory.
#ifndef CORVANE_RMCP_FAKEBMC_H_
#define CORVANE_RMCP_FAKEBMC_H_

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rmcp/codec.h"

namespace rmcp::testing {

struct FakeBMCOptions {
  std::string user = "admin";
  std::string password = "secret";
  std::string bmcKey;                     // K_G; empty: the password stands in
  bool kgSet = false;                     // what Get Channel Authentication Capabilities says
  std::vector<uint8_t> suites = {3, 17};  // offered in Get Channel Cipher Suites
  bool listSuites = true;                 // false: Get Channel Cipher Suites is an invalid command
  uint16_t port = 0;                      // 0: any free port on 127.0.0.1
  bool ipv6 = false;                      // listen on ::1 instead
};

class FakeBMC {
 public:
  explicit FakeBMC(FakeBMCOptions opts = {});
  ~FakeBMC();
  FakeBMC(const FakeBMC&) = delete;
  FakeBMC& operator=(const FakeBMC&) = delete;

  uint16_t port() const { return port_; }

  // Answers a request inside a session with its body: the completion code
  // and the data. The default answers Get Device ID, Get Channel Info (LAN
  // on channel 1), the LAN parameters 0, 3 and 12, Get Chassis Status and
  // DCMI Get Power Reading as the simulated BMC does, and 0xc1 to the rest.
  using Handler = std::function<Bytes(const Message& req)>;
  void SetHandler(Handler h);
  static Bytes DefaultAnswer(const Message& req);

  // Sees every datagram before it goes out, with the payload type it
  // carries, and returns what is sent instead (nothing, it, it twice, a
  // changed copy...).
  using Mangler = std::function<std::vector<Bytes>(Payload type, const Bytes& datagram)>;
  void SetMangler(Mangler m);
  // Changes each answer inside a session before it is sealed.
  using Rewriter = std::function<void(Message& reply)>;
  void SetRewriter(Rewriter r);
  // Reads and ignores everything: a BMC that hangs.
  void SetSilent(bool silent) { silent_ = silent; }
  // Drops every session, as a restarted BMC does.
  void ForgetSessions();
  // Sends raw bytes to the peer that sent the last datagram.
  void SendRaw(const Bytes& d);

  int sessionsOpened() const { return opened_; }
  int closes() const { return closes_; }
  int activeSessions();
  uint64_t received() const { return received_; }
  uint64_t requests() const { return requests_; }  // IPMI requests answered in sessions
  // The last Open Session Request's privilege and RAKP 1's role byte.
  uint8_t lastRole() const { return lastRole_; }
  // The cipher suite of the last session opened.
  int lastSuite() const { return lastSuite_; }

 private:
  struct Sess;
  void Loop();
  void Handle(const Bytes& d, const void* from, unsigned fromLen);
  void Send(Payload type, const Bytes& d);
  Bytes Answer(const Message& req);

  FakeBMCOptions opts_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, silent_{false};
  std::mutex mu_;  // handler, mangler, sessions, peer
  Handler handler_;
  Mangler mangler_;
  Rewriter rewriter_;
  std::map<uint32_t, std::unique_ptr<Sess>> sessions_;
  std::vector<uint8_t> peer_;  // sockaddr of the last sender
  std::atomic<int> opened_{0}, closes_{0};
  std::atomic<uint64_t> received_{0}, requests_{0};
  std::atomic<uint8_t> lastRole_{0};
  std::atomic<int> lastSuite_{0};
  uint32_t nextSID_ = 0x1000;
  std::thread thread_;
};

}  // namespace rmcp::testing

#endif  // CORVANE_RMCP_FAKEBMC_H_
