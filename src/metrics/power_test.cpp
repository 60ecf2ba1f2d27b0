/*
 * Tests the power collector's handling of a DCMI power reading. It checks how the reading fills
 * the current, average, maximum and input-voltage gauges, how the voltage limits set the voltage
 * health series, and how power-supply and overall-health lines become health states. It also
 * checks the order and types of the described families, and what a collection reports after
 * success, BMC failure or failures outside the BMC. Most tests build a fresh environment and
 * collector, so values carried between calls are exercised only inside one test.
 */
#include "metrics/power.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "ipmi/parse.h"
#include "testing/collector_env.h"
#include "testing/testutil.h"

namespace metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::FamilyNames;
using testutil::FindFamily;
using testutil::LogCatcher;
using testutil::ReadFixture;
using testutil::ScriptedRunner;
using testutil::SeriesValue;
using namespace std::string_literals;

// What "dcmi power reading" reads into, through the record.
bmc::PowerReading Reading(std::string_view text) { return ipmi::ParseDCMIPowerReading(text); }

// Collects only the health gauge, so the sink's first family is that one. Each series is keyed by
// its first label value, the component, with the gauge value as its state. No health series set
// gives an empty map.
std::map<std::string, double> Health(PowerCollector& c) {
  prom::Sink sink;
  c.metrics().healthStatus.Collect(sink);
  std::map<std::string, double> out;
  for (const auto& m : sink.at(0).metric) out[m.label.at(0).value] = m.gauge.value;
  return out;
}

// Expected gauges after one parse; 0 stands for a value the text never set, since a fresh
// collector reports 0.
struct BasicCase {
  const char* name;
  std::string text;
  double watts, avg, max, volts;
  std::map<std::string, double> health;
};

TEST(ParseBasicMetrics, Table) {
  // One MiB of 'x' with no newline, placed before the average-power label on the same line, to
  // check that a very long line still yields its value (12).
  std::string huge(1 << 20, 'x');
  // A lowercase keyword sets nothing. Malformed numbers such as "1.2.3" and "." are skipped while
  // "7 W" is read. 198.5 V gives voltage state 1, 230.5 V gives 0 and 250 V gives 2.
  const BasicCase cases[] = {
      {"captured", ReadFixture("ipmitool/dcmi_power_reading.txt"), 276, 268, 402, 0, {}},
      {"with input voltage",
       ReadFixture("ipmitool/dcmi_power_reading_voltage.txt"),
       312,
       301,
       455,
       198.5,
       {{"voltage", 1}}},
      {"minimum changes nothing",
       "Instantaneous power reading: 220 Watts\nMinimum during sampling period: 5 Watts\n",
       220,
       0,
       0,
       0,
       {}},
      {"label reaches back over a line without a number",
       "    Power reading state is:   activated\n    Instantaneous power reading:  300 Watts\n",
       300,
       0,
       0,
       0,
       {}},
      {"input voltage within limits",
       "    Input Voltage:   230.5 Volts\n",
       0,
       0,
       0,
       230.5,
       {{"voltage", 0}}},
      {"input voltage too high", "Input Voltage: 250 V", 0, 0, 0, 250, {{"voltage", 2}}},
      {"keywords are case-sensitive",
       "instantaneous power: 5 Watts\nAVERAGE power: 6 Watts",
       0,
       0,
       0,
       0,
       {}},
      {"unreadable numbers are skipped",
       "Instantaneous power reading: 1.2.3 Watts\nAverage power: . Watts\nMaximum power: 7 W",
       0,
       0,
       7,
       0,
       {}},
      {"invalid utf-8 and binary",
       "\xff\xfe\0Instantaneous\xff power: 5 W\x01\nMaximum: 9\xffW"s,
       0,
       0,
       0,
       0,
       {}},
      {"one huge line", huge + "Average power: 12 Watts", 0, 12, 0, 0, {}},
      {"empty", "", 0, 0, 0, 0, {}},
  };
  // Fresh environment and collector per case, so no value from an earlier case survives; the
  // catcher takes any voltage warning logged by the parse.
  for (const auto& c : cases) {
    testutil::CollectorEnv env;
    PowerCollector pc(env.Env());
    LogCatcher log;
    pc.parseBasicMetrics(Reading(c.text));
    EXPECT_EQ(pc.metrics().currentPower.Value(), c.watts) << c.name;
    EXPECT_EQ(pc.metrics().avgPower.Value(), c.avg) << c.name;
    EXPECT_EQ(pc.metrics().maxPower.Value(), c.max) << c.name;
    EXPECT_EQ(pc.metrics().inputVoltage.Value(), c.volts) << c.name;
    EXPECT_EQ(Health(pc), c.health) << c.name;
  }
}

