/*
 * Answers each UDP datagram for one simulated BMC: Handle parses the frame, answers an ASF ping at
 * once, drops expired sessions, and then routes the frame to the session-less path, one of the
 * three session set-up steps, or an established session. All paths share the sessions_ table, and
 * a session advances only in this order: OpenSession (kOpened), Rakp1 (kRakp2Sent), Rakp3
 * (kActive). Only an active session's messages reach InSession, where they are decrypted,
 * dispatched and answered through Seal. Each call yields at most one reply, and an empty result
 * means the datagram is dropped.
 */
#include "bmc.h"

#include <algorithm>

#include "commands.h"
#include "crypto.h"

namespace swarm {
namespace {

// RMCP+ status codes (IPMI v2.0 table 13-15).
enum Status : uint8_t {
  kOk = 0x00,
  kNoResources = 0x01,
  kInvalidAuthAlgorithm = 0x04,
  kInvalidIntegrityAlgorithm = 0x05,
  kInvalidRole = 0x09,
  kInvalidNameLength = 0x0c,
  kUnauthorizedName = 0x0d,
  kInvalidIntegrityValue = 0x0f,
  kInvalidConfidentialityAlgorithm = 0x10,
  kNoCipherSuiteMatch = 0x11,
};

// Length of the BMC random number Rc; RandomBytes fills exactly this many bytes of s->rc.
constexpr size_t kRandomLen = 16;

// Commands a console may send before it has a session.
bool SessionlessAllowed(const Request& rq) {
  // Any other request outside a session is not dispatched; Sessionless answers it with completion
  // code 0xd4.
  return rq.netFn == 0x06 && (rq.cmd == 0x38 || rq.cmd == 0x54 || rq.cmd == 0x37);
}

// Any value other than 1 selects SHA-256, so suite 3's entry maps to SHA-1 and suite 17's to
// SHA-256.
Hash HashOf(const CipherSuite& s) { return s.hash == 1 ? Hash::kSha1 : Hash::kSha256; }

// The password bytes, at whatever length they have, key both the RAKP codes and the session
// integrity key.
Bytes Kuid(const std::string& password) { return Bytes(password.begin(), password.end()); }

void Put(Bytes& out, const std::array<uint8_t, 16>& a) {
  out.insert(out.end(), a.begin(), a.end());
}

// Session-less RMCP+ framing: session ID 0, sequence 0 and a default Signer.
Bytes Rmcp20(uint8_t type, ByteView payload) { return BuildIpmi20(type, 0, 0, payload, Signer{}); }

}  // namespace

// OpenSession matches a console's algorithm triple against this list, and each session keeps a
// pointer into this static vector, which lives for the whole program.
const std::vector<CipherSuite>& Suites() {
  static const std::vector<CipherSuite> kSuites = {
      // RAKP-HMAC-SHA1, HMAC-SHA1-96, AES-CBC-128
      {3, 0x01, 0x01, 0x01, 1, 12},
      // RAKP-HMAC-SHA256, HMAC-SHA256-128, AES-CBC-128
      {17, 0x03, 0x04, 0x01, 2, 16},
  };
  return kSuites;
}

// Sessions still being set up hold slots but are not counted here.
size_t Bmc::ActiveSessions() const {
  return static_cast<size_t>(
      std::count_if(sessions_.begin(), sessions_.end(),
                    [](const Session& s) { return s.state == Session::State::kActive; }));
}

// Returns the first match or null. OpenSession never assigns ID 0, so Find(0) finds nothing.
Session* Bmc::Find(uint32_t bmcId) {
  for (Session& s : sessions_)
    if (s.bmcId == bmcId) return &s;
  return nullptr;
}

// Active sessions get idleTimeout and the rest get setupTimeout, both in clock.mono units. With a
// setupTimeout of 10, a session last touched at 100 goes once mono passes 110; at exactly 110 it
// stays.
void Bmc::Expire(const ChannelPolicy& policy, const Clock& clock) {
  std::erase_if(sessions_, [&](const Session& s) {
    double limit = s.state == Session::State::kActive ? policy.idleTimeout : policy.setupTimeout;
    return clock.mono - s.lastActivity > limit;
  });
}

std::vector<Bytes> Bmc::Handle(ByteView datagram, const Model& model, const Credentials& cred,
                               const ChannelPolicy& policy, const Clock& clock) {
  auto f = ParseFrame(datagram);
  if (!f) return {};
  // A ping is answered before Expire, so pings neither touch nor age the session table.
  if (f->kind == Frame::Kind::kAsfPing) return {BuildAsfPong(f->asfTag)};
  Expire(policy, clock);
  Bytes out;
  if (f->kind == Frame::Kind::kIpmi15) {
    // No IPMI v1.5 sessions: only session-less messages are answered.
    if (f->authType == kAuthNone && f->sessionId == 0) out = Sessionless(*f, model, clock);
  } else if (f->sessionId != 0) {
    return InSession(*f, model, clock);
  } else if (!f->encrypted && !f->authenticated) {
    switch (f->payloadType) {
      case kPayloadIpmi:
        out = Sessionless(*f, model, clock);
        break;
      case kPayloadOpenSessionRequest:
        out = OpenSession(*f, clock);
        break;
      case kPayloadRakp1:
        out = Rakp1(*f, model, cred, clock);
        break;
      case kPayloadRakp3:
        out = Rakp3(*f, model, cred, clock);
        break;
      default:
        break;
    }
  }
  if (out.empty()) return {};
  return {std::move(out)};
}

Bytes Bmc::Sessionless(const Frame& f, const Model& model, const Clock& clock) {
  auto rq = ParseRequest(f.payload);
  if (!rq) return {};
  Answer a;
  if (!SessionlessAllowed(*rq)) {
    a.cc = 0xd4;  // insufficient privilege: a session is needed
  } else {
    CommandContext c{model, clock, *this, nullptr};
    a = Dispatch(*rq, c);
  }
  Bytes msg = BuildResponse(*rq, a.cc, a.data);
  // Answer in the framing the request came in.
  if (f.kind == Frame::Kind::kIpmi15) return BuildIpmi15(msg);
  return Rmcp20(kPayloadIpmi, msg);
}

Bytes Bmc::OpenSession(const Frame& f, const Clock& clock) {
  ByteView p = f.payload;
  // Layout: tag, requested role, 2 reserved, console ID at 4, then three 8-byte algorithm records
  // at 8, 16 and 24.
  if (p.size() < 32) return {};
  uint8_t tag = p[0];
  uint8_t requested = p[1] & 0x0f;
  uint32_t consoleId = Le32(p, 4);
  auto fail = [&](uint8_t status) {
    Bytes out = {tag, status, 0, 0};
    PutLe32(out, consoleId);
    return Rmcp20(kPayloadOpenSessionResponse, out);
  };
  // Algorithm payloads: type, reserved (2), length, algorithm, reserved (3).
  uint8_t auth = p[12] & 0x3f, integrity = p[20] & 0x3f, conf = p[28] & 0x3f;
  if (p[8] != 0x00 || p[16] != 0x01 || p[24] != 0x02) return fail(kNoCipherSuiteMatch);
  const CipherSuite* suite = nullptr;
  for (const CipherSuite& s : Suites())
    if (s.auth == auth && s.integrity == integrity && s.confidentiality == conf) suite = &s;
  if (!suite) {
    // Reports the first unknown field in the order auth, integrity, confidentiality. If every
    // field is known but the combination is not offered (auth 0x01 with integrity 0x04, say), the
    // answer is kNoCipherSuiteMatch.
    auto known = [&](auto field, uint8_t v) {
      return std::any_of(Suites().begin(), Suites().end(),
                         [&](const CipherSuite& s) { return s.*field == v; });
    };
    if (!known(&CipherSuite::auth, auth)) return fail(kInvalidAuthAlgorithm);
    if (!known(&CipherSuite::integrity, integrity)) return fail(kInvalidIntegrityAlgorithm);
    if (!known(&CipherSuite::confidentiality, conf)) return fail(kInvalidConfidentialityAlgorithm);
    return fail(kNoCipherSuiteMatch);
  }
  // A requested role of 0 is accepted and becomes kAdmin below.
  if (requested > kAdmin) return fail(kInvalidRole);

  // A console that did not hear the answer asks again with the same
  // session ID: answer from the session it already has.
  Session* s = nullptr;
  // If several unfinished sessions share the console ID, the last one is reused and restarted as
  // kOpened.
  for (Session& old : sessions_)
    if (old.consoleId == consoleId && old.state != Session::State::kActive) s = &old;
  if (!s) {
    // The limit counts sessions in every state, including ones still being set up.
    if (sessions_.size() >= slots) return fail(kNoResources);
    Session n;
    // Draws until the ID is nonzero and unused, because 0 means session-less in Handle.
    do {
      RandomBytes(reinterpret_cast<uint8_t*>(&n.bmcId), sizeof n.bmcId);
    } while (n.bmcId == 0 || Find(n.bmcId));
    n.consoleId = consoleId;
    sessions_.push_back(std::move(n));
    s = &sessions_.back();
  }
  s->suite = suite;
  s->tag = tag;
  s->state = Session::State::kOpened;
  s->requestedPriv = requested ? requested : static_cast<uint8_t>(kAdmin);
  s->lastActivity = clock.mono;

  Bytes out = {tag, kOk, s->requestedPriv, 0};
  PutLe32(out, consoleId);
  PutLe32(out, s->bmcId);
  out.insert(out.end(), {0x00, 0, 0, 0x08, suite->auth, 0, 0, 0});
  out.insert(out.end(), {0x01, 0, 0, 0x08, suite->integrity, 0, 0, 0});
  out.insert(out.end(), {0x02, 0, 0, 0x08, suite->confidentiality, 0, 0, 0});
  return Rmcp20(kPayloadOpenSessionResponse, out);
}

Bytes Bmc::Rakp1(const Frame& f, const Model& model, const Credentials& cred, const Clock& clock) {
  ByteView p = f.payload;
  // Layout: tag, 3 reserved, BMC session ID at 4, Rm at 8 to 23, role at 24, 2 reserved, name
  // length at 27, name from 28.
  if (p.size() < 28) return {};
  Session* s = Find(Le32(p, 4));
  if (!s || s->state == Session::State::kActive) return {};
  uint8_t tag = p[0];
  uint8_t role = p[24];
  size_t nameLen = p[27];
  // The console ID and BMC ID are read before erase_if, which leaves s dangling. Any failure ends
  // the session.
  auto fail = [&](uint8_t status) {
    Bytes out = {tag, status, 0, 0};
    PutLe32(out, s->consoleId);
    uint32_t gone = s->bmcId;
    std::erase_if(sessions_, [&](const Session& x) { return x.bmcId == gone; });
    return Rmcp20(kPayloadRakp2, out);
  };
  if (nameLen > 16 || p.size() < 28 + nameLen) return fail(kInvalidNameLength);
  std::string user(p.begin() + 28, p.begin() + 28 + static_cast<long>(nameLen));
  uint8_t priv = role & 0x0f;
  if (user != cred.user) return fail(kUnauthorizedName);
  // The role's low nibble must lie between kCallback and both the user's maximum and the role
  // asked for in Open Session.
  if (priv < kCallback || priv > cred.maxPriv || priv > s->requestedPriv) return fail(kInvalidRole);

  s->tag = tag;
  s->role = role;
  s->user = user;
  std::copy(p.begin() + 8, p.begin() + 24, s->rm.begin());
  RandomBytes(s->rc.data(), kRandomLen);
  s->state = Session::State::kRakp2Sent;
  s->lastActivity = clock.mono;

  // Order: console ID, BMC ID, Rm, Rc, GUID, role, name length, name; the console must hash the
  // same bytes to accept RAKP 2.
  Bytes hmacIn;
  PutLe32(hmacIn, s->consoleId);
  PutLe32(hmacIn, s->bmcId);
  Put(hmacIn, s->rm);
  Put(hmacIn, s->rc);
  Put(hmacIn, model.guid);
  hmacIn.push_back(role);
  hmacIn.push_back(static_cast<uint8_t>(user.size()));
  Append(hmacIn, user);
  Bytes kuid = Kuid(cred.password);
  Bytes code = Hmac(HashOf(*s->suite), kuid, hmacIn);

  // The session integrity key, and from it K1 (integrity) and K2 (AES),
  // with the user key as the BMC key (no Kg set).
  Bytes sikIn;
  Put(sikIn, s->rm);
  Put(sikIn, s->rc);
  sikIn.push_back(role);
  sikIn.push_back(static_cast<uint8_t>(user.size()));
  Append(sikIn, user);
  s->sik = Hmac(HashOf(*s->suite), kuid, sikIn);
  // The constant is 20 bytes long for both suites; only the first 16 bytes of K2 are used as the
  // AES key.
  s->k1 = Hmac(HashOf(*s->suite), s->sik, Bytes(20, 0x01));
  s->k2 = Hmac(HashOf(*s->suite), s->sik, Bytes(20, 0x02));

  Bytes out = {tag, kOk, 0, 0};
  PutLe32(out, s->consoleId);
  Put(out, s->rc);
  Put(out, model.guid);
  Append(out, code);
  return Rmcp20(kPayloadRakp2, out);
}

Bytes Bmc::Rakp3(const Frame& f, const Model& model, const Credentials& cred, const Clock& clock) {
  ByteView p = f.payload;
  if (p.size() < 8) return {};
  Session* s = Find(Le32(p, 4));
  // Accepts kRakp2Sent and kActive, so a repeated RAKP 3 for an active session is answered again.
  if (!s || s->state == Session::State::kOpened) return {};
  uint8_t tag = p[0];
  uint32_t id = s->bmcId;
  auto drop = [&] { std::erase_if(sessions_, [&](const Session& x) { return x.bmcId == id; }); };
  // The console gave up (it could not check RAKP 2, or a bad password):
  // the session goes, without an answer.
  if (p[1] != kOk) {
    drop();
    return {};
  }
  Bytes hmacIn;
  Put(hmacIn, s->rc);
  PutLe32(hmacIn, s->consoleId);
  hmacIn.push_back(s->role);
  hmacIn.push_back(static_cast<uint8_t>(s->user.size()));
  Append(hmacIn, s->user);
  Bytes want = Hmac(HashOf(*s->suite), Kuid(cred.password), hmacIn);
  Bytes out = {tag, kOk, 0, 0};
  PutLe32(out, s->consoleId);
  // Everything after byte 8 is taken as the console's code.
  if (!SameCode(want, p.subspan(8))) {
    out[1] = kInvalidIntegrityValue;
    drop();
    return Rmcp20(kPayloadRakp4, out);
  }
  Bytes icvIn;
  Put(icvIn, s->rm);
  PutLe32(icvIn, s->bmcId);
  Put(icvIn, model.guid);
  Bytes icv = Hmac(HashOf(*s->suite), s->sik, icvIn);
  // The ICV is cut to 12 bytes for suite 3 and 16 for suite 17.
  out.insert(out.end(), icv.begin(), icv.begin() + static_cast<long>(s->suite->integrityLen));
  if (s->state != Session::State::kActive) {
    s->state = Session::State::kActive;
    // Set only on the first activation: the role's low nibble, capped at kUser.
    s->priv = std::min<uint8_t>(kUser, s->role & 0x0f);
  }
  s->lastActivity = clock.mono;
  return Rmcp20(kPayloadRakp4, out);
}

std::vector<Bytes> Bmc::InSession(const Frame& f, const Model& model, const Clock& clock) {
  Session* s = Find(f.sessionId);
  if (!s || s->state != Session::State::kActive || f.payloadType != kPayloadIpmi) return {};
  // Cipher suites 3 and 17 both sign and encrypt every session packet.
  Signer signer{s->suite->hash, s->k1, s->suite->integrityLen};
  if (!f.authenticated || !f.encrypted || !VerifyIntegrity(f, signer)) return {};
  // The payload needs a 16-byte IV and at least one whole AES block.
  if (f.payload.size() < 32 || f.payload.size() % 16 != 0) return {};
  auto plain = AesCbcDecrypt(ByteView(s->k2).first(16), f.payload.first(16), f.payload.subspan(16));
  if (!plain || plain->empty()) return {};
  // The last plaintext byte is the pad length, and the pad bytes themselves are not checked. With
  // 16 plaintext bytes ending in 3, 12 bytes remain.
  size_t pad = plain->back();
  if (pad + 1 > plain->size()) return {};
  plain->resize(plain->size() - pad - 1);
  auto rq = ParseRequest(*plain);
  if (!rq) return {};
  // Only a request that decrypts and parses keeps the session alive.
  s->lastActivity = clock.mono;

  CommandContext c{model, clock, *this, s};
  Answer a = Dispatch(*rq, c);
  // The reply is sealed before any close, so it still uses this session's keys and counter; the
  // session closed can be another one, named by closeId.
  Bytes out = Seal(*s, BuildResponse(*rq, a.cc, a.data));
  if (a.closeSession) {
    uint32_t gone = a.closeId;
    std::erase_if(sessions_, [&](const Session& x) { return x.bmcId == gone; });
  }
  if (out.empty()) return {};
  return {std::move(out)};
}

Bytes Bmc::Seal(Session& s, Bytes msg) {
  Signer signer{s.suite->hash, s.k1, s.suite->integrityLen};
  // Pad with 1, 2, 3, ... so that the message and the pad length byte
  // fill whole AES blocks.
  size_t n = (16 - (msg.size() + 1) % 16) % 16;
  for (size_t i = 1; i <= n; ++i) msg.push_back(static_cast<uint8_t>(i));
  msg.push_back(static_cast<uint8_t>(n));
  std::array<uint8_t, 16> iv;
  RandomBytes(iv.data(), iv.size());
  auto cipher = AesCbcEncrypt(ByteView(s.k2).first(16), iv, msg);
  if (!cipher) return {};
  Bytes payload(iv.begin(), iv.end());
  Append(payload, *cipher);
  // Skip 0 when the counter wraps: it means "no sequence number".
  if (++s.outSeq == 0) ++s.outSeq;
  // 0xc0 marks the payload as both encrypted and authenticated, which matches what InSession
  // requires of incoming packets.
  return BuildIpmi20(0xc0 | kPayloadIpmi, s.consoleId, s.outSeq, payload, signer);
}

}  // namespace swarm
