/*
 * Tests the chassis path from raw ipmitool text to gauges. A local overload feeds text through
 * ipmi::ParseChassisStatus and then the record-based parseChassisStatus. A table covers key
 * matching, value matching, line endings, repeated keys, bad bytes and very long input. Further
 * tests check the seven descriptors and show the collector keeping its values across a failed run.
 */
#include "metrics/chassis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipmi/parse.h"
#include "testing/collector_env.h"
#include "testing/testutil.h"

namespace metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::FamilyNames;
using testutil::LogCatcher;
using testutil::ReadFixture;
using testutil::ScriptedRunner;
using testutil::SeriesValue;
using namespace std::string_literals;

// Order: power, overload, cooling, drive, intrusion, main power, power control.
struct ParseCase {
  const char* name;
  std::string text;
  ChassisState want;
};

// What "chassis status" reads into, through the record.
ChassisState parseChassisStatus(std::string_view text) {
  // Qualified so it reaches the record overload in metrics. An unqualified call would find only
  // this string_view overload in the unnamed namespace.
  return metrics::parseChassisStatus(ipmi::ParseChassisStatus(text));
}

TEST(ParseChassisStatus, Table) {
  // One mebibyte of 'a', used both as a line with no known key and as an overlong value.
  std::string huge(1 << 20, 'a');
  // Key case counts, value case does not: "System Power : ON" gives 1, "system power : on" gives
  // 0. With a repeated key the last line wins: Drive Fault true then false gives 0. Only the first
  // word is compared, so "true-ish" and "true story" both count as true, while "-on" and "(true)"
  // count as nothing.
  const ParseCase cases[] = {
      {"captured", ReadFixture("ipmitool/chassis_status.txt"), {1, 0, 1, 0, 0, 0, 0}},
      {"every fault", ReadFixture("ipmitool/chassis_status_faults.txt"), {0, 1, 1, 1, 1, 1, 1}},
      {"mixed flags",
       "System Power : on\nPower Overload : false\nChassis Intrusion : active\n"
       "Cooling/Fan Fault : true\n",
       {1, 0, 1, 0, 1, 0, 0}},
      {"all faults",
       "Power Overload : true\nDrive Fault : TRUE\nMain Power Fault : true\n"
       "Power Control Fault : True\n",
       {0, 1, 0, 1, 0, 1, 1}},
      {"value case ignored", "System Power : ON", {1, 0, 0, 0, 0, 0, 0}},
      {"key case counts", "system power : on", {0, 0, 0, 0, 0, 0, 0}},
      {"other words are 0",
       "Chassis Intrusion : inactive\nDrive Fault : yes\nSystem Power : off",
       {0, 0, 0, 0, 0, 0, 0}},
      {"empty value does not take the next line",
       "Last Power Event     : \nChassis Intrusion    : active\n",
       {0, 0, 0, 0, 1, 0, 0}},
      {"unknown key", "Power Restore Policy : always-off\n", {0, 0, 0, 0, 0, 0, 0}},
      {"first word of the value",
       "Main Power Fault : true-ish\nDrive Fault : true story",
       {0, 0, 0, 1, 0, 1, 0}},
      {"value must start with a word",
       "System Power : -on\nDrive Fault :  (true)",
       {0, 0, 0, 0, 0, 0, 0}},
      {"later line wins",
       "Drive Fault : true\nDrive Fault : false\nSystem Power : off\n"
       "System Power : on",
       {1, 0, 0, 0, 0, 0, 0}},
      {"crlf", "System Power : on\r\nCooling/Fan Fault : true\r\n", {1, 0, 1, 0, 0, 0, 0}},
      {"garbage before a good line",
       "\xff\xfe\0\x01 System Power : on\nSystem Power : on"s,
       {1, 0, 0, 0, 0, 0, 0}},
      {"invalid utf-8 in key and value",
       "Drive\xff Fault : true\nSystem Power : o\xffn",
       {0, 0, 0, 0, 0, 0, 0}},
      {"empty", "", {0, 0, 0, 0, 0, 0, 0}},
      {"one huge line", huge + " : true", {0, 0, 0, 0, 0, 0, 0}},
      {"huge value", "Drive Fault : " + huge + "\nSystem Power : on", {1, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseChassisStatus(c.text), c.want) << c.name;
  }
}

// "onn" gives 0, so the whole word must match, not just a prefix. An empty value gives 0.
TEST(ParseBoolState, LowerCasesTheValueOnly) {
  auto power = [](const std::string& value) {
    return parseChassisStatus("System Power : " + value + "\n")[0];
  };
  EXPECT_EQ(power("on"), 1);
  EXPECT_EQ(power("On"), 1);
  EXPECT_EQ(power("onn"), 0);
  EXPECT_EQ(parseChassisStatus("Drive Fault : \n")[3], 0);
}

TEST(ChassisCollector, DescribesSevenGaugesInOrder) {
  testutil::CollectorEnv env;
  ChassisCollector c(env.Env());
  prom::DescSink descs;
  c.Describe(descs);
  std::vector<std::pair<std::string, std::string>> got;
  // Every descriptor must be an unlabelled gauge, and the names and help must come out in field
  // order.
  for (const auto& d : descs) {
    EXPECT_EQ(d.type, prom::MetricType::Gauge) << d.name;
    EXPECT_TRUE(d.labels.empty()) << d.name;
    got.emplace_back(d.name, d.help);
  }
  EXPECT_THAT(
      got,
      ElementsAre(
          std::pair<std::string, std::string>{"chassis_power_status",
                                              "Current power status (1=On, 0=Off)"},
          std::pair<std::string, std::string>{"chassis_power_overload",
                                              "Power overload status (1=Overload, 0=Normal)"},
          std::pair<std::string, std::string>{"chassis_cooling_fault",
                                              "Cooling system fault status (1=Fault, 0=Normal)"},
          std::pair<std::string, std::string>{"chassis_drive_fault",
                                              "Drive bay fault status (1=Fault, 0=Normal)"},
          std::pair<std::string, std::string>{"chassis_intrusion_status",
                                              "Chassis intrusion detection (1=Breached, 0=Normal)"},
          std::pair<std::string, std::string>{"chassis_main_power_fault",
                                              "Main power fault status (1=Fault, 0=Normal)"},
          std::pair<std::string, std::string>{"chassis_power_ctrl_fault",
                                              "Power control fault status (1=Fault, 0=Normal)"}));
}

const std::vector<std::string> kChassisNames = {
    "chassis_power_status",    "chassis_power_overload",   "chassis_cooling_fault",
    "chassis_drive_fault",     "chassis_intrusion_status", "chassis_main_power_fault",
    "chassis_power_ctrl_fault"};

std::vector<double> Values(const prom::Sink& sink) {
  std::vector<double> v;
  // A missing series becomes -1, so absence cannot pass for a 0.
  for (const auto& name : kChassisNames) v.push_back(SeriesValue(sink, name).value_or(-1));
  return v;
}

TEST(ChassisCollector, CollectKeepsValuesAcrossAFailure) {
  testutil::CollectorEnv env;
  ScriptedRunner& runner = env.runner;
  LogCatcher log;
  auto c = NewChassisCollector(env.Env());
  auto Collect = [](Collector& c) { return testutil::RunAndCollect(c); };

  // Before any success, a failure still yields all seven families at 0 and exactly one log line.
  prom::Sink before = Collect(*c);  // no reply yet: fails before any success
  EXPECT_EQ(FamilyNames(before), kChassisNames);
  EXPECT_THAT(Values(before), ElementsAre(0, 0, 0, 0, 0, 0, 0));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], HasSubstr("机箱状态采集失败: command failed after 0 retries"));
  EXPECT_THAT(log.Lines()[0], HasSubstr("Unable to establish IPMI v2"));

  runner.Reply("chassis status",
               "System Power : on\nDrive Fault : true\nChassis Intrusion : active\n");
  EXPECT_THAT(Values(Collect(*c)), ElementsAre(1, 0, 0, 1, 1, 0, 0));
  // A successful run adds no log line.
  EXPECT_EQ(log.Lines().size(), 1u);

  runner.Fail("chassis status");
  prom::Sink failed = Collect(*c);
  EXPECT_EQ(FamilyNames(failed), kChassisNames);
  // A failure leaves the previous values and adds one log line.
  EXPECT_THAT(Values(failed), ElementsAre(1, 0, 0, 1, 1, 0, 0));
  EXPECT_EQ(log.Lines().size(), 2u);

  // A key that disappears from a good reading falls back to 0.
  runner.Reply("chassis status", "System Power : on\n");
  // Each good reading rewrites all seven gauges, so drive and intrusion drop back to 0.
  EXPECT_THAT(Values(Collect(*c)), ElementsAre(1, 0, 0, 0, 0, 0, 0));
}

}  // namespace
}  // namespace metrics
