#include "fleet/fleet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipmi/backend.h"
#include "testing/scripted_runner.h"
#include "testing/testutil.h"

namespace fleet {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFixture;
using testutil::ScriptedRunner;

// The route over scripted BMCs: each target made gets a scripted runner of
// its own, answering as the test says for every target, behind the
// target's share of the fleet's child slots; what each was made with is
// noted.
class FleetTest : public ::testing::Test {
 protected:
  // A runner that takes a child slot for each run, as the real one does.
  class SlottedRunner : public ipmi::Runner {
   public:
    SlottedRunner(const ScriptedRunner& inner, ipmi::Slots* slots) : inner_(inner), slots_(slots) {}
    ipmi::Result Execute(const util::Context& ctx, std::string_view command,
                         const std::vector<std::string>& extra = {}) const override {
      if (slots_) {
        if (util::Error err = slots_->Acquire(ctx)) return {"", err};
      }
      ipmi::Result r = inner_.Execute(ctx, command, extra);
      if (slots_) slots_->Release();
      return r;
    }

   private:
    const ScriptedRunner& inner_;
    ipmi::Slots* slots_;
  };

  void SetUp() override {
    ASSERT_FALSE(ParseFleetConfig(R"(
modules:
  default:
    user: admin
    password: pw
    timeout: 5s
    targets: [127.0.0.0/8, "::1", bmc1.example.net]
  lean:
    user: root
    collectors: [chassis, ipmi]
    targets: [127.0.0.2]
)",
                                  &cfg_));
    Answer([](ScriptedRunner& r) {
      for (const auto& [command, fixture] : kCommands)
        r.Reply(command, ReadFixture(std::string("ipmitool/") + fixture));
    });
  }

  // How every target made from now on answers.
  void Answer(std::function<void(ScriptedRunner&)> script) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(script);
  }

  target::BackendMaker Maker() {
    return [this](const config::BMCConfig& bmc, const target::Address& where, ipmi::Slots* slots,
                  size_t, std::unique_ptr<bmc::Backend>* out) {
      std::lock_guard<std::mutex> lock(mu_);
      auto runner = std::make_unique<ScriptedRunner>();
      script_(*runner);
      made_.push_back(where.host + ":" + std::to_string(where.port) + " " + bmc.User + "/" +
                      bmc.Password);
      *out =
          std::make_unique<ipmi::IpmitoolBackend>(std::make_unique<SlottedRunner>(*runner, slots));
      runners_.push_back(std::move(runner));
      return util::Error();
    };
  }

  http::Response Get(Fleet& f, const std::string& target,
                     http::Headers headers = {{"X-Prometheus-Scrape-Timeout-Seconds", "10"}}) {
    http::Request req;
    req.method = "GET";
    req.target = target;
    req.path = "/ipmi";
    req.headers = std::move(headers);
    http::Response rsp;
    f.ServeHTTP(req, rsp);
    return rsp;
  }

  // Runs of `command` by every target so far.
  int CallsOf(const std::string& command) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& r : runners_) n += r->Calls(command);
    return n;
  }
  int Calls() {
    int n = 0;
    for (const auto& [command, fixture] : kCommands) n += CallsOf(command);
    return n;
  }
  std::vector<std::string> Made() {
    std::lock_guard<std::mutex> lock(mu_);
    return made_;
  }

  static constexpr std::pair<const char*, const char*> kCommands[] = {
      {"mc info", "mc_info.txt"},
      {"lan print", "lan_print.txt"},
      {"chassis status", "chassis_status.txt"},
      {"dcmi power reading", "dcmi_power_reading.txt"},
      {"sel info", "sel_info.txt"},
      {"sel list", "sel_list.txt"},
      {"sdr elist full", "sdr_elist_full.txt"},
  };

  testutil::LogCatcher log_;
  FleetConfig cfg_;
  std::mutex mu_;
  std::function<void(ScriptedRunner&)> script_;
  std::vector<std::string> made_;
  // Kept after their targets go, so that a test can still count their runs.
  std::vector<std::unique_ptr<ScriptedRunner>> runners_;
};