// The second reading lacks current power and voltage, so the first reading's 100 W and 220 V stay
// while the average becomes 90.
TEST(ParseBasicMetrics, KeepsValuesThatAReadingLacks) {
  testutil::CollectorEnv env;
  PowerCollector pc(env.Env());
  LogCatcher log;
  pc.parseBasicMetrics(
      Reading("Instantaneous power reading: 100 Watts\nInput Voltage: 220 Volts\n"));
  pc.parseBasicMetrics(Reading("Average power reading: 90 Watts\n"));
  EXPECT_EQ(pc.metrics().currentPower.Value(), 100);
  EXPECT_EQ(pc.metrics().avgPower.Value(), 90);
  EXPECT_EQ(pc.metrics().inputVoltage.Value(), 220);
}

// Both limits are inclusive: 200 and 240 give state 0 and no log line, 199.9 gives warning 1 and
// 240.5 gives critical 2. A reading of 0 counts as low, not as missing. Messages print one decimal
// with no space before the threshold.
TEST(CheckVoltageSafety, LimitsBelongToTheAcceptedRange) {
  struct {
    double volts;
    double state;
    const char* message;  // nullptr: no log line
  } cases[] = {
      {199.9, 1, "Low voltage warning: 199.9V < minimum threshold200.0V"},
      {200, 0, nullptr},
      {240, 0, nullptr},
      {240.5, 2, "High voltage critical: 240.5V > maximum threshold240.0V"},
      {0, 1, "Low voltage warning: 0.0V < minimum threshold200.0V"},
  };
  for (const auto& c : cases) {
    testutil::CollectorEnv env;
    PowerCollector pc(env.Env());
    LogCatcher log;
    pc.checkVoltageSafety(c.volts);
    EXPECT_EQ(Health(pc), (std::map<std::string, double>{{"voltage", c.state}})) << c.volts;
    auto lines = log.Lines();
    if (c.message) {
      ASSERT_EQ(lines.size(), 1u) << c.volts;
      EXPECT_EQ(lines[0], c.message);
    } else {
      EXPECT_TRUE(lines.empty()) << c.volts;
    }
  }
}

// The "Power Supply" status needs whitespace, newlines included, around the pipe; "Power
// Supply|ok" sets nothing. The key is "module_" plus the status's first word, so "Non-Critical"
// gives "module_Non". A second "Overall Health" line does not replace the first (OK stays 0).
// "Overall Health:" without a space before the colon sets nothing.
TEST(ParseHealthStatus, Table) {
  const std::pair<std::string, std::map<std::string, double>> cases[] = {
      {"Power Supply   |   Present", {{"module_Present", 0}}},
      {"Power Supply | Failed", {{"module_Failed", 2}}},
      {"PS1 Status | Power Supply | Non-Critical", {{"module_Non", 2}}},
      {"Power Supply | ok\nPower Supply | WARNING\nPower Supply | Critical\n"
       "Power Supply | failure\nPower Supply | Absent\n",
       {{"module_ok", 0},
        {"module_WARNING", 1},
        {"module_Critical", 2},
        {"module_failure", 2},
        {"module_Absent", 2}}},
      {"Power Supply\n|\nabsent", {{"module_absent", 2}}},
      {"Power Supply|ok", {}},
      {"Overall Health  :  Warning", {{"global", 1}}},
      {"Overall Health : OK\nOverall Health : critical", {{"global", 0}}},
      {"Overall Health: OK", {}},
      {ReadFixture("ipmitool/dcmi_power_reading.txt"), {}},
      {ReadFixture("ipmitool/dcmi_power_reading_voltage.txt"),
       {{"module_Present", 0}, {"module_Failed", 2}, {"global", 1}}},
      {"Power Supply | \xff\xfe garbage\0"s, {}},
  };
  for (const auto& [text, want] : cases) {
    testutil::CollectorEnv env;
    PowerCollector pc(env.Env());
    pc.parseHealthStatus(Reading(text));
    EXPECT_EQ(Health(pc), want) << text;
  }
}

