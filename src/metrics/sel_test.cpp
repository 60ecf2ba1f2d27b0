#include "metrics/sel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <future>
#include <string>
#include <vector>

#include "testing/scripted_runner.h"
#include "testing/testutil.h"
#include "util/clock.h"

namespace metrics {
namespace {

using testutil::LogCatcher;
using testutil::ReadFixture;
using testutil::ScriptedRunner;
using testutil::SeriesCount;
using testutil::SeriesValue;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    if (old) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ParseSELInfoTest, RealOutput) {
  EXPECT_EQ(parseSELInfo(ReadFixture("ipmitool/sel_info.txt")),
            (SELInfo{{"entries", 9},
                     {"free_space", 15856},
                     {"percent_used", 0},
                     {"overflow", 0},
                     {"supported_commands_count", 2}}));
}

TEST(ParseSELInfoTest, Lines) {
  struct Case {
    std::string text;
    SELInfo want;
  };
  const std::vector<Case> cases = {
      {"Entries : 95\nFree Space : 14816 bytes\nOverflow : false\n",
       {{"entries", 95}, {"free_space", 14816}, {"overflow", 0}}},
      {"Overflow : true", {{"overflow", 1}}},
      {"Overflow : True", {{"overflow", 0}}},
      {"Overflow : yes", {{"overflow", 0}}},
      {"Percent Used : 9%", {{"percent_used", 9}}},
      {"Percent Used : 9%%", {}},
      // A heading without a colon must not swallow the next line.
      {"SEL Information\nEntries : 95", {{"entries", 95}}},
      {"# Entries : 95", {}},
      {"Entries:95", {}},
      {"Free Space : unknown", {}},
      {"Free Space :\t\t", {}},
      {"Supported Cmds : 'Delete' 'Partial Add' 'Reserve' 'Get Alloc Info'",
       {{"supported_commands_count", 4}}},
      {"Supported Cmds : ''", {{"supported_commands_count", 1}}},
      {"Last Add Time : 12/17/26 00:05:47 UTC\nLast Del Time : Not Available", {}},
      {"Alloc Unit Size : 18\nMax Record Size : 16",
       {{"alloc_unit_size", 18}, {"max_record_size", 16}}},
      {"Entries : 3\nEntries : 4", {{"entries", 4}}},
      {"Entries : 3 \r", {{"entries", 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSELInfo(c.text), c.want) << c.text;
}

TEST(ParseSELListTest, RealOutput) {
  std::vector<SELEntry> entries = parseSELList(ReadFixture("ipmitool/sel_list.txt"));
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[4], (SELEntry{{"id", "5"},
                                  {"date", "12/17/26"},
                                  {"time", "00:37:43 UTC"},
                                  {"sensor", "Power Supply #0x5a"},
                                  {"event", "Power Supply AC lost ()"},
                                  {"state", "Asserted"},
                                  {"timestamp", "12/17/26 | 00:37:43 UTC"}}));
  EXPECT_EQ(entries[5].at("event"), "Lower Non-critical going low");
  EXPECT_EQ(parseSELList(ReadFixture("ipmitool/sel_list_categories.txt")).size(), 11u);
  EXPECT_TRUE(parseSELList(ReadFixture("ipmitool/sel_list_empty.txt")).empty());
}

TEST(ParseSELListTest, Lines) {
  std::string many = "   9 | 01/01/2024 | 10:00:00 | Fan #1 | Fan fail | Asserted";
  for (int i = 0; i < 300; ++i) many += " | extra" + std::to_string(i);
  struct Case {
    std::string text;
    std::vector<std::string> ids;
    std::string lastState;
  };
  const std::vector<Case> cases = {
      {"SEL has no entries\n", {}, ""},
      {"", {}, ""},
      {"   1 | 01/01/2024 | 10:00:00 | Fan #1 | Fan fail\n", {}, ""},
      {"1|01/01/2024|10:00:00|Fan #1|Fan fail|Asserted", {}, ""},
      // A short line must not borrow the fields of the next one.
      {"   1 | 01/01/2024 | 10:00:00\n   2 | 01/02/2024 | 11:00:00 | Fan #1 | Fan fail | "
       "Asserted\n",
       {"2"},
       "Asserted"},
      {"   7 | 01/01/2024 | 10:00:00 | Fan #1 | Fan fail | Asserted | Reading 0 < Threshold 1",
       {"7"},
       "Asserted"},
      {many, {"9"}, "Asserted"},
      // A pipe inside a field splits it: the sixth field is what follows.
      {"   8 | 01/01/2024 | 10:00:00 | OEM #1 | Event | with pipe | Asserted", {"8"}, "with pipe"},
      {"\n\n  a1 | d | t | s | e | Deasserted\n  a2 | d | t | s | e | Asserted\n",
       {"a1", "a2"},
       "Asserted"},
  };
  for (const Case& c : cases) {
    std::vector<SELEntry> entries = parseSELList(c.text);
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.at("id"));
    EXPECT_EQ(ids, c.ids) << c.text.substr(0, 120);
    if (!entries.empty()) {
      EXPECT_EQ(entries.back().at("state"), c.lastState) << c.text.substr(0, 120);
    }
  }
}

TEST(ClassifyEventTest, FirstWordWins) {
  EXPECT_EQ(classifyEvent("Power Supply AC lost"), "power");
  EXPECT_EQ(classifyEvent("Upper Critical going high"), "other");
  EXPECT_EQ(classifyEvent("fan failure"), "other");
  EXPECT_EQ(classifyEvent("Fan and Power"), "fan");
  EXPECT_EQ(classifyEvent("Power and Fan"), "fan");
  EXPECT_EQ(classifyEvent("Memory Temperature high"), "temperature");
  EXPECT_EQ(classifyEvent("Correctable ECC Memory"), "memory");
  EXPECT_EQ(classifyEvent(""), "other");
}

TEST(ParseTimestampTest, Forms) {
  ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    std::string text;
    double want;
  };
  const std::vector<Case> cases = {
      {"01/01/1970 | 00:01:40", 100},
      {"01/01/1970 | 0:01:40", 100},
      {"01/01/1970 | 00:01:40.5", 100},
      {"01/01/1970 | 00:01:40,25", 100},
      {"01/01/1970 | 00:00:00", 0},
      {"02/29/2024 | 00:00:00", 1709164800},
      {"12/17/2026 | 00:05:47", 1797465947},
      {"12/31/1969 | 23:59:59", -1},
      // Two-digit years and the zone that ipmitool prints after the time.
      {"12/17/26 | 00:05:47 UTC", 1797465947},
      {"12/17/26 | 00:05:47 GMT", 1797465947},
      {"01/01/00 | 00:00:00", 946684800},
      {"12/31/68 | 00:00:00", 3124137600},
      {"12/17/69 | 00:00:00", -1296000},
      {"01/01/70 | 00:01:40 UTC", 100},
      // 12-hour times.
      {"12/06/2024 | 10:06:50 PM", 1733522810},
      {"12/06/2024 | 10:06:50 AM UTC", 1733479610},
      {"12/06/2024 | 12:30:00 PM UTC", 1733488200},
      {"12/07/2024 | 12:30:00 AM UTC", 1733488200 + 43200},
      // This process's own zone, standard and daylight.
      {"12/06/2024 | 10:06:50 PM EST", 1733540810},
      {"07/04/2024 | 12:00:00 AM EDT", 1720065600},
      // Unreadable.
      {"12/06/2024 | 10:06:50 PM CET", 0},
      {"12/06/2024 | 10:06:50 +03", 0},
      {"12/06/2024 | 10:06:50 ", 0},
      {"12/06/2024 | 10:06:50 utc", 0},
      {"12/06/2024 | 13:06:50 PM", 0},
      {"12/06/2024 | 00:06:50 AM", 0},
      {"02/30/2024 | 10:00:00", 0},
      {"02/29/2023 | 10:00:00", 0},
      {"13/01/2024 | 10:00:00", 0},
      {"00/01/2024 | 10:00:00", 0},
      {"1/01/2024 | 10:00:00", 0},
      {"01/1/2024 | 10:00:00", 0},
      {"01/01/202 | 10:00:00", 0},
      {"01/01/20245 | 10:00:00", 0},
      {"01/01/2024 | 24:00:00", 0},
      {"01/01/2024 | 123:00:00", 0},
      {"01/01/2024 | 10:60:00", 0},
      {"01/01/2024 | 10:00:60", 0},
      {"01/01/2024 | 10:0:00", 0},
      {"01/01/2024 | 10:00:00.", 0},
      {"01/01/2024 10:00:00", 0},
      {"01/01/2024|10:00:00", 0},
      {"Pre-Init | 0000000001", 0},
      {"", 0},
      {" | ", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parseTimestamp(c.text), c.want) << c.text;
}

TEST(FormatGoTimeTest, DefaultForm) {
  ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  util::WallTime t(std::chrono::seconds(1733540810));
  EXPECT_EQ(FormatGoTime(t, std::chrono::seconds(60)),
            "2024-12-06 22:06:50 -0500 EST m=+60.000000000");
  EXPECT_EQ(FormatGoTime(t + std::chrono::milliseconds(120), std::chrono::nanoseconds(12345678901)),
            "2024-12-06 22:06:50.12 -0500 EST m=+12.345678901");
  EXPECT_EQ(
      FormatGoTime(util::WallTime(std::chrono::seconds(1720065600)) + std::chrono::nanoseconds(1),
                   std::chrono::milliseconds(5)),
      "2024-07-04 00:00:00.000000001 -0400 EDT m=+0.005000000");
}

class SELBackgroundTest : public ::testing::Test {
 protected:
  SELBackgroundTest() : tz_("UTC0") {
    runner_.Reply(kInfo, ReadFixture("ipmitool/sel_info.txt"));
    runner_.Reply(kList, ReadFixture("ipmitool/sel_list.txt"));
  }

  void Start() { collector_ = NewSELCollector(runner_, std::chrono::seconds(30), clock_); }
  prom::Sink Collect(const util::Context& ctx = util::Context::Background()) {
    return testutil::Collect(*collector_, ctx);
  }
  void Advance(int seconds) {
    clock_.Advance(std::chrono::seconds(seconds));
    clock_.BlockUntilWaiting(1);
  }
  static std::optional<double> ByName(const prom::Sink& s, const std::string& name) {
    return SeriesValue(s, "sel_events_count_by_name", {{"name", name}});
  }
  static std::optional<double> Latest(const prom::Sink& s, const std::string& name) {
    return SeriesValue(s, "sel_events_latest_timestamp", {{"name", name}});
  }

  static constexpr const char* kInfo = "sel info";
  static constexpr const char* kList = "sel list";

  ScopedTZ tz_;
  ScriptedRunner runner_;
  LogCatcher log_;
  util::FakeClock clock_;  // starts at 2025-12-17 00:00:00 UTC
  std::unique_ptr<SELCollector> collector_;
};

TEST_F(SELBackgroundTest, RefreshesOnEverySecondTickAndRightAfterAFailure) {
  Start();
  clock_.BlockUntilWaiting(1);
  prom::Sink s = Collect();
  EXPECT_EQ(SeriesValue(s, "sel_logs_count"), 0);
  EXPECT_EQ(SeriesValue(s, "sel_free_space_bytes"), 0);
  EXPECT_EQ(SeriesCount(s), 2u);

  Advance(29);
  EXPECT_EQ(runner_.Calls(kInfo), 0);
  Advance(1);
  EXPECT_EQ(runner_.Calls(kInfo), 1);
  EXPECT_EQ(runner_.Calls(kList), 1);
  EXPECT_THAT(
      log_.Take(),
      ElementsAre("开始定期采集 SEL 数据", "开始采集 SEL 数据", "SEL 指标更新完成: count=9",
                  "数据采集完成，下次采集时间: 2025-12-17 00:01:00 +0000 UTC m=+60.000000000"));
  s = Collect();
  EXPECT_EQ(SeriesValue(s, "sel_logs_count"), 9);
  EXPECT_EQ(SeriesValue(s, "sel_free_space_bytes"), 15856);
  EXPECT_EQ(SeriesValue(s, "sel_events_count_by_state", {{"state", "overflow"}}), 0);
  EXPECT_EQ(ByName(s, "other"), 7);
  EXPECT_EQ(ByName(s, "power"), 1);
  EXPECT_EQ(ByName(s, "memory"), 1);
  EXPECT_EQ(Latest(s, "other"), 1797467863);  // 12/17/26 00:37:43 UTC
  EXPECT_EQ(Latest(s, "power"), 1797467863);
  EXPECT_EQ(SeriesCount(s), 9u);

  Advance(30);
  EXPECT_EQ(runner_.Calls(kInfo), 1);
  EXPECT_TRUE(log_.Take().empty());
  Advance(30);
  EXPECT_EQ(runner_.Calls(kInfo), 2);
  log_.Take();

  // "sel info" succeeds, "sel list" fails: nothing changes, the count included.
  runner_.Reply(kInfo, "Entries : 7\nOverflow : true\n");
  runner_.Fail(kList, "Error: Unable to establish IPMI v2 / RMCP+ session\n");
  Advance(30);
  EXPECT_EQ(runner_.Calls(kList), 2);
  Advance(30);
  EXPECT_EQ(runner_.Calls(kList), 3);
  std::vector<std::string> lines = log_.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "开始定期采集 SEL 数据");
  EXPECT_THAT(lines[1], StartsWith("采集失败: 获取SEL列表失败: "));
  EXPECT_THAT(lines[1], HasSubstr("exit status 1"));
  EXPECT_THAT(lines[1], HasSubstr("Unable to establish"));
  s = Collect();
  EXPECT_EQ(SeriesValue(s, "sel_logs_count"), 9);
  EXPECT_EQ(SeriesValue(s, "sel_events_count_by_state", {{"state", "overflow"}}), 0);

  // The very next tick tries again.
  runner_.Reply(kList, ReadFixture("ipmitool/sel_list.txt"));
  Advance(30);
  EXPECT_EQ(runner_.Calls(kList), 4);
  s = Collect();
  EXPECT_EQ(SeriesValue(s, "sel_logs_count"), 7);
  EXPECT_EQ(SeriesValue(s, "sel_events_count_by_state", {{"state", "overflow"}}), 1);

  runner_.Fail(kInfo, "no session\n");
  Advance(60);
  EXPECT_EQ(runner_.Calls(kInfo), 5);
  EXPECT_EQ(runner_.Calls(kList), 4);
  lines = log_.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith("采集失败: 获取SEL信息失败: "));
}

