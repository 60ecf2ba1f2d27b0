/*
 * Provides a loopback UDP BMC for tests. One thread polls the socket, and each datagram is routed
 * by its header to one of three paths: session-less command answers, the session set-up, or a
 * sealed IPMI request answered with keys derived at RAKP3. Per-session state lives in Sess records
 * keyed by the BMC session ID the fake hands out. Handling runs under mu_, which the setters,
 * ForgetSessions and SendRaw also take, so tests can change behaviour while the loop runs. Replies
 * go to the sender of the last datagram, through an optional mangler that may turn one reply into
 * none or several.
 */
#include "rmcp/fakebmc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "rmcp/crypto.h"

namespace rmcp::testing {

// rm is the console's random from RAKP1 and rc is the fake's own. keys is filled and active is set
// only after RAKP3 checks out, and outSeq numbers the sealed replies starting from 1.
struct FakeBMC::Sess {
  uint32_t consoleSID = 0;
  uint32_t bmcSID = 0;
  CipherSuite suite;
  uint8_t role = 0;
  std::string user;
  Random rm{}, rc{};
  GUID guid{};
  SessionKeys keys;
  bool active = false;
  uint32_t outSeq = 0;
};

namespace {

// The same GUID goes into every RAKP2 and into the RAKP4 check value.
constexpr GUID kGUID = {0x7c, 0x0a, 0x9e, 0x51, 0xd3, 0xb2, 0x4f, 0x6e,
                        0x8a, 0x15, 0xc2, 0xd9, 0x4b, 0x6e, 0x0f, 0x37};

ByteView View(const std::string& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Builds a response header from a request: addresses and LUNs are swapped, sequence and command
// are kept, and the NetFn's low bit is set, so NetFn 0x06 becomes 0x07.
Message Reply(const Message& req, Bytes body) {
  Message m;
  m.dstAddr = req.srcAddr;
  m.netFn = static_cast<uint8_t>(req.netFn | 1);
  m.dstLUN = req.srcLUN;
  m.srcAddr = req.dstAddr;
  m.seq = req.seq;
  m.srcLUN = req.dstLUN;
  m.cmd = req.cmd;
  m.body = std::move(body);
  return m;
}

}  // namespace

// Binds to loopback only; with port 0 the kernel picks a port, which getsockname reads back into
// port_.
FakeBMC::FakeBMC(FakeBMCOptions opts) : opts_(std::move(opts)) {
  fd_ = ::socket(opts_.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (opts_.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(opts_.port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(opts_.port);
    len = sizeof *a;
  }
  // One check covers both a failed socket() and a failed bind(), and errno is read before close
  // can change it.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("fake BMC: " + why);
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(opts_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // DefaultAnswer serves in-session commands until a test installs its own handler.
  handler_ = &FakeBMC::DefaultAnswer;
  thread_ = std::thread([this] { Loop(); });
}

// Loop checks stop_ after each poll of at most 20 ms, so join returns once any datagram in
// progress is handled.
FakeBMC::~FakeBMC() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void FakeBMC::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void FakeBMC::SetMangler(Mangler m) {
  std::lock_guard lock(mu_);
  mangler_ = std::move(m);
}

void FakeBMC::SetRewriter(Rewriter r) {
  std::lock_guard lock(mu_);
  rewriter_ = std::move(r);
}

void FakeBMC::ForgetSessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

// Counts only sessions that passed RAKP3 and have not been closed or forgotten.
int FakeBMC::activeSessions() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& [id, s] : sessions_) n += s->active;
  return n;
}

// Sends the bytes as they are, bypassing the mangler, to the last sender; nothing goes out before
// the first datagram arrives.
void FakeBMC::SendRaw(const Bytes& d) {
  std::lock_guard lock(mu_);
  if (!peer_.empty())
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(peer_.data()),
             static_cast<socklen_t>(peer_.size()));
}

void FakeBMC::Loop() {
  // recvfrom cuts a datagram longer than 4096 bytes to the buffer size.
  std::vector<uint8_t> buf(4096);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    ++received_;
    // While silent_ is set, datagrams are counted but neither parsed nor answered, and peer_ keeps
    // its previous value.
    if (silent_) continue;
    // Holding mu_ across Handle means the handler, mangler, rewriter and sessions_ change only
    // between datagrams.
    std::lock_guard lock(mu_);
    Handle(Bytes(buf.begin(), buf.begin() + n), &from, len);
  }
}

void FakeBMC::Send(Payload type, const Bytes& d) {
  // Runs under mu_. Without a mangler the datagram goes out once; otherwise the returned list is
  // sent in order, so an empty list drops the reply.
  std::vector<Bytes> out = mangler_ ? mangler_(type, d) : std::vector<Bytes>{d};
  for (const Bytes& b : out)
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(peer_.data()),
             static_cast<socklen_t>(peer_.size()));
}

