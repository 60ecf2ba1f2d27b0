#include "target/target.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include "exporter/registry.h"
#include "ipmi/backend.h"
#include "ipmi/client.h"
#include "prom/encode.h"
#include "prom/registry.h"
#include "rmcp/fakebmc.h"
#include "testing/scripted_runner.h"
#include "testing/testutil.h"

namespace target {
namespace {

using ::testing::ElementsAre;
using testutil::ReadFixture;
using testutil::ScriptedRunner;
using testutil::SeriesValue;

const std::pair<const char*, const char*> kCommands[] = {
    {"mc info", "mc_info.txt"},
    {"lan print", "lan_print.txt"},
    {"chassis status", "chassis_status.txt"},
    {"dcmi power reading", "dcmi_power_reading.txt"},
    {"sel info", "sel_info.txt"},
    {"sel list", "sel_list.txt"},
    {"sdr elist full", "sdr_elist_full.txt"},
    {"-v sdr elist all", "sdr_elist_all.txt"},
};

prom::Sink Collect(Target& c, const util::Context& ctx = util::Context::Background()) {
  prom::Sink sink;
  c.Collect(ctx, sink);
  return sink;
}

// Families the extras add; everything else is the designed page.
bool Extra(const std::string& name) {
  return name.rfind("ipmi_", 0) == 0 ? name != "ipmi_errors_total" : name.rfind("corvane_", 0) == 0;
}

class SingleTargetTest : public ::testing::Test {
 protected:
  void ReplyAll() {
    for (const auto& [command, fixture] : kCommands)
      runner_.Reply(command, ReadFixture(std::string("ipmitool/") + fixture));
  }
  // The single-BMC target over the scripted BMC, started.
  std::shared_ptr<Target> New() {
    Options opts;
    opts.cacheTTL = std::chrono::seconds(30);
    auto c =
        std::make_shared<Target>(std::make_unique<ipmi::IpmitoolBackend>(runner_), opts, clock_);
    c->Start();
    collectors_.push_back(c);
    return c;
  }
  // Moves the clock and waits until every background task has handled it.
  void Advance(int seconds) {
    clock_.Advance(std::chrono::seconds(seconds));
    clock_.BlockUntilWaiting(2 * static_cast<int>(collectors_.size()));
  }
  // The page as a scrape sends it: gathered, checked, sorted.
  static std::vector<prom::MetricFamily> Page(
      std::shared_ptr<Target> c, const util::Context& ctx = util::Context::Background()) {
    auto reg = std::make_shared<exporter::Registry>();
    reg->Register(c);
    prom::Registry promReg;
    EXPECT_FALSE(promReg.Register(reg));
    std::vector<prom::MetricFamily> fams;
    EXPECT_FALSE(promReg.Gather(ctx, &fams));
    return fams;
  }
  static std::string Designed(std::vector<prom::MetricFamily> fams) {
    std::erase_if(fams, [](const prom::MetricFamily& f) { return Extra(f.name); });
    return prom::EncodeText(fams);
  }

