// One simulated BMC's LAN channel: RMCP+ session set-up (Open Session,
// RAKP 1 to 4, IPMI v2.0 section 13.17 to 13.31), session-less IPMI v1.5
// and v2.0 messages, signed and encrypted session traffic, session slots
// and the idle time-out. The BMC's answers to commands are in commands.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "model.h"
#include "wire.h"

namespace swarm {

enum Priv : uint8_t { kCallback = 1, kUser = 2, kOperator = 3, kAdmin = 4, kOem = 5 };

// Swarm-wide settings of the channel.
struct ChannelPolicy {
  double idleTimeout = 60;   // seconds without a packet before a session is gone
  double setupTimeout = 10;  // seconds a session may take from Open Session to RAKP 3
};

struct Credentials {
  std::string user;
  std::string password;  // the BMC's own, which a wrong-password BMC does not share
  uint8_t maxPriv = kAdmin;
};

struct CipherSuite {
  uint8_t id, auth, integrity, confidentiality;
  int hash;             // 1 SHA-1, 2 SHA-256
  size_t integrityLen;  // of the session's authentication code and of RAKP 4's
};

struct Session {
  enum class State : uint8_t { kOpened, kRakp2Sent, kActive } state = State::kOpened;
  uint32_t bmcId = 0;      // the managed system's session ID (SIDc)
  uint32_t consoleId = 0;  // the remote console's (SIDm)
  const CipherSuite* suite = nullptr;
  uint8_t tag = 0;
  uint8_t requestedPriv = 0;  // of Open Session
  uint8_t role = 0;           // RAKP 1's role byte, as sent
  uint8_t priv = 0;           // current privilege level
  std::array<uint8_t, 16> rm{}, rc{};
  std::string user;
  Bytes sik, k1, k2;
  uint32_t outSeq = 0;
  double lastActivity = 0;
};

// What a command sees of the BMC and the time.
struct Clock {
  double mono = 0;        // seconds, monotonic: time-outs
  double sinceStart = 0;  // seconds since the swarm started: readings
  uint32_t unix = 0;      // wall clock: SEL time, power reading time stamp
};

class Bmc {
 public:
  // The reply datagrams: none when the datagram is dropped (malformed, for
  // no live session, or failing its integrity check), as a BMC does.
  std::vector<Bytes> Handle(ByteView datagram, const Model& model, const Credentials& cred,
                            const ChannelPolicy& policy, const Clock& clock);

  // Forget every session, as a reset BMC does.
  void Reset() { sessions_.clear(); }

  uint8_t slots = 4;
  uint16_t sdrReservation = 0;
  uint16_t selReservation = 0;

  size_t ActiveSessions() const;
  const std::vector<Session>& Sessions() const { return sessions_; }

 private:
  Bytes Sessionless(const Frame& f, const Model& model, const Clock& clock);
  Bytes OpenSession(const Frame& f, const Clock& clock);
  Bytes Rakp1(const Frame& f, const Model& model, const Credentials& cred, const Clock& clock);
  Bytes Rakp3(const Frame& f, const Model& model, const Credentials& cred, const Clock& clock);
  std::vector<Bytes> InSession(const Frame& f, const Model& model, const Clock& clock);
  Bytes Seal(Session& s, Bytes msg);
  void Expire(const ChannelPolicy& policy, const Clock& clock);
  Session* Find(uint32_t bmcId);

  std::vector<Session> sessions_;
};

// The cipher suites the channel offers, in the order Get Channel Cipher
// Suites lists them.
const std::vector<CipherSuite>& Suites();

}  // namespace swarm