// Order in which Describe lists the families and a collection returns them.
const std::vector<std::string> kPowerNames = {
    "power_watts",         "power_avg_watts",     "power_max_watts",         "energy_kwh_total",
    "power_health_status", "power_input_voltage", "power_watts_distribution"};

// No test here adds a sample to the distribution histogram, even after good readings. It must
// still be present with its five finite bounds plus +Inf, all counts zero.
void ExpectEmptyHistogram(const prom::Sink& sink) {
  const prom::MetricFamily* f = FindFamily(sink, "power_watts_distribution");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->metric.size(), 1u);
  const auto& h = f->metric[0].histogram;
  EXPECT_EQ(h.sample_count, 0u);
  EXPECT_EQ(h.sample_sum, 0);
  std::vector<double> bounds;
  for (const auto& b : h.bucket) {
    bounds.push_back(b.upper_bound);
    EXPECT_EQ(b.cumulative_count, 0u);
  }
  EXPECT_THAT(bounds, ElementsAre(100, 200, 300, 400, 500, INFINITY));
}

// Index 3 is the energy counter, 4 the health gauge labelled by component and 6 the histogram,
// matching kPowerNames positions.
TEST(PowerCollector, DescribesInTableOrder) {
  testutil::CollectorEnv env;
  PowerCollector pc(env.Env());
  prom::DescSink descs;
  pc.Describe(descs);
  std::vector<std::string> names;
  for (const auto& d : descs) names.push_back(d.name);
  EXPECT_EQ(names, kPowerNames);
  EXPECT_EQ(descs[3].type, prom::MetricType::Counter);
  EXPECT_EQ(descs[4].help, "Power health status (0=OK, 1=Warning, 2=Critical)");
  EXPECT_THAT(descs[4].labels, ElementsAre("component"));
  EXPECT_EQ(descs[6].type, prom::MetricType::Histogram);
  EXPECT_EQ(descs[6].help, "Histogram of power consumption distribution");
}

