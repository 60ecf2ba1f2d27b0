/*
 * Tests for the event-log collector: the category rule of classifyEvent, the wall-clock text of
 * FormatGoTime, and, through a target paced by a fake clock with scripted ipmitool replies, which
 * ticks refresh, what a failed question leaves on the page, that categories outlive a cleared log,
 * how a collection waits for or abandons a running refresh, and the order of the five
 * descriptions. ScopedTZ pins the time zone so that logged times and parsed entry times read the
 * same on any machine.
 */
#include "metrics/sel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <future>
#include <string>
#include <vector>

#include "ipmi/backend.h"
#include "target/target.h"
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
  // getenv's pointer may be overwritten by the setenv below, so the old text is copied into old_
  // first; an unset TZ stays as no value.
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    if (old) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ; without it, local-time conversion could keep a zone
    // loaded earlier and the formatted times would not follow the test's zone.
    tzset();
  }
  ~ScopedTZ() {
    // Puts back exactly the earlier state: the old text if there was one, otherwise no TZ at all,
    // then reloads it.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The assertions pin a precedence, not a word position: temperature beats memory ("Memory
// Temperature high"), fan beats power in either word order, and matching is case-sensitive, so
// "fan failure" and the empty text both fall to "other".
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

TEST(FormatGoTimeTest, DefaultForm) {
  // A POSIX zone rule: UTC-5 with daylight time from the second Sunday of March to the first
  // Sunday of November, so the December case prints -0500 EST and the July one -0400 EDT.
  ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  util::WallTime t(std::chrono::seconds(1733540810));
  // Whole seconds print no fraction, while the monotonic part always prints nine decimals: 60 s
  // becomes +60.000000000.
  EXPECT_EQ(FormatGoTime(t, std::chrono::seconds(60)),
            "2024-12-06 22:06:50 -0500 EST m=+60.000000000");
  // The wall fraction drops trailing zeros, so 120 ms prints as .12.
  EXPECT_EQ(FormatGoTime(t + std::chrono::milliseconds(120), std::chrono::nanoseconds(12345678901)),
            "2024-12-06 22:06:50.12 -0500 EST m=+12.345678901");
  // One nanosecond past midnight keeps all nine fraction digits; 5 ms since start prints
  // +0.005000000.
  EXPECT_EQ(
      FormatGoTime(util::WallTime(std::chrono::seconds(1720065600)) + std::chrono::nanoseconds(1),
                   std::chrono::milliseconds(5)),
      "2024-07-04 00:00:00.000000001 -0400 EDT m=+0.005000000");
}

class SELBackgroundTest : public ::testing::Test {
 protected:
  // UTC0 makes the logged next-collection time read in UTC; the fixture replies can be replaced
  // per command later in a test.
  SELBackgroundTest() : tz_("UTC0") {
    runner_.Reply(kInfo, ReadFixture("ipmitool/sel_info.txt"));
    runner_.Reply(kList, ReadFixture("ipmitool/sel_list.txt"));
  }

  // The event-log row alone, paced in the background as on the single page.
  void Start() {
    // Only the "sel" collector runs, so the runner sees just the two event-log commands; the
    // 30-second lifetime sets the spacing of the ticks the tests count.
    target::Options opts;
    opts.collectors = {"sel"};
    opts.cacheTTL = std::chrono::seconds(30);
    collector_ = std::make_unique<target::Target>(std::make_unique<ipmi::IpmitoolBackend>(runner_),
                                                  opts, clock_);
    collector_->Start();
  }
  prom::Sink Collect(const util::Context& ctx = util::Context::Background()) {
    prom::Sink sink;
    collector_->Collect(ctx, sink);
    return sink;
  }
  void Advance(int seconds) {
    clock_.Advance(std::chrono::seconds(seconds));
    // The tests take one waiter blocked on the fake clock again as the sign that the tick this
    // advance caused has been handled, before they count calls or read logs.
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
  util::FakeClock clock_;                      // starts at 2025-12-17 00:00:00 UTC
  std::unique_ptr<target::Target> collector_;  // last: stopped before the runner goes
};

TEST_F(SELBackgroundTest, RefreshesOnEverySecondTickAndRightAfterAFailure) {
  Start();
  // Waits for the loop to block before the first collection, so no tick has run yet.
  clock_.BlockUntilWaiting(1);
  prom::Sink s = Collect();
  EXPECT_EQ(SeriesValue(s, "sel_logs_count"), 0);
  EXPECT_EQ(SeriesValue(s, "sel_free_space_bytes"), 0);
  // Before any refresh the two plain gauges read 0 and the three vectors hold no series, hence two
  // series.
  EXPECT_EQ(SeriesCount(s), 2u);

  Advance(29);
  EXPECT_EQ(runner_.Calls(kInfo), 0);
  Advance(1);
  EXPECT_EQ(runner_.Calls(kInfo), 1);
  EXPECT_EQ(runner_.Calls(kList), 1);
  // The logged next time is one lifetime after this refresh (m=+60), yet the tick at t=60 finds
  // the data exactly one lifetime old, not older, and skips; the second refresh lands at t=90.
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
  // The refresh at t=150 (t=120 is too soon after t=90) fails as a whole: the entry count 7 and
  // the overflow from the working "sel info" reply are not applied.
  runner_.Fail(kList, "Error: Unable to establish IPMI v2 / RMCP+ session\n");
  Advance(30);
  EXPECT_EQ(runner_.Calls(kList), 2);
  Advance(30);
  EXPECT_EQ(runner_.Calls(kList), 3);
  std::vector<std::string> lines = log_.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "开始定期采集 SEL 数据");
  // The list failure adds its own prefix behind the general one, followed by the runner's exit
  // status and error text.
  EXPECT_THAT(lines[1], StartsWith("采集失败: 获取SEL列表失败: "));
  EXPECT_THAT(lines[1], HasSubstr("exit status 1"));
  EXPECT_THAT(lines[1], HasSubstr("Unable to establish"));
  s = Collect();
  EXPECT_EQ(SeriesValue(s, "sel_logs_count"), 9);
  EXPECT_EQ(SeriesValue(s, "sel_events_count_by_state", {{"state", "overflow"}}), 0);

  // The very next tick tries again.
  runner_.Reply(kList, ReadFixture("ipmitool/sel_list.txt"));
  // A failed refresh leaves the last-update time at t=90, so the very next tick, t=180, retries,
  // and the info reply's values finally show.
  Advance(30);
  EXPECT_EQ(runner_.Calls(kList), 4);
  s = Collect();
  EXPECT_EQ(SeriesValue(s, "sel_logs_count"), 7);
  EXPECT_EQ(SeriesValue(s, "sel_events_count_by_state", {{"state", "overflow"}}), 1);

  // A failing "sel info" ends the refresh before "sel list" is asked: info calls reach 5 while
  // list calls stay at 4.
  runner_.Fail(kInfo, "no session\n");
  Advance(60);
  EXPECT_EQ(runner_.Calls(kInfo), 5);
  EXPECT_EQ(runner_.Calls(kList), 4);
  lines = log_.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith("采集失败: 获取SEL信息失败: "));
}