  ScriptedRunner runner_;
  testutil::LogCatcher log_;
  util::FakeClock clock_;
  std::vector<std::shared_ptr<Target>> collectors_;  // last: stopped before the runner goes
};

TEST_F(SingleTargetTest, ExtrasLeaveTheDesignedFamiliesAsTheyAre) {
  ReplyAll();
  auto plain = New();
  auto extra = New();
  config::ExtraMetrics em;
  em.Sensors = em.Status = em.IPMIExporter = true;
  extra->SetExtraMetrics(em);
  Advance(30);

  std::vector<prom::MetricFamily> off = Page(plain), on = Page(extra);
  for (const auto& f : off) EXPECT_FALSE(Extra(f.name)) << f.name;
  std::set<std::string> added;
  for (const auto& f : on)
    if (Extra(f.name)) added.insert(f.name);
  EXPECT_EQ(added, (std::set<std::string>{"corvane_build_info",
                                          "corvane_collector_duration_seconds",
                                          "corvane_collector_failures_total",
                                          "corvane_collector_last_success_timestamp_seconds",
                                          "ipmi_bmc_info",
                                          "ipmi_chassis_cooling_fault_state",
                                          "ipmi_chassis_drive_fault_state",
                                          "ipmi_chassis_power_state",
                                          "ipmi_current_amperes",
                                          "ipmi_current_state",
                                          "ipmi_dcmi_power_consumption_watts",
                                          "ipmi_fan_speed_rpm",
                                          "ipmi_fan_speed_state",
                                          "ipmi_power_state",
                                          "ipmi_power_watts",
                                          "ipmi_scrape_duration_seconds",
                                          "ipmi_sel_free_space_bytes",
                                          "ipmi_sel_logs_count",
                                          "ipmi_sensor_state",
                                          "ipmi_sensor_value",
                                          "ipmi_temperature_celsius",
                                          "ipmi_temperature_state",
                                          "ipmi_up",
                                          "ipmi_voltage_state",
                                          "ipmi_voltage_volts"}));
  EXPECT_EQ(Designed(on), Designed(off));
  EXPECT_EQ(prom::EncodeText(off).find("corvane"), std::string::npos);
}

TEST_F(SingleTargetTest, StatusTellsAnUnreachableBMCFromAServerThatIsOff) {
  auto c = New();
  config::ExtraMetrics em;
  em.Status = true;
  c->SetExtraMetrics(em);
  clock_.BlockUntilWaiting(2);

  // Nothing answers: the designed page reads "off", ipmi_up says why.
  prom::Sink s = Collect(*c);
  EXPECT_EQ(SeriesValue(s, "chassis_power_status"), 0);
  for (const char* name : {"bmc", "chassis", "dcmi"}) {
    EXPECT_EQ(SeriesValue(s, "ipmi_up", {{"collector", name}}), 0) << name;
    EXPECT_EQ(
        SeriesValue(s, "corvane_collector_last_success_timestamp_seconds", {{"collector", name}}),
        0)
        << name;
  }
  EXPECT_FALSE(SeriesValue(s, "ipmi_up", {{"collector", "sel"}})) << "no refresh has run yet";
  EXPECT_FALSE(SeriesValue(s, "ipmi_up", {{"collector", "ipmi"}}));
  Advance(30);
  s = Collect(*c);
  EXPECT_EQ(SeriesValue(s, "ipmi_up", {{"collector", "sel"}}), 0);
  EXPECT_EQ(SeriesValue(s, "ipmi_up", {{"collector", "ipmi"}}), 0);
  EXPECT_EQ(SeriesValue(s, "sel_logs_count"), 0);

  // The BMC answers.
  ReplyAll();
  Advance(30);  // the event log retries at once after a failure; the sensors every second tick
  Advance(30);
  s = Collect(*c);
  const double now = std::chrono::duration<double>(clock_.WallNow().time_since_epoch()).count();
  for (const char* name : {"bmc", "chassis", "dcmi", "sel", "ipmi"}) {
    EXPECT_EQ(SeriesValue(s, "ipmi_up", {{"collector", name}}), 1) << name;
    EXPECT_GT(
        SeriesValue(s, "corvane_collector_last_success_timestamp_seconds", {{"collector", name}}),
        now - 61)
        << name;
    EXPECT_GE(SeriesValue(s, "corvane_collector_duration_seconds", {{"collector", name}}), 0);
  }
  EXPECT_EQ(SeriesValue(s, "chassis_power_status"), 1);
  EXPECT_EQ(testutil::FindFamily(s, "corvane_build_info")->metric.size(), 1u);

  // A scrape whose client leaves says nothing of the BMC.
  runner_.Block("chassis status");
  util::Context gone = util::Context::Background().WithCancel();
  auto pending = std::async(std::launch::async, [&] { return Collect(*c, gone); });
  ASSERT_TRUE(runner_.WaitStarted("chassis status", 2));
  gone.Cancel();
  pending.get();
  runner_.Release("chassis status");
  s = Collect(*c);
  EXPECT_EQ(SeriesValue(s, "ipmi_up", {{"collector", "chassis"}}), 1);
}

// A cgroup without room for a child, or no descriptor to spare: the
// exporter could not start a run. ipmi_up says 0 from the first attempt, the
// failures counter says whose failure it was, and nothing the designed page
// counts as the BMC's moves.
TEST_F(SingleTargetTest, ARunTheExporterCouldNotStartIsNoBMCFact) {
  const util::Error noChild = util::Error::New(
      util::Code::kResourceExhausted,
      "command failed after 0 retries: fork/exec ipmitool: resource temporarily unavailable\n"
      "Output: ");
  for (const auto& [command, fixture] : kCommands) runner_.FailWith(command, noChild);
  auto c = New();
  config::ExtraMetrics em;
  em.Status = true;
  c->SetExtraMetrics(em);
  Advance(30);
  prom::Sink s = Collect(*c);
  for (const char* name : {"bmc", "chassis", "dcmi", "sel", "ipmi"}) {
    EXPECT_EQ(SeriesValue(s, "ipmi_up", {{"collector", name}}), 0) << name;
    EXPECT_EQ(SeriesValue(s, "corvane_collector_failures_total",
                          {{"collector", name}, {"cause", "exporter"}}),
              1)
        << name;
    EXPECT_EQ(
        SeriesValue(s, "corvane_collector_failures_total", {{"collector", name}, {"cause", "bmc"}}),
        0)
        << name;
    EXPECT_EQ(c->Status(name).cause, metrics::Cause::kExporter) << name;
  }
  EXPECT_EQ(SeriesValue(s, "ipmi_errors_total"), 0);
  EXPECT_FALSE(SeriesValue(s, "power_health_status", {{"component", "collector"}}));
  for (const std::string& line : log_.Take()) {
    if (line == "开始定期采集 SEL 数据") continue;
    EXPECT_THAT(line, ::testing::HasSubstr("exporter out of resources, not a BMC failure: "));
  }

  // The BMC answers again: the counters keep what happened.
  ReplyAll();
  s = Collect(*c);
  EXPECT_EQ(SeriesValue(s, "ipmi_up", {{"collector", "chassis"}}), 1);
  EXPECT_EQ(SeriesValue(s, "corvane_collector_failures_total",
                        {{"collector", "chassis"}, {"cause", "exporter"}}),
            1);
}

// The scrape-time rows: concurrent scrapes share one run, and a scrape that
// leaves ends a run nobody else waits for.
class OneRowTest : public ::testing::Test {
 protected:
  void New(const std::string& row) {
    Options opts;
    opts.collectors = {row};
    t_ = std::make_unique<Target>(std::make_unique<ipmi::IpmitoolBackend>(runner_), opts, clock_);
  }
  prom::Sink Collect(const util::Context& ctx = util::Context::Background()) {
    return target::Collect(*t_, ctx);
  }