// Bad input is answered at once: nothing is run and no state is made.
TEST_F(FleetTest, RefusedRequests) {
  Fleet f(cfg_, util::RealClock(), Maker());
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/ipmi", 400, "'target' parameter must be specified"},
      {"/ipmi?module=default", 400, "'target' parameter must be specified"},
      {"/ipmi?target=", 400, "'target' parameter must be specified"},
      {"/ipmi?target=127.0.0.2&target=127.0.0.3", 400, "given more than once"},
      {"/ipmi?target=127.0.0.2&module=nope", 400, "unknown module \"nope\""},
      {"/ipmi?target=127.0.0.2&module=" + std::string(5000, 'm'), 400,
       "unknown module (5000 bytes)"},
      {"/ipmi?target=-oProxyCommand%3Dx", 400, "must not begin with \"-\""},
      {"/ipmi?target=127.0.0.1+-U+root", 400, "invalid target"},
      {"/ipmi?target=127.0.0.1%20-U%20root", 400, "invalid target"},
      {"/ipmi?target=%00", 400, "invalid target"},
      {"/ipmi?target=127.0.0.1%00", 400, "invalid target"},
      {"/ipmi?target=%zz", 400, "invalid escape"},
      {"/ipmi?target=127.0.0.2;module=x", 400, "semicolon"},
      {"/ipmi?target=::1", 400, "brackets"},
      {"/ipmi?target=" + std::string(10240, 'a'), 400, "longer than"},
      {"/ipmi?target=10.0.0.1", 403, "target \"10.0.0.1\" is not allowed for module \"default\""},
      {"/ipmi?target=localhost", 403, "not allowed"},
      {"/ipmi?target=[::2]", 403, "not allowed"},
      {"/ipmi?target=127.0.0.3&module=lean", 403, "not allowed"},
  };
  for (const Case& c : cases) {
    http::Response rsp = Get(f, c.target);
    EXPECT_EQ(rsp.status, c.status) << c.target.substr(0, 80);
    EXPECT_NE(rsp.body.find(c.body), std::string::npos)
        << c.target.substr(0, 80) << ": " << rsp.body;
    EXPECT_LT(rsp.body.size(), 300u);
  }
  // A thousand distinct unknown targets: no child, no state.
  for (int i = 0; i < 1000; ++i) {
    std::string t = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".9";
    EXPECT_EQ(Get(f, "/ipmi?target=" + t).status, 403);
  }
  EXPECT_EQ(f.TargetsHeld(), 0u);
  EXPECT_EQ(Calls(), 0);
  EXPECT_TRUE(Made().empty());
}

TEST_F(FleetTest, ScrapeOfAnAllowedTarget) {
  Fleet f(cfg_, util::RealClock(), Maker());
  http::Response rsp = Get(f, "/ipmi?target=127.0.0.2:6230&module=default");
  ASSERT_EQ(rsp.status, 200) << rsp.body;
  for (const char* want :
       {"ipmi_up{collector=\"bmc\"} 1", "ipmi_up{collector=\"chassis\"} 1",
        "ipmi_up{collector=\"dcmi\"} 1", "ipmi_up{collector=\"sel\"} 1",
        "ipmi_up{collector=\"ipmi\"} 1", "fan_speed_rpm{fan=\"1\",location=\"front\"} 5880",
        "chassis_power_status 1", "sel_logs_count ", "bmc_info{", "ipmi_scrape_duration_seconds "})
    EXPECT_NE(rsp.body.find(want), std::string::npos) << want << "\n" << rsp.body;
  // Host, port and credentials of the module (the runner's tests show
  // them on ipmitool's command line, -p only for a port other than 623).
  EXPECT_EQ(Made(), std::vector<std::string>{"127.0.0.2:6230 admin/pw"});

  // The sensor and event-log commands run at most once per cache lifetime;
  // the scrape-time ones on every scrape.
  ASSERT_EQ(Get(f, "/ipmi?target=127.0.0.2:6230").status, 200);
  EXPECT_EQ(CallsOf("sdr elist full"), 1);
  EXPECT_EQ(CallsOf("sel list"), 1);
  EXPECT_EQ(CallsOf("chassis status"), 2);

  // Another module for the same host is another target with its own
  // collectors and credentials.
  rsp = Get(f, "/ipmi?target=127.0.0.2&module=lean");
  ASSERT_EQ(rsp.status, 200);
  EXPECT_NE(rsp.body.find("ipmi_up{collector=\"chassis\"} 1"), std::string::npos);
  EXPECT_EQ(rsp.body.find("collector=\"bmc\""), std::string::npos);
  EXPECT_EQ(rsp.body.find("bmc_info"), std::string::npos);
  EXPECT_EQ(Made().back(), "127.0.0.2:623 root/");
  EXPECT_EQ(CallsOf("sdr elist full"), 2);
  EXPECT_EQ(f.TargetsHeld(), 2u);
}