TEST_F(SELBackgroundTest, CategoriesSurviveAClearedLog) {
  // Entry 1 lies 100 s after the epoch, entry 3 exactly at it, entry 2 has a date that does not
  // exist, and entry 6 has a two-digit year and a zone word.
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
  // Three fan entries: 2, 5 and "Fan and Power", which the classifier files under fan.
  EXPECT_EQ(ByName(s, "fan"), 3);
  EXPECT_EQ(ByName(s, "power"), 1);
  EXPECT_EQ(ByName(s, "memory"), 1);
  EXPECT_EQ(Latest(s, "temperature"), 100);
  EXPECT_EQ(Latest(s, "fan"), 1709287200);  // 03/01/2024 10:00:00 UTC
  // Power's only entry is stamped at the epoch itself, and no latest series appears for it
  // although its count is 1.
  EXPECT_EQ(Latest(s, "power"), std::nullopt);
  EXPECT_EQ(Latest(s, "memory"), 1797465947);
  log_.Take();

  // An empty log: ipmitool says so on standard error and exits 0.
  runner_.Reply(kInfo, "Entries          : 0\nFree Space       : 16320 bytes\n");
  // ipmitool writes "SEL has no entries" on standard error, which the
  // runner hands over with the output.
  runner_.Reply(kList, ReadFixture("ipmitool/sel_list_empty.stderr"));
  // This tick is t=90, so the logged next time is 90 + 30 = 120 s.
  Advance(60);
  EXPECT_THAT(log_.Take(),
              ElementsAre("开始定期采集 SEL 数据", "开始采集 SEL 数据", "SEL 指标更新完成: count=0",
                          "数据采集完成，下次采集时间: 2025-12-17 00:02:00 +0000 UTC "
                          "m=+120.000000000"));
  s = Collect();
  EXPECT_EQ(SeriesValue(s, "sel_logs_count"), 0);
  EXPECT_EQ(SeriesValue(s, "sel_free_space_bytes"), 16320);
  // A cleared log resets the totals and free space but leaves the per-name counts and latest times
  // as the last non-empty log set them.
  EXPECT_EQ(ByName(s, "fan"), 3);
  EXPECT_EQ(Latest(s, "memory"), 1797465947);
}

TEST_F(SELBackgroundTest, CollectWaitsForARunningRefresh) {
  runner_.Block(kList);
  Start();
  // A plain advance, because the loop will not wait on the clock again until the blocked command
  // is released.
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
  // Cancelling the collection's context ends its wait, and it hands over nothing, not even the two
  // gauges.
  gone.Cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(SeriesCount(pending.get()), 0u);
  // Lets the blocked refresh finish before the target is stopped at teardown.
  runner_.Release(kList);
}

TEST_F(SELBackgroundTest, DescribesFiveMetricsInOrder) {
  Start();
  prom::DescSink descs;
  collector_->Describe(descs);
  std::vector<std::string> got;
  for (const auto& d : descs) {
    std::string labels;
    // Labels are joined with no separator, which is enough here because each of these metrics has
    // at most one label.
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