TEST_F(SELBackgroundTest, CategoriesSurviveAClearedLog) {
  runner_.Reply(
      kList,
      "   1 | 01/01/1970 | 00:01:40 | Temp #0x01 | Temperature Upper Critical | Asserted\n"
      "   2 | 02/30/2024 | 10:00:00 | Fan #0x02 | Fan lower critical | Asserted\n"
      "   3 | 01/01/1970 | 00:00:00 | PS #0x03 | Power Supply AC lost | Asserted\n"
      "   4 | 03/01/2024 | 10:00:00 | PS #0x03 | Fan and Power | Asserted\n"
      "   5 | 02/01/2024 | 10:00:00 | Fan #0x02 | Fan redundancy lost | Asserted\n"
      "   6 | 12/17/26 | 00:05:47 UTC | Mem #0x04 | Memory ECC | Asserted\n");
  Start();
  Advance(30);
  prom::Sink s = Collect();
  EXPECT_EQ(ByName(s, "temperature"), 1);
  EXPECT_EQ(ByName(s, "fan"), 3);
  EXPECT_EQ(ByName(s, "power"), 1);
  EXPECT_EQ(ByName(s, "memory"), 1);
  EXPECT_EQ(Latest(s, "temperature"), 100);
  EXPECT_EQ(Latest(s, "fan"), 1709287200);  // 03/01/2024 10:00:00 UTC
  EXPECT_EQ(Latest(s, "power"), std::nullopt);
  EXPECT_EQ(Latest(s, "memory"), 1797465947);
  log_.Take();

  // An empty log: ipmitool says so on standard error and exits 0.
  runner_.Reply(kInfo, "Entries          : 0\nFree Space       : 16320 bytes\n");
  // ipmitool writes "SEL has no entries" on standard error, which the
  // runner hands over with the output.
  runner_.Reply(kList, ReadFixture("ipmitool/sel_list_empty.stderr"));
  Advance(60);
  EXPECT_THAT(log_.Take(),
              ElementsAre("开始定期采集 SEL 数据", "开始采集 SEL 数据", "SEL 指标更新完成: count=0",
                          "数据采集完成，下次采集时间: 2025-12-17 00:02:00 +0000 UTC "
                          "m=+120.000000000"));
  s = Collect();
  EXPECT_EQ(SeriesValue(s, "sel_logs_count"), 0);
  EXPECT_EQ(SeriesValue(s, "sel_free_space_bytes"), 16320);
  EXPECT_EQ(ByName(s, "fan"), 3);
  EXPECT_EQ(Latest(s, "memory"), 1797465947);
}

