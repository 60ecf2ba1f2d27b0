/*
 * Tests the composite against a ScriptedRunner that answers ipmitool commands from fixture files,
 * with a FakeClock driving the background tasks. New() builds collectors with a 30 s CacheTTL and
 * keeps them alive in collectors_. Advance() steps the clock and waits for those tasks to settle
 * again. One test checks that the extras only add families and leave the designed page
 * byte-for-byte unchanged. The other shows how ipmi_up tells an unreachable BMC apart from a
 * powered-off server, and what a cancelled scrape does.
 */
#include "metrics/bmc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "exporter/registry.h"
#include "prom/encode.h"
#include "prom/registry.h"
#include "testing/scripted_runner.h"
#include "testing/testutil.h"

namespace metrics {
namespace {

using testutil::ReadFixture;
using testutil::ScriptedRunner;
using testutil::SeriesValue;

// Each command the collectors issue, paired with the fixture that answers it. ReplyAll scripts all
// of them.
const std::pair<const char*, const char*> kCommands[] = {
    {"mc info", "mc_info.txt"},
    {"lan print", "lan_print.txt"},
    {"chassis status", "chassis_status.txt"},
    {"dcmi power reading", "dcmi_power_reading.txt"},
    {"sel info", "sel_info.txt"},
    {"sel list", "sel_list.txt"},
    {"sdr elist full", "sdr_elist_full.txt"},
};

// Calls Collect directly into a fresh sink, without either registry, so series can be read by
// name.
prom::Sink Collect(BMCCollector& c, const util::Context& ctx = util::Context::Background()) {
  prom::Sink sink;
  c.Collect(ctx, sink);
  return sink;
}

// Families the extras add; everything else is the designed page.
bool Extra(const std::string& name) {
  // A prefix test on both sides. ipmi_up counts as extra; ipmi_errors_total does not;
  // corvane_build_info is extra; chassis_power_status is not.
  return name.rfind("ipmi_", 0) == 0 ? name != "ipmi_errors_total" : name.rfind("corvane_", 0) == 0;
}

class BMCCollectorTest : public ::testing::Test {
 protected:
  void ReplyAll() {
    for (const auto& [command, fixture] : kCommands)
      runner_.Reply(command, ReadFixture(std::string("ipmitool/") + fixture));
  }
  std::shared_ptr<BMCCollector> New() {
    config::Config cfg;
    cfg.BMC = std::make_shared<config::BMCConfig>();
    // 30 s matches the step Advance(30) takes, so one step is enough to reach a refresh.
    cfg.BMC->CacheTTL = std::chrono::seconds(30);
    auto c = NewBMCCollector(runner_, cfg, clock_);
    collectors_.push_back(c);
    return c;
  }
  // Moves the clock and waits until every background task has handled it.
  void Advance(int seconds) {
    clock_.Advance(std::chrono::seconds(seconds));
    // The wait counts two waiters per collector built so far. After two New() calls, it waits for
    // 4.
    clock_.BlockUntilWaiting(2 * static_cast<int>(collectors_.size()));
  }
  // The page as a scrape sends it: gathered, checked, sorted.
  static std::vector<prom::MetricFamily> Page(
      std::shared_ptr<BMCCollector> c, const util::Context& ctx = util::Context::Background()) {
    // The composite goes through an exporter::Registry and then a prom::Registry, as in a real
    // scrape. A non-empty error from Register or Gather fails the test.
    auto reg = std::make_shared<exporter::Registry>();
    reg->Register(c);
    prom::Registry promReg;
    EXPECT_FALSE(promReg.Register(reg));
    std::vector<prom::MetricFamily> fams;
    EXPECT_FALSE(promReg.Gather(ctx, &fams));
    return fams;
  }
  static std::string Designed(std::vector<prom::MetricFamily> fams) {
    // Drops the extra families and encodes the rest as text, so two pages can be compared as
    // strings.
    std::erase_if(fams, [](const prom::MetricFamily& f) { return Extra(f.name); });
    return prom::EncodeText(fams);
  }