// A failing BMC: its collectors read ipmi_up 0 and the page is still 200;
// a BMC answering garbage parses to nothing but is not down.
TEST_F(FleetTest, FailingAndGarbageBMCs) {
  Fleet f(cfg_, util::RealClock(), Maker());
  Answer([](ScriptedRunner&) {});  // nothing answers
  http::Response rsp = Get(f, "/ipmi?target=127.0.0.2");
  ASSERT_EQ(rsp.status, 200);
  for (const char* c : {"bmc", "chassis", "dcmi", "sel", "ipmi"})
    EXPECT_NE(rsp.body.find("ipmi_up{collector=\"" + std::string(c) + "\"} 0"), std::string::npos)
        << c;
  Answer([](ScriptedRunner& r) {
    for (const auto& [command, fixture] : kCommands)
      r.Reply(command, ReadFixture("ipmitool/garbage.txt"));
  });
  rsp = Get(f, "/ipmi?target=127.0.0.3");
  ASSERT_EQ(rsp.status, 200);
  EXPECT_NE(rsp.body.find("ipmi_up{collector=\"chassis\"} 1"), std::string::npos) << rsp.body;
}

// A BMC that hangs is cut a little before the scrape time-out: its
// children are killed and reaped, and the page goes out with ipmi_up 0.
TEST_F(FleetTest, HangingBMCIsCutAtTheScrapeTimeout) {
  Fleet f(cfg_, util::RealClock(), Maker());
  Answer([](ScriptedRunner& r) {
    for (const auto& [command, fixture] : kCommands)
      r.Reply(command, ReadFixture(std::string("ipmitool/") + fixture));
    r.Block("chassis status");
  });
  auto start = std::chrono::steady_clock::now();
  http::Response rsp =
      Get(f, "/ipmi?target=127.0.0.2", {{"X-Prometheus-Scrape-Timeout-Seconds", "1.5"}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(rsp.status, 200);
  // Not before the scrape's deadline, and cut by it rather than by the
  // command's own 5 s time-out; how close to the deadline it comes is a
  // figure for the benchmarks, as load can delay it.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_NE(rsp.body.find("ipmi_up{collector=\"bmc\"} 1"), std::string::npos) << rsp.body;
  EXPECT_NE(rsp.body.find("ipmi_up{collector=\"chassis\"} 0"), std::string::npos) << rsp.body;
  // What came after the cut did not run.
  EXPECT_NE(rsp.body.find("ipmi_up{collector=\"ipmi\"} 0"), std::string::npos) << rsp.body;
  // The cut run gives its slot back once it notices.
  for (int i = 0; i < 100 && f.limiter().Running() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.limiter().Running(), 0);
  EXPECT_EQ(CallsOf("sel info"), 0);
}

TEST_F(FleetTest, ConcurrentScrapesShareOneSensorRun) {
  Fleet f(cfg_, util::RealClock(), Maker());
  Answer([](ScriptedRunner& r) {
    r.Reply("chassis status", ReadFixture("ipmitool/chassis_status.txt"));
    r.Reply("sdr elist full", ReadFixture("ipmitool/sdr_elist_full.txt"));
    r.Block("sdr elist full");
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] { EXPECT_EQ(Get(f, "/ipmi?target=127.0.0.2&module=lean").status, 200); });
  // Give every scrape time to join the one run before it is let go.
  for (int i = 0; i < 250 && CallsOf("sdr elist full") == 0; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& r : runners_) r->Release("sdr elist full");
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(CallsOf("sdr elist full"), 1);
}

TEST_F(FleetTest, FullQueueAnswers503AtOnce) {
  cfg_.MaxChildren = 1;
  cfg_.QueueSize = 0;
  Fleet f(cfg_, util::RealClock(), Maker());
  ASSERT_FALSE(f.limiter().Acquire(util::Context::Background()));
  EXPECT_EQ(Get(f, "/ipmi?target=127.0.0.2").status, 503);
  f.limiter().Release();
  EXPECT_EQ(Calls(), 0);
}

// A reload: targets of a module that changed are made again with the new
// settings, those of an unchanged module keep their state (no new backend,
// the cached sensor run reused), a target its module no longer allows and
// the targets of a removed module are forgotten; a scrape that holds its
// state across the reload finishes on it.
TEST_F(FleetTest, ApplyKeepsWhatDidNotChange) {
  Fleet f(cfg_, util::RealClock(), Maker());
  ASSERT_EQ(Get(f, "/ipmi?target=127.0.0.2").status, 200);
  ASSERT_EQ(Get(f, "/ipmi?target=127.0.0.3").status, 200);
  ASSERT_EQ(Get(f, "/ipmi?target=127.0.0.2&module=lean").status, 200);
  ASSERT_EQ(Made().size(), 3u);
  ASSERT_EQ(CallsOf("sdr elist full"), 3);

  FleetConfig next;
  ASSERT_FALSE(ParseFleetConfig(R"(
modules:
  default:
    user: admin
    password: pw
    timeout: 5s
    targets: [127.0.0.2]
  lean:
    user: operator
    collectors: [chassis, ipmi]
    targets: [127.0.0.2]
  added:
    user: new
    targets: [127.0.0.9]
)",
                                &next));
  // default: only its targets changed, so 127.0.0.2 keeps its state and
  // 127.0.0.3 (no longer allowed) goes; lean changed: its target goes.
  EXPECT_EQ(f.Apply(next), 2u);
  EXPECT_EQ(f.TargetsHeld(), 1u);

  ASSERT_EQ(Get(f, "/ipmi?target=127.0.0.2").status, 200);
  EXPECT_EQ(Made().size(), 3u);
  EXPECT_EQ(CallsOf("sdr elist full"), 3);
  EXPECT_EQ(Get(f, "/ipmi?target=127.0.0.3").status, 403);
  ASSERT_EQ(Get(f, "/ipmi?target=127.0.0.2&module=lean").status, 200);
  EXPECT_EQ(Made().back(), "127.0.0.2:623 operator/");
  ASSERT_EQ(Get(f, "/ipmi?target=127.0.0.9&module=added").status, 200);
  EXPECT_EQ(Made().back(), "127.0.0.9:623 new/");

  // A scrape under way when its module goes: it finishes on the settings
  // it started with, and the module is unknown to the scrapes after it.
  Answer([](ScriptedRunner& r) {
    for (const auto& [command, fixture] : kCommands)
      r.Reply(command, ReadFixture(std::string("ipmitool/") + fixture));
    r.Block("chassis status");
  });
  http::Response held;
  FleetConfig third;
  ASSERT_FALSE(ParseFleetConfig(R"(
modules:
  blocked:
    user: b
    targets: [127.0.0.4]
)",
                                &third));
  f.Apply(third);
  const int before = CallsOf("chassis status");
  std::thread inFlight([&] { held = Get(f, "/ipmi?target=127.0.0.4&module=blocked"); });
  for (int i = 0; i < 250 && CallsOf("chassis status") == before; ++i)
    std::this_thread::sleep_for(20ms);
  FleetConfig none;
  ASSERT_FALSE(ParseFleetConfig("modules:\n  other:\n    targets: [127.0.0.4]\n", &none));
  EXPECT_EQ(f.Apply(none), 1u);
  EXPECT_EQ(Get(f, "/ipmi?target=127.0.0.4&module=blocked").status, 400);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& r : runners_) r->Release("chassis status");
  }
  inFlight.join();
  ASSERT_EQ(held.status, 200);
  EXPECT_NE(held.body.find("ipmi_up{collector=\"chassis\"} 1"), std::string::npos) << held.body;
  EXPECT_EQ(f.TargetsHeld(), 0u);
}