TEST_F(SELBackgroundTest, CollectWaitsForARunningRefresh) {
  runner_.Block(kList);
  Start();
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(runner_.WaitStarted(kList));
  auto pending = std::async(std::launch::async, [&] { return Collect(); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  runner_.Release(kList);
  prom::Sink s = pending.get();
  EXPECT_EQ(SeriesValue(s, "sel_logs_count"), 9);
  EXPECT_EQ(ByName(s, "power"), 1);
}

TEST_F(SELBackgroundTest, AbandonedCollectionStopsWaitingForARefresh) {
  runner_.Block(kList);
  Start();
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(runner_.WaitStarted(kList));
  util::Context gone = util::Context::Background().WithCancel();
  auto pending = std::async(std::launch::async, [&] { return Collect(gone); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gone.Cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(SeriesCount(pending.get()), 0u);
  runner_.Release(kList);
}

TEST_F(SELBackgroundTest, DescribesFiveMetricsInOrder) {
  Start();
  prom::DescSink descs;
  collector_->Describe(descs);
  std::vector<std::string> got;
  for (const auto& d : descs) {
    std::string labels;
    for (const auto& l : d.labels) labels += l;
    got.push_back(d.name + "|" + d.help + "|" + labels);
  }
  EXPECT_THAT(
      got, ElementsAre(
               "sel_logs_count|Current number of log entries in the SEL|",
               "sel_free_space_bytes|Current free space remaining for new SEL entries|",
               "sel_events_count_by_state|Number of log entries by state|state",
               "sel_events_count_by_name|Number of custom log entries by name|name",
               "sel_events_latest_timestamp|Latest timestamp of custom log entries by name|name"));
}

}  // namespace
}  // namespace metrics