// Walks one collector through failure, success, failure and a partial reading to show which values
// and health series survive each step.
TEST(PowerCollector, FailureMarksTheCollectorSeriesAndKeepsValues) {
  testutil::CollectorEnv env;
  ScriptedRunner& runner = env.runner;
  LogCatcher log;
  auto pc = NewPowerCollector(env.Env());
  auto Collect = [](Collector& c) { return testutil::RunAndCollect(c); };

  prom::Sink first = Collect(*pc);
  // With no reply scripted the command fails. All families are still returned, gauges read 0, and
  // only the collector health series exists, at 2.
  EXPECT_EQ(FamilyNames(first), kPowerNames);
  for (const char* g : {"power_watts", "power_avg_watts", "power_max_watts", "energy_kwh_total",
                        "power_input_voltage"})
    EXPECT_EQ(SeriesValue(first, g), 0) << g;
  EXPECT_EQ(FindFamily(first, "power_health_status")->metric.size(), 1u);
  EXPECT_EQ(SeriesValue(first, "power_health_status", {{"component", "collector"}}), 2);
  ExpectEmptyHistogram(first);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(
      lines[0],
      HasSubstr("采集失败: failed to collect power metrics: command failed after 0 retries"));

  // The fixture plus a 199.9 V line: the collector series returns to 0, and the voltage series
  // appears at 1 with a second log line for the low voltage.
  runner.Reply("dcmi power reading",
               ReadFixture("ipmitool/dcmi_power_reading.txt") + "    Input Voltage: 199.9 Volts\n");
  prom::Sink good = Collect(*pc);
  EXPECT_EQ(SeriesValue(good, "power_watts"), 276);
  EXPECT_EQ(SeriesValue(good, "power_avg_watts"), 268);
  EXPECT_EQ(SeriesValue(good, "power_max_watts"), 402);
  EXPECT_EQ(SeriesValue(good, "power_input_voltage"), 199.9);
  // Energy stays 0 after a single good reading.
  EXPECT_EQ(SeriesValue(good, "energy_kwh_total"), 0);
  EXPECT_EQ(SeriesValue(good, "power_health_status", {{"component", "collector"}}), 0);
  EXPECT_EQ(SeriesValue(good, "power_health_status", {{"component", "voltage"}}), 1);
  ExpectEmptyHistogram(good);
  lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Low voltage warning: 199.9V < minimum threshold200.0V");

  // A failure keeps the last readings and the voltage series; only the collector series goes back
  // to 2, with one more log line.
  runner.Fail("dcmi power reading");
  prom::Sink failed = Collect(*pc);
  EXPECT_EQ(FamilyNames(failed), kPowerNames);
  EXPECT_EQ(SeriesValue(failed, "power_watts"), 276);
  EXPECT_EQ(SeriesValue(failed, "power_input_voltage"), 199.9);
  EXPECT_EQ(SeriesValue(failed, "power_health_status", {{"component", "collector"}}), 2);
  EXPECT_EQ(SeriesValue(failed, "power_health_status", {{"component", "voltage"}}), 1);
  EXPECT_EQ(log.Lines().size(), 3u);

  // A reading without the voltage line keeps the voltage and its series.
  runner.Reply("dcmi power reading", "Instantaneous power reading: 220 Watts\n");
  prom::Sink back = Collect(*pc);
  EXPECT_EQ(SeriesValue(back, "power_watts"), 220);
  EXPECT_EQ(SeriesValue(back, "power_input_voltage"), 199.9);
  EXPECT_EQ(SeriesValue(back, "power_health_status", {{"component", "collector"}}), 0);
  EXPECT_EQ(SeriesValue(back, "power_health_status", {{"component", "voltage"}}), 1);
  ExpectEmptyHistogram(back);
}

// A reading that nobody waits for any more, or that the exporter could not
// start for want of descriptors, says nothing about the BMC's power health.
TEST(PowerCollector, FailuresThatAreNotTheBMCsLeaveTheHealthAlone) {
  // Resource exhaustion logs that the exporter, not the BMC, failed. A cancel logs nothing. In
  // both cases no health series is emitted at all, not even for the collector.
  testutil::CollectorEnv env;
  ScriptedRunner& runner = env.runner;
  LogCatcher log;
  auto pc = NewPowerCollector(env.Env());
  auto Collect = [](Collector& c) { return testutil::RunAndCollect(c); };
  runner.FailWith("dcmi power reading",
                  util::Error::New(util::Code::kResourceExhausted, "pipe: too many open files"));
  prom::Sink s = Collect(*pc);
  EXPECT_TRUE(FindFamily(s, "power_health_status")->metric.empty());
  EXPECT_THAT(log.Take(), ElementsAre("exporter out of resources, not a BMC failure: failed to "
                                      "collect power metrics: pipe: too many open files"));

  runner.FailWith("dcmi power reading", util::Error::New(util::Code::kCanceled, "signal: killed"));
  s = Collect(*pc);
  EXPECT_TRUE(FindFamily(s, "power_health_status")->metric.empty());
  // The earlier Take already returned the first line, so this empty result shows the canceled run
  // logged nothing.
  EXPECT_TRUE(log.Take().empty());
}

}  // namespace
}  // namespace metrics