  ScriptedRunner runner_;
  testutil::LogCatcher log_;
  util::FakeClock clock_;
  std::unique_ptr<Target> t_;  // last: stopped before the runner goes
};

TEST_F(OneRowTest, ConcurrentCollectionsShareOneRun) {
  runner_.Reply("chassis status", ReadFixture("ipmitool/chassis_status.txt"));
  runner_.Block("chassis status");
  New("chassis");
  std::vector<std::future<prom::Sink>> scrapes;
  for (int i = 0; i < 4; ++i)
    scrapes.push_back(std::async(std::launch::async, [&] { return Collect(); }));
  util::Context leaving = util::Context::Background().WithCancel();
  auto left = std::async(std::launch::async, [&] { return Collect(leaving); });
  ASSERT_TRUE(runner_.WaitStarted("chassis status"));
  // Give the others time to join rather than queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // One scrape leaving does not end the run the others wait for.
  leaving.Cancel();
  EXPECT_EQ(left.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  runner_.Release("chassis status");
  for (auto& s : scrapes) EXPECT_EQ(SeriesValue(s.get(), "chassis_cooling_fault"), 1);
  EXPECT_EQ(runner_.Calls("chassis status"), 1);

  // Once that run is over, the next collection takes a reading of its own.
  Collect();
  EXPECT_EQ(runner_.Calls("chassis status"), 2);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(OneRowTest, AbandonedCollectionRunsNothingFurther) {
  runner_.Reply("chassis status", ReadFixture("ipmitool/chassis_status.txt"));
  New("chassis");

  // A scrape whose client has already gone starts no run.
  util::Context gone = util::Context::Background().WithCancel();
  gone.Cancel();
  Collect(gone);
  EXPECT_EQ(runner_.Calls("chassis status"), 0);

  // The only waiter leaves during the run: its wait ends at once, and the
  // run is cancelled (its child would be killed) without a failure logged.
  runner_.Block("chassis status");
  util::Context leaving = util::Context::Background().WithCancel();
  auto scrape = std::async(std::launch::async, [&] { return Collect(leaving); });
  ASSERT_TRUE(runner_.WaitStarted("chassis status"));
  leaving.Cancel();
  EXPECT_EQ(scrape.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  for (int i = 0; i < 500 && runner_.Events().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_THAT(runner_.Events(), ElementsAre("start chassis status", "end chassis status"));
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(
      SeriesValue(Collect(util::Context::Background().WithTimeout(std::chrono::milliseconds(50))),
                  "chassis_power_status"),
      0);
  EXPECT_FALSE(t_->Status("chassis").attempted) << "a cancelled run says nothing of the BMC";
}

TEST_F(OneRowTest, ConcurrentCollectionsShareOneReading) {
  runner_.Reply("dcmi power reading", ReadFixture("ipmitool/dcmi_power_reading.txt"));
  runner_.Block("dcmi power reading");
  New("dcmi");
  auto a = std::async(std::launch::async, [&] { return Collect(); });
  ASSERT_TRUE(runner_.WaitStarted("dcmi power reading"));
  auto b = std::async(std::launch::async, [&] { return Collect(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  runner_.Release("dcmi power reading");
  EXPECT_EQ(SeriesValue(a.get(), "power_watts"), 276);
  EXPECT_EQ(SeriesValue(b.get(), "power_watts"), 276);
  EXPECT_EQ(runner_.Calls("dcmi power reading"), 1);
}

// A fleet target: every row runs in the scrape, with the fleet page's
// ipmi_up for each.
class ScrapePacedTest : public ::testing::Test {
 protected:
  void New() {
    Options opts;
    opts.pacing = Pacing::kScrape;
    opts.logName = "target=10.0.3.7 module=default";
    t_ = std::make_unique<Target>(std::make_unique<ipmi::IpmitoolBackend>(runner_), opts, clock_);
  }
  prom::Sink Collect(const util::Context& ctx = util::Context::Background()) {
    return target::Collect(*t_, ctx);
  }
  std::optional<double> Up(const prom::Sink& s, const char* c) {
    return SeriesValue(s, "ipmi_up", {{"collector", c}});
  }

  ScriptedRunner runner_;
  testutil::LogCatcher log_;
  util::FakeClock clock_;
  std::unique_ptr<Target> t_;
};

TEST_F(ScrapePacedTest, ATimedOutCommandEndsTheScrapeForTheTarget) {
  for (const auto& [command, fixture] : kCommands)
    runner_.Reply(command, ReadFixture(std::string("ipmitool/") + fixture));
  runner_.FailWith("chassis status",
                   util::Error::New(util::Code::kDeadlineExceeded,
                                    "command failed after 0 retries: signal: killed\nOutput: "));
  New();
  prom::Sink s = Collect();
  EXPECT_EQ(Up(s, "bmc"), 1);
  for (const char* c : {"chassis", "dcmi", "sel", "ipmi"}) {
    EXPECT_EQ(Up(s, c), 0) << c;
    EXPECT_EQ(t_->Status(c).cause, metrics::Cause::kTimeout) << c;
  }
  for (const char* command : {"dcmi power reading", "sel info", "sdr elist full"})
    EXPECT_EQ(runner_.Calls(command), 0) << command;
  EXPECT_TRUE(SeriesValue(s, "ipmi_scrape_duration_seconds"));
  // Its line names the target; the skipped rows log nothing.
  EXPECT_THAT(log_.Take(),
              ElementsAre(::testing::StartsWith("target=10.0.3.7 module=default: 机箱状态采集失败: "
                                                "command failed after 0 retries: signal: killed")));

  // The next scrape tries again from the start; fresh refreshed rows need no run.
  runner_.Reply("chassis status", ReadFixture("ipmitool/chassis_status.txt"));
  s = Collect();
  for (const char* c : {"bmc", "chassis", "dcmi", "sel", "ipmi"}) EXPECT_EQ(Up(s, c), 1) << c;
  s = Collect();
  EXPECT_EQ(runner_.Calls("sdr elist full"), 1);
  EXPECT_EQ(Up(s, "ipmi"), 1);
}

TEST_F(ScrapePacedTest, TheScrapeDeadlineCutsWhatIsLeft) {
  for (const auto& [command, fixture] : kCommands)
    runner_.Reply(command, ReadFixture(std::string("ipmitool/") + fixture));
  runner_.Block("dcmi power reading");
  New();
  prom::Sink s = Collect(util::Context::Background().WithTimeout(std::chrono::milliseconds(200)));
  EXPECT_EQ(Up(s, "bmc"), 1);
  EXPECT_EQ(Up(s, "chassis"), 1);
  for (const char* c : {"dcmi", "sel", "ipmi"}) {
    EXPECT_EQ(Up(s, c), 0) << c;
    EXPECT_EQ(t_->Status(c).cause, metrics::Cause::kDeadline) << c;
  }
  EXPECT_EQ(runner_.Calls("sel info"), 0);
  // Still the designed families of every row, with what their last run left.
  EXPECT_TRUE(SeriesValue(s, "power_watts"));
  EXPECT_TRUE(SeriesValue(s, "sel_logs_count"));
  runner_.Release("dcmi power reading");
}

// A backend that counts what it is asked, for the target's own duties.
class CountingBackend : public bmc::Backend {
 public:
  explicit CountingBackend(int* closed) : closed_(closed) {}
  util::Error GetDeviceID(const util::Context&, bmc::DeviceID*) override { return {}; }
  util::Error GetLANConfig(const util::Context&, bmc::LANConfig*) override { return {}; }
  util::Error GetChassisStatus(const util::Context&, bmc::ChassisStatus*) override { return {}; }
  util::Error GetPowerReading(const util::Context&, bmc::PowerReading*) override { return {}; }
  util::Error GetSensors(const util::Context&, bmc::SensorList*) override { return {}; }
  util::Error GetSELInfo(const util::Context&, bmc::SELInfo*) override { return {}; }
  util::Error GetSELEntries(const util::Context&, std::vector<bmc::SELEntry>*) override {
    return {};
  }
  void Close() override { ++*closed_; }

 private:
  int* closed_;
};

TEST(TargetTest, ClosesItsBackendWhenItGoes) {
  int closed = 0;
  util::FakeClock clock;
  {
    Target t(std::make_unique<CountingBackend>(&closed), Options(), clock);
    t.Start();
    prom::Sink s = Collect(t);
    EXPECT_EQ(SeriesValue(s, "chassis_power_status"), 0);
    EXPECT_EQ(closed, 0);
  }
  EXPECT_EQ(closed, 1);
}

// A BMC that makes up ever new sensors costs a fleet target a bounded
// amount: one refresh reads at most maxSensors, and a vector keeps at most
// as many series however many refreshes bring new names.
TEST(TargetTest, AFleetTargetsMemoryIsBoundedWhateverItsBMCSays) {
  ScriptedRunner runner;
  util::FakeClock clock;
  Options opts;
  opts.pacing = Pacing::kScrape;
  opts.collectors = {"ipmi"};
  opts.maxSensors = 100;
  opts.cacheTTL = std::chrono::seconds(1);
  Target t(std::make_unique<ipmi::IpmitoolBackend>(runner, opts.maxSensors), opts, clock);
  config::ExtraMetrics em;
  em.Sensors = true;
  t.SetExtraMetrics(em);
  for (int round = 0; round < 3; ++round) {
    std::string out;
    for (int i = 0; i < 1000; ++i) {
      char line[96];
      std::snprintf(line, sizeof line, "FAN%d_Speed_F | %02Xh | ok | 29.1 | %d RPM\n",
                    round * 1000 + i, i % 256, 1000 + i);
      out += line;
    }
    runner.Reply("sdr elist full", out);
    clock.Advance(std::chrono::seconds(2));
    prom::Sink s = Collect(t);
    EXPECT_EQ(testutil::FindFamily(s, "fan_speed_rpm")->metric.size(), 100u) << round;
    EXPECT_EQ(testutil::FindFamily(s, "fan_speed_state")->metric.size(), 100u) << round;
    EXPECT_EQ(testutil::FindFamily(s, "ipmi_fan_speed_rpm")->metric.size(), 100u) << round;
  }
}

TEST(TargetTest, TheFactoryMakesTheBackendTheSettingsName) {
  config::BMCConfig bmc;
  std::unique_ptr<bmc::Backend> b;
  EXPECT_FALSE(NewBackend(bmc, {"10.0.0.1", 0}, nullptr, 100, &b));
  EXPECT_NE(dynamic_cast<ipmi::IpmitoolBackend*>(b.get()), nullptr);
  EXPECT_FALSE(CheckBackend(bmc));
  // ipmitool's own privilege level is asked for by nothing.
  bmc.CipherSuite = 3;
  bmc.Privilege = "administrator";
  ASSERT_FALSE(NewBackend(bmc, {"10.0.0.1", 6230}, nullptr, 100, &b));
  const auto& client =
      dynamic_cast<const ipmi::Client&>(dynamic_cast<ipmi::IpmitoolBackend&>(*b).runner());
  EXPECT_EQ(client.Host, "10.0.0.1");
  EXPECT_EQ(client.Port, 6230);
  EXPECT_EQ(client.CipherSuite, 3);
  EXPECT_EQ(client.Privilege, "");
  bmc.Privilege = "operator";
  ASSERT_FALSE(NewBackend(bmc, {"10.0.0.1", 0}, nullptr, 100, &b));
  EXPECT_EQ(dynamic_cast<const ipmi::Client&>(dynamic_cast<ipmi::IpmitoolBackend&>(*b).runner())
                .Privilege,
            "OPERATOR");
  bmc.Backend = "native";
  EXPECT_FALSE(CheckBackend(bmc));
  bmc.BMCKey = std::string(21, 'k');
  EXPECT_EQ(CheckBackend(bmc).Text(), "BMC key longer than 20 bytes");
}

// A fleet target of the native backend against a scripted BMC: one
// session for every scrape, its counters on the page with `status` only,
// closed at the BMC when the target goes and when the process stops.
TEST(TargetTest, NativeTargetsHoldOneSessionAndShowItsCounters) {
  rmcp::testing::FakeBMC fake;
  config::BMCConfig bmc;
  bmc.Backend = "native";
  bmc.User = "admin";
  bmc.Password = "secret";
  bmc.Timeout = std::chrono::seconds(2);
  bmc.Privilege = "operator";
  ipmi::ChildLimiter limiter(1, 1);
  util::FakeClock clock;
  Options opts;
  opts.collectors = {"bmc", "chassis", "dcmi"};
  auto page = [&](Target& t) {
    prom::Sink s = Collect(t);
    std::set<std::string> names;
    for (const auto& f : s) names.insert(f.name);
    return std::make_pair(s, names);
  };
  {
    std::unique_ptr<Target> t;
    ASSERT_FALSE(
        NewFleetTarget(bmc, {"127.0.0.1", fake.port()}, limiter, opts, clock, NewBackend, &t));
    auto [first, names] = page(*t);
    EXPECT_EQ(SeriesValue(first, "ipmi_up", {{"collector", "chassis"}}), 1);
    EXPECT_EQ(SeriesValue(first, "chassis_power_status", {}), 1);
    EXPECT_EQ(names.count("corvane_ipmi_requests_total"), 0u);
    t->SetExtraMetrics({.Status = true});
    auto [second, names2] = page(*t);
    EXPECT_EQ(SeriesValue(second, "corvane_ipmi_sessions_opened_total", {}), 1);
    EXPECT_GT(SeriesValue(second, "corvane_ipmi_requests_total", {}), 10);
    EXPECT_EQ(SeriesValue(second, "corvane_ipmi_timeouts_total", {}), 0);
    EXPECT_EQ(fake.sessionsOpened(), 1);
    EXPECT_EQ(fake.lastRole() & 0x0f, 3);  // operator
  }
  // The target is gone: its session with it.
  for (int i = 0; i < 200 && fake.closes() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fake.closes(), 1);

  std::unique_ptr<Target> t;
  ASSERT_FALSE(
      NewFleetTarget(bmc, {"127.0.0.1", fake.port()}, limiter, opts, clock, NewBackend, &t));
  Collect(*t);
  ASSERT_EQ(fake.activeSessions(), 1);
  CloseSessions();
  EXPECT_EQ(fake.closes(), 2);
  EXPECT_EQ(fake.activeSessions(), 0);
  // A page asked after the stop opens a new session rather than fail.
  EXPECT_EQ(SeriesValue(Collect(*t), "ipmi_up", {{"collector", "bmc"}}), 1);
}

}  // namespace
}  // namespace target
