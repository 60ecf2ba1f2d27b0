#include "rmcp/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rmcp/commands.h"
#include "rmcp/fakebmc.h"
#include "rmcp/native.h"
#include "testing/testutil.h"

namespace rmcp {
namespace {

using namespace std::chrono_literals;
using testing::FakeBMC;
using testing::FakeBMCOptions;

SessionOptions Opts(const FakeBMC& bmc) {
  SessionOptions o;
  o.host = "127.0.0.1";
  o.port = bmc.port();
  o.user = "admin";
  o.password = "secret";
  o.timeout = 400ms;
  return o;
}

std::unique_ptr<Session> Open(SessionOptions o) {
  std::unique_ptr<Session> s;
  util::Error err = Session::New(std::move(o), &s);
  EXPECT_TRUE(err.ok()) << err.Text();
  return s;
}

util::Error Ask(Session& s, Response* r = nullptr,
                util::Context ctx = util::Context::Background()) {
  Response local;
  return s.Do(ctx, GetDeviceID(), r ? r : &local);
}

// Polls until `f` holds, for at most 2 s.
template <typename F>
bool Eventually(F f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(Session, OneSessionServesManyRequestsAtTwoDatagramsEach) {
  FakeBMC bmc;
  auto s = Open(Opts(bmc));
  Response r;
  ASSERT_TRUE(Ask(*s, &r).ok());
  EXPECT_EQ(r.completionCode, 0);
  EXPECT_EQ(r.data.size(), 15u);
  EXPECT_TRUE(s->active());
  const uint64_t setUp =
      bmc.received();  // capabilities, suites, open, RAKP 1 and 3, privilege, request
  EXPECT_EQ(setUp, 7u);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Ask(*s).ok());
  EXPECT_EQ(bmc.received() - setUp, 20u);
  EXPECT_EQ(bmc.sessionsOpened(), 1);
  Counters c = s->counters();
  EXPECT_EQ(c.sessionsOpened, 1u);
  EXPECT_EQ(c.requests, 27u);
  EXPECT_EQ(c.retransmissions + c.timeouts + c.droppedPackets, 0u);
  EXPECT_EQ(bmc.lastRole(), 0x14);  // administrator, name-only look-up

  // A completion code is an answer, not an error.
  Request unknown;
  unknown.netFn = 0x30;
  unknown.cmd = 0x99;
  ASSERT_TRUE(s->Do(util::Context::Background(), unknown, &r).ok());
  EXPECT_EQ(r.completionCode, 0xc1);

  s->Close();
  EXPECT_TRUE(Eventually([&] { return bmc.closes() == 1; }));
  ASSERT_TRUE(Ask(*s).ok());  // opens again
  EXPECT_EQ(bmc.sessionsOpened(), 2);
  s.reset();  // the destructor closes too
  EXPECT_TRUE(Eventually([&] { return bmc.closes() == 2 && bmc.activeSessions() == 0; }));
}

TEST(Session, PicksTheStrongestSuiteOffered) {
  const struct {
    const char* name;
    std::vector<uint8_t> offered;
    bool listed;
    int asked;
    bool ok;
    int openedWith;  // 17 or 3: told by the integrity code's length
  } cases[] = {
      {"3 and 17 offered", {1, 2, 3, 17}, true, 0, true, 17},
      {"3 offered", {0, 1, 2, 3}, true, 0, true, 3},
      {"no list: 3", {3}, false, 0, true, 3},
      {"asked for 3", {3, 17}, true, 3, true, 3},
      {"asked for 17, not offered", {3}, true, 17, false, 0},
      {"neither offered", {1, 2}, true, 0, false, 0},
  };
  for (const auto& c : cases) {
    FakeBMCOptions fo;
    fo.suites = c.offered;
    fo.listSuites = c.listed;
    FakeBMC bmc(fo);
    SessionOptions o = Opts(bmc);
    o.cipherSuite = c.asked;
    auto s = Open(o);
    util::Error err = Ask(*s);
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.Text();
    if (!c.ok) {
      EXPECT_FALSE(err.Is(util::Code::kDeadlineExceeded)) << c.name << ": " << err.Text();
      continue;
    }
    EXPECT_EQ(bmc.lastSuite(), c.openedWith) << c.name;
  }
}

TEST(Session, WrongCredentialsFailAtOnceAndAreNotRetried) {
  testutil::TempDir dir;
  const struct {
    const char* name;
    std::string user, password, bmcKey;
    FakeBMCOptions bmc;
    const char* want;
  } cases[] = {
      {"wrong password", "admin", "nope", "", {}, "wrong user name or password"},
      {"unknown user", "root", "secret", "", {}, "wrong user name or password"},
      {"wrong BMC key", "admin", "secret", "other", {.bmcKey = "kg"}, "wrong BMC key (K_G)"},
      {"BMC key missing",
       "admin",
       "secret",
       "",
       {.bmcKey = "kg", .kgSet = true},
       "the BMC requires a BMC key (K_G)"},
  };
  for (const auto& c : cases) {
    FakeBMC bmc(c.bmc);
    SessionOptions o = Opts(bmc);
    o.user = c.user;
    o.passwordFile = dir.Write("pw", c.password + "\n");
    o.bmcKey = c.bmcKey;
    auto s = Open(o);
    const auto start = std::chrono::steady_clock::now();
    util::Error err = Ask(*s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms) << c.name;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.name << ": " << err.Text();
    EXPECT_EQ(s->counters().retransmissions, 0u) << c.name;

    // Not tried again with the same password: the BMC hears nothing more
    // (once the RAKP 3 that tells it of the failure has arrived).
    std::this_thread::sleep_for(50ms);
    const uint64_t heard = bmc.received();
    util::Error again = Ask(*s);
    EXPECT_EQ(again.Text(), err.Text()) << c.name;
    EXPECT_EQ(bmc.received(), heard) << c.name;
  }

  // A changed password file is tried at once.
  FakeBMC bmc;
  SessionOptions o = Opts(bmc);
  o.passwordFile = dir.Write("pw", "wrong\n");
  auto s = Open(o);
  EXPECT_FALSE(Ask(*s).ok());
  dir.Write("pw", "secret\n");
  util::Error err = Ask(*s);
  EXPECT_TRUE(err.ok()) << err.Text();
}

// A reply the BMC's genuine answer follows: the engine must drop the first
// and take the second, whatever the first is.
TEST(Session, UntrustworthyRepliesAreDroppedAndCounted) {
  const struct {
    const char* name;
    std::function<Bytes(const Bytes&)> bad;
  } cases[] = {
      {"truncated", [](const Bytes& d) { return Bytes(d.begin(), d.end() - 5); }},
      {"oversized",
       [](const Bytes& d) {
         Bytes b = d;
         b.resize(kMaxDatagram + 10, 0);
         return b;
       }},
      {"bad integrity",
       [](const Bytes& d) {
         Bytes b = d;
         b.back() ^= 1;
         return b;
       }},
      {"changed payload",
       [](const Bytes& d) {
         Bytes b = d;
         b[30] ^= 1;
         return b;
       }},
      {"another session",
       [](const Bytes& d) {
         Bytes b = d;
         b[6] ^= 1;
         return b;
       }},
      {"not IPMI",
       [](const Bytes&) {
         return Bytes{0x06, 0x00, 0xff, 0x06, 0x00};
       }},
  };
  for (const auto& c : cases) {
    FakeBMC bmc;
    auto s = Open(Opts(bmc));
    ASSERT_TRUE(Ask(*s).ok());
    bmc.SetMangler([&](Payload, const Bytes& d) { return std::vector<Bytes>{c.bad(d), d}; });
    Response r;
    util::Error err = Ask(*s, &r);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.Text();
    EXPECT_EQ(r.data.size(), 15u) << c.name;
    EXPECT_EQ(s->counters().droppedPackets, 1u) << c.name;
    EXPECT_EQ(s->counters().retransmissions, 0u) << c.name;
  }
}

TEST(Session, ReplaysAndAnswersToOtherRequestsAreDropped) {
  FakeBMC bmc;
  auto s = Open(Opts(bmc));
  ASSERT_TRUE(Ask(*s).ok());

  // Every answer twice: the copy is a replay.
  bmc.SetMangler([](Payload, const Bytes& d) { return std::vector<Bytes>{d, d}; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Ask(*s).ok());
  EXPECT_TRUE(Eventually([&] { return s->counters().droppedPackets == 3; }));

  // An old answer sent again while the next request waits: its sequence
  // number is spent, and it answers another request.
  Bytes old;
  bmc.SetMangler([&](Payload, const Bytes& d) {
    old = d;
    return std::vector<Bytes>{d};
  });
  ASSERT_TRUE(Ask(*s).ok());
  bmc.SetMangler([&](Payload, const Bytes& d) { return std::vector<Bytes>{old, d}; });
  Response r;
  ASSERT_TRUE(s->Do(util::Context::Background(), GetChassisStatus(), &r).ok());
  EXPECT_EQ(r.data, (Bytes{0x21, 0x00, 0x48, 0x00}));
  EXPECT_EQ(s->counters().droppedPackets, 4u);

  bmc.SetMangler(nullptr);

  // Datagrams nobody asked for, while the session is idle: junk, and a
  // set-up reply naming a made-up session.
  const uint64_t dropped = s->counters().droppedPackets;
  bmc.SendRaw({0x06, 0x00, 0xff, 0x07, 0x06, 0x13});
  RAKP2 forged;
  forged.consoleSessionID = 0x12345678;
  Packet p;
  p.type = Payload::kRAKP2;
  p.payload = Encode(forged);
  Bytes d;
  ASSERT_TRUE(EncodePacket(p, nullptr, &d).ok());
  bmc.SendRaw(d);
  EXPECT_TRUE(Eventually([&] { return s->counters().droppedPackets == dropped + 2; }));
  ASSERT_TRUE(Ask(*s).ok());

  // An answer with the request's sequence number but another command, or
  // from another responder, is no answer; the retransmission's is.
  for (auto change : {+[](Message& m) { m.cmd ^= 0x02; }, +[](Message& m) { m.srcAddr = 0x2c; }}) {
    auto first = std::make_shared<std::atomic<int>>(1);
    bmc.SetRewriter([first, change](Message& m) {
      if (first->fetch_sub(1) > 0) change(m);
    });
    const Counters before = s->counters();
    ASSERT_TRUE(Ask(*s).ok());
    EXPECT_EQ(s->counters().droppedPackets, before.droppedPackets + 1);
    EXPECT_EQ(s->counters().retransmissions, before.retransmissions + 1);
  }
}

TEST(Session, SilenceEndsInBoundedTimeWithRetransmissions) {
  FakeBMC bmc;
  SessionOptions o = Opts(bmc);
  o.timeout = 200ms;
  o.retries = 1;
  auto s = Open(o);
  ASSERT_TRUE(Ask(*s).ok());

  bmc.SetSilent(true);  // hangs mid-session
  auto start = std::chrono::steady_clock::now();
  util::Error err = Ask(*s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.Is(util::Code::kDeadlineExceeded)) << err.Text();
  EXPECT_GE(took, 350ms);  // two attempts' worth: half waiting, half re-opening
  EXPECT_LT(took, 1s);
  EXPECT_NE(err.Text().find("no answer"), std::string::npos) << err.Text();
  // The request, then the re-open's first step.
  EXPECT_TRUE(Eventually([&] { return s->counters().timeouts == 2; }));
  EXPECT_GT(s->counters().retransmissions, 2u);
  EXPECT_FALSE(s->active());

  // A BMC that never answered at all.
  FakeBMC quiet;
  quiet.SetSilent(true);
  auto q = Open(Opts(quiet));
  start = std::chrono::steady_clock::now();
  err = Ask(*q);
  EXPECT_TRUE(err.Is(util::Code::kDeadlineExceeded)) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_NE(err.Text().find("Get Channel Authentication Capabilities"), std::string::npos)
      << err.Text();
}

// A BMC slower than the first retransmission time: the wait grows to its
// round trip and the retransmissions stop, instead of two for every request.
TEST(Session, TheRetransmissionTimeLearnsASlowBMC) {
  FakeBMC bmc;
  bmc.SetHandler([](const Message& req) {
    if (req.cmd == 0x01) std::this_thread::sleep_for(350ms);
    return FakeBMC::DefaultAnswer(req);
  });
  SessionOptions o = Opts(bmc);
  o.timeout = 2400ms;  // a first retransmission after 300 ms, at most 800 ms
  auto s = Open(o);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(Ask(*s).ok());
  EXPECT_LT(s->counters().retransmissions, 6u);
  EXPECT_EQ(bmc.sessionsOpened(), 1);
}

TEST(Session, AForgottenSessionIsReopenedOncePerRequest) {
  FakeBMC bmc;
  auto s = Open(Opts(bmc));
  ASSERT_TRUE(Ask(*s).ok());
  bmc.ForgetSessions();  // the BMC restarted
  util::Error err = Ask(*s);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(s->counters().sessionsOpened, 2u);
  EXPECT_EQ(bmc.sessionsOpened(), 2);
}

TEST(Session, CallerDeadlineAndCancelAreHonoured) {
  FakeBMC bmc;
  SessionOptions o = Opts(bmc);
  o.timeout = 10s;
  auto s = Open(o);
  ASSERT_TRUE(Ask(*s).ok());
  bmc.SetSilent(true);

  util::Context ctx = util::Context::Background().WithTimeout(150ms);
  auto start = std::chrono::steady_clock::now();
  util::Error err = Ask(*s, nullptr, ctx);
  EXPECT_TRUE(err.Is(util::Code::kDeadlineExceeded)) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  util::Context cancel = util::Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  start = std::chrono::steady_clock::now();
  err = Ask(*s, nullptr, cancel);
  t.join();
  EXPECT_TRUE(err.Is(util::Code::kCanceled)) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // An abandoned request does not hold up the next one.
  bmc.SetSilent(false);
  err = Ask(*s, nullptr, util::Context::Background().WithTimeout(2s));
  EXPECT_TRUE(err.ok()) << err.Text();
}

TEST(Session, KeepaliveHoldsAnIdleSessionAndLingerClosesIt) {
  FakeBMC bmc;
  SessionOptions o = Opts(bmc);
  o.keepalive = 100ms;
  o.linger = 450ms;
  auto s = Open(o);
  ASSERT_TRUE(Ask(*s).ok());
  const uint64_t answered = bmc.requests();
  std::this_thread::sleep_for(250ms);
  EXPECT_GE(bmc.requests() - answered, 1u);  // a keepalive
  EXPECT_TRUE(s->active());
  EXPECT_TRUE(Eventually([&] { return bmc.closes() == 1; }));  // no caller for 450 ms
  EXPECT_FALSE(s->active());
  ASSERT_TRUE(Ask(*s).ok());
  EXPECT_EQ(s->counters().sessionsOpened, 2u);
}

TEST(Session, ConcurrentCallersShareOneSession) {
  FakeBMC bmc;
  auto s = Open(Opts(bmc));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (!Ask(*s).ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bmc.sessionsOpened(), 1);
  EXPECT_EQ(bmc.requests(), 201u);  // 200 and the privilege level
}

TEST(Session, ReachesABMCOverIPv6) {
  FakeBMCOptions fo;
  fo.ipv6 = true;
  std::unique_ptr<FakeBMC> bmc;
  try {
    bmc = std::make_unique<FakeBMC>(fo);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  SessionOptions o = Opts(*bmc);
  o.host = "[::1]";
  auto s = Open(o);
  util::Error err = Ask(*s);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(bmc->sessionsOpened(), 1);
}

TEST(Session, OptionsAreChecked) {
  const struct {
    const char* name;
    std::function<void(SessionOptions&)> set;
  } cases[] = {
      {"no host", [](SessionOptions& o) { o.host.clear(); }},
      {"long user", [](SessionOptions& o) { o.user = std::string(17, 'u'); }},
      {"long password", [](SessionOptions& o) { o.password = std::string(21, 'p'); }},
      {"long BMC key", [](SessionOptions& o) { o.bmcKey = std::string(21, 'k'); }},
      {"suite 1", [](SessionOptions& o) { o.cipherSuite = 1; }},
      {"privilege", [](SessionOptions& o) { o.privilege = Privilege::kCallback; }},
  };
  for (const auto& c : cases) {
    SessionOptions o;
    o.host = "127.0.0.1";
    c.set(o);
    std::unique_ptr<Session> s;
    EXPECT_FALSE(Session::New(o, &s).ok()) << c.name;
  }

  SessionOptions o;
  o.host = "no-such-host.invalid";
  auto s = Open(o);
  util::Error err = Ask(*s);
  EXPECT_NE(err.Text().find("lookup no-such-host.invalid"), std::string::npos) << err.Text();
  Request bridged;
  bridged.rsAddr = 0x2c;
  Response r;
  EXPECT_FALSE(s->Do(util::Context::Background(), bridged, &r).ok());
}

TEST(NativeBackend, FillsTheRecordsAsTheSimulatedBMCAnswers) {
  FakeBMC bmc;
  std::unique_ptr<NativeBackend> b;
  ASSERT_TRUE(NewNativeBackend(Opts(bmc), &b).ok());
  auto ctx = util::Context::Background();
  bmc::DeviceID id;
  ASSERT_TRUE(b->GetDeviceID(ctx, &id).ok());
  EXPECT_EQ(id.productName, "X10DRI/T");
  bmc::LANConfig lan;
  ASSERT_TRUE(b->GetLANConfig(ctx, &lan).ok());
  EXPECT_EQ(lan.setInProgress, "Set Complete");
  EXPECT_EQ(lan.ipAddress, "127.0.0.1");
  EXPECT_EQ(lan.defaultGateway, "127.0.0.254");
  const uint64_t before = bmc.requests();
  ASSERT_TRUE(b->GetLANConfig(ctx, &lan).ok());
  EXPECT_EQ(bmc.requests() - before, 3u);  // the channel is remembered
  bmc::ChassisStatus cs;
  ASSERT_TRUE(b->GetChassisStatus(ctx, &cs).ok());
  EXPECT_TRUE(cs.powerOn && cs.coolingFault);
  bmc::PowerReading pr;
  ASSERT_TRUE(b->GetPowerReading(ctx, &pr).ok());
  EXPECT_EQ(pr.current, 276);

  // Refused by the BMC (as ipmi_sim refuses DCMI below administrator).
  bmc.SetHandler([](const Message& m) {
    if (m.netFn == kNetFnGroupExt) return Bytes{0xd4};
    return FakeBMC::DefaultAnswer(m);
  });
  util::Error err = b->GetPowerReading(ctx, &pr);
  EXPECT_EQ(err.Text(),
            "DCMI Get Power Reading: completion code 0xd4 (insufficient privilege level)");

  prom::Sink sink;
  CollectCounters(b->counters(), sink);
  ASSERT_EQ(sink.size(), CounterDescs().size());
  EXPECT_EQ(sink[0].name, "corvane_ipmi_sessions_opened_total");
  EXPECT_EQ(sink[0].metric[0].counter.value, 1);
}

}  // namespace
}  // namespace rmcp