// Pages the table holds, with a do-nothing target each.
std::shared_ptr<TargetPage> NewPage() {
  target::Options opts;
  opts.pacing = target::Pacing::kScrape;
  return std::make_shared<TargetPage>(std::make_unique<target::Target>(
      std::make_unique<ipmi::IpmitoolBackend>(std::make_unique<ScriptedRunner>()), opts));
}

TEST(TargetTableTest, LimitEvictsTheLeastRecentlyUsedIdleTarget) {
  TargetTable table(2, 1h);
  int made = 0;
  auto get = [&](const std::string& host, std::shared_ptr<TargetPage>* out) {
    Address t;
    EXPECT_FALSE(ParseTarget(host, &t));
    return table.Get(
        {"m", t.Key()},
        [&](std::shared_ptr<TargetPage>* page) {
          ++made;
          *page = NewPage();
          return util::Error();
        },
        out);
  };
  std::shared_ptr<TargetPage> a, b, c;
  ASSERT_FALSE(get("127.0.0.2", &a));
  ASSERT_FALSE(get("127.0.0.3", &b));
  ASSERT_FALSE(get("127.0.0.2", &c));
  EXPECT_EQ(c, a);
  EXPECT_EQ(made, 2);
  // Both in use: no room.
  util::Error err = get("127.0.0.4", &c);
  EXPECT_TRUE(err.Is(util::Code::kResourceExhausted)) << err.Text();
  EXPECT_EQ(table.Size(), 2u);
  // b is released: it makes room, a (in use) stays.
  std::weak_ptr<TargetPage> weakB = b;
  b.reset();
  c.reset();
  ASSERT_FALSE(get("127.0.0.4", &c));
  EXPECT_TRUE(weakB.expired());
  EXPECT_EQ(table.Size(), 2u);
  ASSERT_FALSE(get("127.0.0.2", &b));
  EXPECT_EQ(b, a);
  // Two spellings of one IPv6 address are one target.
  a.reset();
  b.reset();
  c.reset();
  ASSERT_FALSE(get("[::FFFF:7f00:2]", &c));
  std::shared_ptr<TargetPage> d;
  ASSERT_FALSE(get("[::ffff:127.0.0.2]", &d));
  EXPECT_EQ(c, d);
}