// Each answer starts with the completion code. Channel Info answers only channel 1, LAN parameter
// reads accept only channel 1 with a 4-byte body, selectors other than 0, 3 and 12 get 0x80, and
// unlisted commands get 0xc1.
Bytes FakeBMC::DefaultAnswer(const Message& req) {
  auto cmd = [&](uint8_t netFn, uint8_t c) { return req.netFn == netFn && req.cmd == c; };
  if (cmd(0x06, 0x01))  // Get Device ID: as the simulated Supermicro board
    return {0x00, 0x20, 0x81, 0x03, 0x88, 0x02, 0x9f, 0x7c, 0x2a, 0x00, 0x28, 0x07, 0, 0, 0, 0};
  if (cmd(0x06, 0x42) && !req.body.empty()) {  // Get Channel Info
    if (req.body[0] == 1) return {0x00, 0x01, 0x04, 0x01, 0x81, 0xf2, 0x1b, 0x00, 0, 0, 0};
    return {0xcc};
  }
  if (cmd(0x0c, 0x02) && req.body.size() == 4 && req.body[0] == 1) {  // LAN parameters
    switch (req.body[1]) {
      case 0:
        return {0x00, 0x11, 0x00};
      case 3:
        return {0x00, 0x11, 127, 0, 0, 1};
      case 12:
        return {0x00, 0x11, 127, 0, 0, 254};
      default:
        return {0x80};
    }
  }
  if (cmd(0x00, 0x01)) return {0x00, 0x21, 0x00, 0x48, 0x00};  // Get Chassis Status
  if (cmd(0x2c, 0x02))                                         // DCMI Get Power Reading
    return {0x00, 0xdc, 0x14, 0x01, 0x70, 0x00, 0x92, 0x01, 0x0c, 0x01,
            0xb4, 0xe2, 0x23, 0x6b, 0x88, 0x13, 0x00, 0x00, 0x40};
  return {0xc1};
}

// Answers the two commands taken outside a session; everything else gets 0xc1.
Bytes FakeBMC::Answer(const Message& req) {
  auto sessionless = [&](uint8_t c) { return req.netFn == 0x06 && req.cmd == c; };
  if (sessionless(0x38)) {  // Get Channel Authentication Capabilities
    return {0x00, 0x01, 0x96, static_cast<uint8_t>(opts_.kgSet ? 0x24 : 0x04), 0x03, 0, 0, 0, 0};
  }
  if (sessionless(0x54) && req.body.size() == 3) {  // Get Channel Cipher Suites
    if (!opts_.listSuites) return {0xc1};
    Bytes all;
    // Each suite becomes five record bytes: 0xc0 and its ID, the auth algorithm, the integrity
    // algorithm ORed with 0x40, and the confidentiality algorithm ORed with 0x80. An ID that
    // SupportedSuite does not know gets the three tags with zero algorithms.
    for (uint8_t id : opts_.suites) {
      auto s = SupportedSuite(id);
      all.insert(all.end(), {0xc0, id});
      if (s) {
        all.push_back(static_cast<uint8_t>(s->auth));
        all.push_back(static_cast<uint8_t>(0x40 | static_cast<uint8_t>(s->integrity)));
        all.push_back(static_cast<uint8_t>(0x80 | static_cast<uint8_t>(s->confidentiality)));
      } else {
        all.insert(all.end(), {0x00, 0x40, 0x80});
      }
    }
    // The low six bits of the third request byte pick a 16-byte page of the records. For example,
    // three suites make 15 bytes: page 0 returns them all after the two leading bytes, and page 1
    // returns only those two.
    size_t at = (req.body[2] & 0x3f) * 16u;
    Bytes body = {0x00, 0x01};
    for (size_t i = at; i < all.size() && i < at + 16; ++i) body.push_back(all[i]);
    return body;
  }
  return {0xc1};
}

