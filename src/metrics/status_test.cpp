/*
 * Checks how CollectorStatus turns each scrape's result into a collector's state, and how
 * CollectStatus and CollectBuildInfo write states and build facts into a prom::Sink. Record takes
 * an error, a duration and a wall time. Get returns a CollectorState whose up flag, cause, last
 * success, duration and per-cause failure counts the families later read. CollectStatus emits
 * series only for collectors whose state says they were attempted.
 */
#include "metrics/status.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/testutil.h"

namespace metrics {
namespace {

using std::chrono::milliseconds;
using testutil::SeriesValue;

// Whole seconds, so a timestamp such as 1700000000 comes back out of the last-success family
// unchanged.
util::WallTime At(int64_t seconds) { return util::WallTime(std::chrono::seconds(seconds)); }

// The error's code picks the cause: no error is a success and kCanceled is ignored.
// kResourceExhausted is the exporter's, kDeadlineExceeded a timeout, kUnavailable a missing slot,
// and an error without a code the BMC's.
TEST(CollectorStatusTest, EveryAttemptCountsWithItsCause) {
  const util::Error bmc = util::Error::New("command failed after 0 retries: exit status 1");
  const util::Error canceled = util::Error::New(util::Code::kCanceled, "context canceled");
  const util::Error exhausted =
      util::Error::New(util::Code::kResourceExhausted, "too many open files");
  const util::Error timedOut = util::Error::New(util::Code::kDeadlineExceeded,
                                                "command failed after 0 retries: signal: "
                                                "killed");
  const util::Error noSlot =
      util::Error::New(util::Code::kUnavailable, "too many ipmitool runs waiting: 16");

  CollectorStatus s;
  EXPECT_FALSE(s.Get().attempted);
  // A scrape nobody waits for is no attempt at all.
  s.Record(canceled, milliseconds(5), At(100));
  EXPECT_FALSE(s.Get().attempted);
  // The exporter's own trouble is an attempt that failed, and says so.
  s.Record(exhausted, milliseconds(5), At(100));
  CollectorState st = s.Get();
  EXPECT_TRUE(st.attempted);
  EXPECT_FALSE(st.up);
  EXPECT_EQ(st.cause, Cause::kExporter);

  // Each later Record replaces cause and duration, so the exporter cause recorded just before
  // gives way to kBMC.
  s.Record(bmc, milliseconds(20), At(100));
  st = s.Get();
  EXPECT_FALSE(st.up);
  EXPECT_EQ(st.cause, Cause::kBMC);
  EXPECT_FALSE(st.lastSuccess);
  EXPECT_EQ(st.lastDuration, milliseconds(20));

  s.Record({}, milliseconds(30), At(200));
  // A canceled Record after the success changes nothing: up, cause and the success's 30 ms
  // duration all stay.
  s.Record(canceled, milliseconds(1), At(250));
  st = s.Get();
  EXPECT_TRUE(st.up);
  EXPECT_EQ(st.cause, Cause::kOK);
  EXPECT_EQ(st.lastSuccess, At(200));
  EXPECT_EQ(st.lastDuration, milliseconds(30));

  s.Record(timedOut, milliseconds(40), At(300));
  // The last of two failures decides the cause, while both are counted.
  s.Record(noSlot, milliseconds(0), At(310));
  st = s.Get();
  EXPECT_FALSE(st.up);
  EXPECT_EQ(st.cause, Cause::kNoSlot);
  EXPECT_EQ(st.lastSuccess, At(200)) << "a failure keeps the time of the last success";
  // Each count is 1, so neither canceled Record raised any of these four.
  EXPECT_EQ(st.failures[static_cast<size_t>(Cause::kBMC)], 1u);
  EXPECT_EQ(st.failures[static_cast<size_t>(Cause::kTimeout)], 1u);
  EXPECT_EQ(st.failures[static_cast<size_t>(Cause::kNoSlot)], 1u);
  EXPECT_EQ(st.failures[static_cast<size_t>(Cause::kExporter)], 1u);
}

TEST(CollectStatusTest, OneSeriesPerCollectorThatHasRun) {
  prom::Sink sink;
  // Fields in order are attempted, up, cause, last success and last duration; chassis ran and
  // failed without ever succeeding.
  CollectorState chassis{true, false, Cause::kExporter, std::nullopt, milliseconds(250)};
  chassis.failures[static_cast<size_t>(Cause::kExporter)] = 3;
  CollectStatus({{"bmc", {true, true, Cause::kOK, At(1700000000), milliseconds(1500)}},
                 {"chassis", chassis},
                 {"sel", {}}},
                sink);
  // Only bmc and chassis ran: three one-series families for each make the 6, and the failures
  // family adds the 10.
  ASSERT_EQ(testutil::FamilyNames(sink),
            (std::vector<std::string>{"ipmi_up", "corvane_collector_last_success_timestamp_seconds",
                                      "corvane_collector_duration_seconds",
                                      "corvane_collector_failures_total"}));
  // Five causes each for the failures.
  EXPECT_EQ(testutil::SeriesCount(sink), 6u + 10u) << "no series for a collector that has not run";
  EXPECT_EQ(SeriesValue(sink, "corvane_collector_failures_total",
                        {{"collector", "chassis"}, {"cause", "exporter"}}),
            3);
  EXPECT_EQ(SeriesValue(sink, "corvane_collector_failures_total",
                        {{"collector", "bmc"}, {"cause", "timeout"}}),
            0);
  EXPECT_EQ(SeriesValue(sink, "ipmi_up", {{"collector", "bmc"}}), 1);
  EXPECT_EQ(SeriesValue(sink, "ipmi_up", {{"collector", "chassis"}}), 0);
  EXPECT_EQ(
      SeriesValue(sink, "corvane_collector_last_success_timestamp_seconds", {{"collector", "bmc"}}),
      1700000000);
  // A collector with no success yet reports 0 rather than no series.
  EXPECT_EQ(SeriesValue(sink, "corvane_collector_last_success_timestamp_seconds",
                        {{"collector", "chassis"}}),
            0);
  // 1500 ms is written as 1.5 seconds.
  EXPECT_EQ(SeriesValue(sink, "corvane_collector_duration_seconds", {{"collector", "bmc"}}), 1.5);

  prom::Sink none;
  // When no collector has run, not even the family headers appear.
  CollectStatus({{"sel", {}}, {"ipmi", {}}}, none);
  EXPECT_TRUE(none.empty());
}

// The build family is a single gauge of value 1 whose three labels carry the facts.
TEST(CollectStatusTest, BuildInfo) {
  prom::Sink sink;
  CollectBuildInfo(sink);
  ASSERT_EQ(sink.size(), 1u);
  ASSERT_EQ(sink[0].metric.size(), 1u);
  EXPECT_EQ(sink[0].name, "corvane_build_info");
  EXPECT_EQ(sink[0].metric[0].gauge.value, 1);
  std::map<std::string, std::string> labels;
  for (const auto& l : sink[0].metric[0].label) labels[l.name] = l.value;
  EXPECT_EQ(labels.size(), 3u);
  EXPECT_FALSE(labels["version"].empty());
  EXPECT_FALSE(labels["revision"].empty());
  EXPECT_FALSE(labels["compiler"].empty());
}

}  // namespace
}  // namespace metrics