TEST(TargetTableTest, IdleTargetsAreForgotten) {
  TargetTable table(10, 10ms);
  auto make = [&](std::shared_ptr<TargetPage>* page) {
    *page = NewPage();
    return util::Error();
  };
  std::shared_ptr<TargetPage> s;
  ASSERT_FALSE(table.Get({"m", "127.0.0.2"}, make, &s));
  s.reset();
  std::this_thread::sleep_for(1100ms);  // idle, and the once-a-second sweep is due
  ASSERT_FALSE(table.Get({"m", "127.0.0.3"}, make, &s));
  EXPECT_EQ(table.Size(), 1u);
}

TEST(BudgetTest, HeaderLessOffset) {
  FleetConfig cfg;
  ASSERT_FALSE(ParseFleetConfig("modules:\n  m:\n", &cfg));
  Fleet f(cfg);
  EXPECT_EQ(f.Budget("10"), 9500ms);
  EXPECT_EQ(f.Budget(" 2.5 "), 2s);
  EXPECT_EQ(f.Budget("0.6"), 300ms);  // at least half
  for (const char* bad : {"", "abc", "-3", "0", "nan", "inf", "1e400"})
    EXPECT_EQ(f.Budget(bad), 9500ms) << bad;
  EXPECT_EQ(f.Budget("1e9"), 3600s - 500ms);
}

TEST(ParseQueryTest, GoForms) {
  std::map<std::string, std::vector<std::string>> q;
  ASSERT_FALSE(ParseQuery("/ipmi?target=a%3Ab&module=x+y&&flag&target=c#frag", &q));
  EXPECT_EQ(q["target"], (std::vector<std::string>{"a:b", "c"}));
  EXPECT_EQ(q["module"], std::vector<std::string>{"x y"});
  EXPECT_EQ(q["flag"], std::vector<std::string>{""});
  EXPECT_TRUE(ParseQuery("/ipmi?a=%4", &q));
  EXPECT_TRUE(ParseQuery("/ipmi?a=%", &q));
  EXPECT_FALSE(ParseQuery("/ipmi", &q));
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace fleet