  ScriptedRunner runner_;
  testutil::LogCatcher log_;
  util::FakeClock clock_;
  std::vector<std::shared_ptr<BMCCollector>> collectors_;  // last: stopped before the runner goes
};

TEST_F(BMCCollectorTest, ExtrasLeaveTheDesignedFamiliesAsTheyAre) {
  // Both collectors share one runner and one clock. Only the second is given Sensors and Status.
  ReplyAll();
  auto plain = New();
  auto extra = New();
  exporter::ExtraMetrics em;
  em.Sensors = em.Status = true;
  extra->SetExtraMetrics(em);
  // One 30 s step lets the cache-based collectors run once before the pages are gathered.
  Advance(30);

  std::vector<prom::MetricFamily> off = Page(plain), on = Page(extra);
  for (const auto& f : off) EXPECT_FALSE(Extra(f.name)) << f.name;
  std::set<std::string> added;
  for (const auto& f : on)
    if (Extra(f.name)) added.insert(f.name);
  // The exact set of families the extras add; any family missing or unexpected fails.
  EXPECT_EQ(added, (std::set<std::string>{
                       "corvane_build_info", "corvane_collector_duration_seconds",
                       "corvane_collector_last_success_timestamp_seconds", "ipmi_current_amperes",
                       "ipmi_current_state", "ipmi_fan_speed_rpm", "ipmi_fan_speed_state",
                       "ipmi_power_state", "ipmi_power_watts", "ipmi_sensor_state",
                       "ipmi_temperature_celsius", "ipmi_temperature_state", "ipmi_up",
                       "ipmi_voltage_state", "ipmi_voltage_volts"}));
  // The families both pages share must encode identically.
  EXPECT_EQ(Designed(on), Designed(off));
  // The plain page must not mention corvane anywhere, help text included.
  EXPECT_EQ(prom::EncodeText(off).find("corvane"), std::string::npos);
}

TEST_F(BMCCollectorTest, StatusTellsAnUnreachableBMCFromAServerThatIsOff) {
  // No replies are scripted, so every command fails.
  auto c = New();
  exporter::ExtraMetrics em;
  em.Status = true;
  c->SetExtraMetrics(em);
  // Waits for this one collector's two background waiters before the first scrape.
  clock_.BlockUntilWaiting(2);

  // Nothing answers: the designed page reads "off", ipmi_up says why.
  prom::Sink s = Collect(*c);
  // On this reading alone, an unreachable BMC looks like a powered-off server.
  EXPECT_EQ(SeriesValue(s, "chassis_power_status"), 0);
  for (const char* name : {"bmc", "chassis", "dcmi"}) {
    EXPECT_EQ(SeriesValue(s, "ipmi_up", {{"collector", name}}), 0) << name;
    EXPECT_EQ(
        SeriesValue(s, "corvane_collector_last_success_timestamp_seconds", {{"collector", name}}),
        0)
        << name;
  }
  // SeriesValue yields no value here: the sel and ipmi statuses have no series until their first
  // refresh.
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
  // Wall-clock time in seconds, for comparing against the timestamp series.
  const double now = std::chrono::duration<double>(clock_.WallNow().time_since_epoch()).count();
  for (const char* name : {"bmc", "chassis", "dcmi", "sel", "ipmi"}) {
    EXPECT_EQ(SeriesValue(s, "ipmi_up", {{"collector", name}}), 1) << name;
    // The earliest success after ReplyAll comes at the first of the two 30 s steps, 60 s before
    // now, so now - 61 bounds every collector.
    EXPECT_GT(
        SeriesValue(s, "corvane_collector_last_success_timestamp_seconds", {{"collector", name}}),
        now - 61)
        << name;
    EXPECT_GE(SeriesValue(s, "corvane_collector_duration_seconds", {{"collector", name}}), 0);
  }
  EXPECT_EQ(SeriesValue(s, "chassis_power_status"), 1);
  // Build info has exactly one series.
  EXPECT_EQ(testutil::FindFamily(s, "corvane_build_info")->metric.size(), 1u);

  // A scrape whose client leaves says nothing of the BMC.
  runner_.Block("chassis status");
  util::Context gone = util::Context::Background().WithCancel();
  auto pending = std::async(std::launch::async, [&] { return Collect(*c, gone); });
  ASSERT_TRUE(runner_.WaitStarted("chassis status", 2));
  gone.Cancel();
  // Waits until the cancelled scrape has returned before the command is released.
  pending.get();
  runner_.Release("chassis status");
  s = Collect(*c);
  EXPECT_EQ(SeriesValue(s, "ipmi_up", {{"collector", "chassis"}}), 1);
}

}  // namespace
}  // namespace metrics