void FakeBMC::Handle(const Bytes& d, const void* from, unsigned fromLen) {
  // The sender is recorded before any parsing, so even an unparsable datagram redirects later
  // replies, SendRaw's included.
  peer_.assign(static_cast<const uint8_t*>(from), static_cast<const uint8_t*>(from) + fromLen);
  Route route;
  if (!PeekRoute(d, &route).ok()) return;

  // Sends an unsealed reply, and nothing when encoding fails. rmcpPlus is false only when
  // answering a request in the older format.
  auto sendPlain = [&](Payload type, Bytes payload, bool rmcpPlus = true) {
    Packet p;
    p.rmcpPlus = rmcpPlus;
    p.type = type;
    p.payload = std::move(payload);
    Bytes out;
    if (EncodePacket(p, nullptr, &out).ok()) Send(type, out);
  };

  if (!route.rmcpPlus || (route.type == Payload::kIPMI && route.sessionID == 0)) {
    Packet p;
    Message m;
    // Authenticated pre-session packets are ignored, so only plain messages get an answer.
    if (!DecodePacket(d, nullptr, &p).ok() || p.authenticated || !DecodeMessage(p.payload, &m).ok())
      return;
    sendPlain(Payload::kIPMI, EncodeMessage(Reply(m, Answer(m))), p.rmcpPlus);
    return;
  }

  Packet p;
  switch (route.type) {
    case Payload::kOpenSessionRequest: {
      OpenSessionRequest req;
      if (!DecodePacket(d, nullptr, &p).ok() || !Decode(p.payload, &req).ok()) return;
      OpenSessionResponse r;
      r.tag = req.tag;
      r.consoleSessionID = req.consoleSessionID;
      std::optional<CipherSuite> found;
      // The loop does not stop at a match, so the last matching ID in opts_.suites wins. With no
      // match, status 0x11 is sent and no session is made.
      for (uint8_t id : opts_.suites) {
        auto s = SupportedSuite(id);
        if (s && s->auth == req.auth && s->integrity == req.integrity &&
            s->confidentiality == req.confidentiality)
          found = s;
      }
      if (!found) {
        r.status = 0x11;
        sendPlain(Payload::kOpenSessionResponse, Encode(r));
        return;
      }
      auto s = std::make_unique<Sess>();
      s->consoleSID = req.consoleSessionID;
      // Session IDs count up by one per accepted open request and are not reused, even after
      // ForgetSessions.
      s->bmcSID = ++nextSID_;
      s->suite = *found;
      lastSuite_ = found->id;
      r.bmcSessionID = s->bmcSID;
      r.maxPrivilege = 4;
      r.auth = found->auth;
      r.integrity = found->integrity;
      r.confidentiality = found->confidentiality;
      sessions_[s->bmcSID] = std::move(s);
      sendPlain(Payload::kOpenSessionResponse, Encode(r));
      return;
    }
    case Payload::kRAKP1: {
      RAKP1 req;
      if (!DecodePacket(d, nullptr, &p).ok() || !Decode(p.payload, &req).ok()) return;
      // A RAKP1 naming an unknown BMC session ID gets no reply.
      auto it = sessions_.find(req.bmcSessionID);
      if (it == sessions_.end()) return;
      Sess& s = *it->second;
      lastRole_ = req.role;
      RAKP2 r;
      r.tag = req.tag;
      r.consoleSessionID = s.consoleSID;
      // A wrong user name is answered with status 0x0d, but the session stays, so another RAKP1
      // may follow.
      if (req.user != opts_.user) {
        r.status = 0x0d;
        sendPlain(Payload::kRAKP2, Encode(r));
        return;
      }
      s.role = req.role;
      s.user = req.user;
      s.rm = req.consoleRandom;
      (void)RandomBytes(s.rc);
      s.guid = kGUID;
      r.bmcRandom = s.rc;
      r.bmcGUID = s.guid;
      // The RAKP2 code is keyed by the password and covers both session IDs, both randoms, the
      // GUID, the role and the user.
      r.authCode = RAKP2Code(s.suite.auth, View(opts_.password), s.consoleSID, s.bmcSID, s.rm, s.rc,
                             s.guid, s.role, s.user);
      sendPlain(Payload::kRAKP2, Encode(r));
      return;
    }
    case Payload::kRAKP3: {
      RAKP3 req;
      if (!DecodePacket(d, nullptr, &p).ok()) return;
      // The status and session come first; the code's length is the suite's.
      if (p.payload.size() < 8) return;
      auto it = sessions_.find(LE32(&p.payload[4]));
      if (it == sessions_.end()) return;
      Sess& s = *it->second;
      if (!Decode(p.payload, HashLen(s.suite.auth), &req).ok()) return;
      RAKP4 r;
      r.tag = req.tag;
      r.consoleSessionID = s.consoleSID;
      // A nonzero status from the console ends the session without a reply.
      if (req.status != 0) {
        sessions_.erase(it);
        return;
      }
      // A wrong code is answered with status 0x0f, and the session stays inactive.
      if (!Equal(req.authCode, RAKP3Code(s.suite.auth, View(opts_.password), s.rc, s.consoleSID,
                                         s.role, s.user))) {
        r.status = 0x0f;
        sendPlain(Payload::kRAKP4, Encode(r));
        return;
      }
      // The SIK is keyed by bmcKey, or by the password when bmcKey is empty, while the RAKP codes
      // always use the password.
      const std::string& kg = opts_.bmcKey.empty() ? opts_.password : opts_.bmcKey;
      Bytes sik = SessionIntegrityKey(s.suite.auth, View(kg), s.rm, s.rc, s.role, s.user);
      s.keys.integrity = s.suite.integrity;
      s.keys.k1 = DeriveKey(s.suite.auth, sik, 1);
      s.keys.confidentiality = s.suite.confidentiality;
      s.keys.k2 = DeriveKey(s.suite.auth, sik, 2);
      s.active = true;
      ++opened_;
      r.icv = RAKP4ICV(s.suite.auth, sik, s.rm, s.bmcSID, s.guid);
      sendPlain(Payload::kRAKP4, Encode(r));
      return;
    }
    case Payload::kIPMI: {
      // Only sessions past RAKP3 are served, and packets that fail to verify or decrypt under the
      // session's keys are dropped unanswered.
      auto it = sessions_.find(route.sessionID);
      if (it == sessions_.end() || !it->second->active) return;
      Sess& s = *it->second;
      Message m;
      if (!DecodePacket(d, &s.keys, &p).ok() || !DecodeMessage(p.payload, &m).ok()) return;
      ++requests_;
      Bytes body;
      bool close = false;
      // Command 0x3b echoes the low four bits of its first body byte, and 0x3c marks the session
      // for removal. Removal happens only after the reply is sealed, so that reply still uses the
      // session's keys.
      if (m.netFn == 0x06 && m.cmd == 0x3b && !m.body.empty()) {
        body = {0x00, static_cast<uint8_t>(m.body[0] & 0x0f)};
      } else if (m.netFn == 0x06 && m.cmd == 0x3c) {
        body = {0x00};
        close = true;
      } else {
        body = handler_(m);
      }
      Packet out;
      // Replies are always authenticated, and encrypted only when the suite has a confidentiality
      // algorithm.
      out.encrypted = s.keys.confidentiality != Confidentiality::kNone;
      out.authenticated = true;
      out.sessionID = s.consoleSID;
      // Pre-incremented, so the first sealed reply carries sequence 1.
      out.sequence = ++s.outSeq;
      Message reply = Reply(m, std::move(body));
      // The rewriter edits the reply message before encoding, so the edited reply is still sealed
      // correctly.
      if (rewriter_) rewriter_(reply);
      out.payload = EncodeMessage(reply);
      Bytes sealed;
      if (EncodePacket(out, &s.keys, &sealed).ok()) Send(Payload::kIPMI, sealed);
      if (close) {
        ++closes_;
        sessions_.erase(it);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace rmcp::testing
