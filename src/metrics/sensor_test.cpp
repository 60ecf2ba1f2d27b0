/*
 * Checks the sensor collector at three levels. Single ipmitool lines go through the backend's
 * parser into processSensor, with everything they leave dumped into one comparable text. The
 * record reading is compared line by line with a reference regex over every fixture and fuzz seed,
 * with a table of garbage lines where the two differ. A target paced by a fake clock covers
 * refresh pacing, failures, dropped sensors, collections that wait for or abandon a running
 * refresh, the ipmi_* families switched on and off, their staleness limit, and the recorded
 * collector status.
 */
#include "metrics/sensor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "ipmi/backend.h"
#include "ipmi/parse.h"
#include "logger/logger.h"
#include "prom/encode.h"
#include "target/target.h"
#include "testing/collector_env.h"
#include "testing/scripted_runner.h"
#include "testing/testutil.h"
#include "util/clock.h"
#include "util/io.h"
#include "util/regex.h"
#include "util/strings.h"

namespace metrics {
namespace {

using testutil::LogCatcher;
using testutil::ReadFixture;
using testutil::ScriptedRunner;
using testutil::SeriesCount;
using testutil::SeriesValue;

// The command text the scripted runner matches replies, failures, blocks and call counts by.
constexpr const char kSdr[] = "sdr elist full";

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Num(double v) {
  char buf[64];
  // %g keeps six significant digits and drops trailing zeros: 1.20 prints as 1.2 and 5880 as 5880.
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Everything one processSensor call left, in one comparable text: the three
// maps, then every series of the eight vectors.
std::string Dump(SensorMetrics& m, const SensorCache& fan, const SensorCache& temp,
                 const SensorCache& psu) {
  std::string out;
  // Maps come first in the fixed order fan, temp, psu, each in the std::map's key order.
  auto maps = {std::pair{"fan", &fan}, std::pair{"temp", &temp}, std::pair{"psu", &psu}};
  for (auto [name, cache] : maps)
    for (const auto& [k, v] : *cache) out += std::string(name) + "[" + k + "]=" + Num(v) + " ";
  prom::Sink sink;
  for (prom::GaugeVec* v : {&m.fanSpeed, &m.fanSpeedRatio, &m.fanSpeedState, &m.cpuTemp,
                            &m.psuVoltage, &m.psuCurrent, &m.psuPower, &m.componentTemp})
    v->Collect(sink);
  for (const auto& f : sink) {
    std::vector<std::string> series;  // a vector hands its series over in no fixed order
    for (const auto& s : f.metric) {
      std::string one = f.name + "{";
      for (size_t i = 0; i < s.label.size(); ++i)
        one += (i ? "," : "") + s.label[i].name + "=" + s.label[i].value;
      series.push_back(one + "}=" + Num(s.gauge.value) + " ");
    }
    // Series are sorted within a family, since a vector hands them over in no fixed order;
    // families keep the order of the vectors listed above.
    std::sort(series.begin(), series.end());
    for (const auto& one : series) out += one;
  }
  // Drops the trailing space, so that an empty result is "" and an expected text needs no trailing
  // space.
  if (!out.empty()) out.pop_back();
  return out;
}

std::string Line(const std::string& name, const std::string& status, const std::string& reading) {
  // Five columns: name, a sensor number in ipmitool's hex form, status, entity, and the reading
  // text; the spaces around each bar matter to the reference regex.
  return name + "     | 30h | " + status + "  | 29.1 | " + reading;
}

// One "sdr elist full" line through the ipmitool backend's parser into the
// collector's caches and vectors.
void Process(SensorMetrics& m, std::string_view line, SensorCache& fan, SensorCache& temp,
             SensorCache& psu) {
  // Lines the parser rejects never reach processSensor, so they leave nothing behind.
  if (std::optional<bmc::Sensor> s = ipmi::ParseSDRLine(line))
    SensorCollector::processSensor(m, *s, fan, temp, psu);
}

TEST(ProcessSensorTest, ClassifiesOneLine) {
  struct Case {
    std::string line;
    std::string want;
  };
  // Taken together, the cases pin the status mapping, the front/rear choice, the pattern order,
  // the PSU-unit rule, the component renames and locations, and which texts give no reading at
  // all.
  const std::vector<Case> cases = {
      {Line("FAN1_Speed_F", "ok", "5880 RPM"),
       "fan[1|front]=5880 fan_speed_state{fan=1,location=front}=0"},
      {Line("FAN2_Speed_R", "cr", "5880 RPM"),
       "fan[2|rear]=5880 fan_speed_state{fan=2,location=rear}=1"},
      {Line("FAN2_Speed_R", "ns", "0 RPM"), "fan[2|rear]=0 fan_speed_state{fan=2,location=rear}=2"},
      {Line("FAN2_Speed_R", "OK", "100 RPM"),
       "fan[2|rear]=100 fan_speed_state{fan=2,location=rear}=1"},
      {Line("FAN2_Speed_R", "lnc", "100 RPM"),
       "fan[2|rear]=100 fan_speed_state{fan=2,location=rear}=1"},
      // The unit of a fan is not looked at.
      {Line("FAN3_Speed_F", "ok", "45 percent"),
       "fan[3|front]=45 fan_speed_state{fan=3,location=front}=0"},
      // Both fanRegex and psuRegex match: a fan wins.
      {Line("PSU1_FAN4_Speed_F", "ok", "4000 RPM"),
       "fan[4|front]=4000 fan_speed_state{fan=4,location=front}=0"},
      {Line("PSU1_VIN", "ok", "228 Volts"), "psu[1|vin]=228"},
      {Line("PSU2_IIN", "ok", "1.20 Amps"), "psu[2|iin]=1.2"},
      {Line("PSU2_PIN", "ok", "272 Watts"), "psu[2|pin]=272"},
      {Line("PSU1_Temp", "ok", "40 degrees C"), ""},
      {Line("CPU0_VR_Temp", "ok", "38 degrees C"), "temp[0|vr_temp]=38"},
      {Line("CPU1_DIMM_T", "ok", "33 degrees C"), "temp[1|dimm_t]=33"},
      {Line("PCH_Temp", "ok", "52 degrees C"),
       "component_temperature_celsius{component=platform_controller_hub,type=unknown}=52"},
      {Line("HDD_Temp", "ok", "31 degrees C"),
       "component_temperature_celsius{component=hard_drive,type=hdd}=31"},
      {Line("NVME_Temp", "ok", "35 degrees C"),
       "component_temperature_celsius{component=nvme_ssd,type=unknown}=35"},
      {Line("PSU_Temp", "ok", "35 degrees C"),
       "component_temperature_celsius{component=psu,type=psu}=35"},
      {Line("Inlet_Temp", "ok", "22 degrees C"), ""},
      {Line("GPU0_Temp", "ok", "22 degrees C"), ""},
      {Line("CPU_0_Temp", "ok", "22 degrees C"), ""},
      {Line("Inlet_BMC_Temp", "unc", "42 degrees C"),
       "component_temperature_celsius{component=bmc,type=inlet}=42"},
      {Line("CPU_Temp", "ok", "60 degrees C"),
       "component_temperature_celsius{component=cpu,type=unknown}=60"},
      // Not a sensor line, or no usable reading.
      {Line("FAN1_Speed_F", "ok", "5880"), ""},
      {Line("FAN1_Speed_F", "ok", "1.2.3 RPM"), ""},
      {Line("FAN1_Speed_F", "ok", ". RPM"), ""},
      {Line("FAN1_Speed_F", "ns", "No Reading"), ""},
      {Line("CPU0_Temp", "ok", "-5 degrees C"), ""},
      {Line("Fan-1", "ok", "5880 RPM"), ""},
      {"", ""},
      {"FAN1_Speed_F | 5880 RPM", ""},
  };
  for (const Case& c : cases) {
    // Fresh metrics and caches per case, so no series carries over from an earlier line.
    SensorMetrics m = NewSensorMetric();
    SensorCache fan, temp, psu;
    Process(m, c.line, fan, temp, psu);
    EXPECT_EQ(Dump(m, fan, temp, psu), c.want) << c.line;
  }
}

TEST(ProcessSensorTest, RealOutputAndRepeatedKeys) {
  SensorMetrics m = NewSensorMetric();
  SensorCache fan, temp, psu;
  // The appended line repeats a key already read, so the later line wins in both the map
  // (fan[1|front]=100) and the state series (1 for "cr").
  std::string text =
      ReadFixture("ipmitool/sdr_elist_full.txt") + Line("FAN1_Speed_F", "cr", "100 RPM");
  // Splitting on "\n" leaves an empty last piece, which the parser rejects.
  for (const std::string& line : util::Split(text, "\n")) Process(m, line, fan, temp, psu);
  EXPECT_EQ(Dump(m, fan, temp, psu),
            "fan[1|front]=100 fan[1|rear]=5520 fan[2|front]=5700 fan[2|rear]=480 "
            "temp[1|dimm_t]=36 temp[1|dts]=62 temp[1|temp]=48 temp[1|vr_temp]=41 "
            "temp[2|dimm_t]=37 temp[2|dts]=60 temp[2|temp]=51 temp[2|vr_temp]=43 "
            "psu[1|iin]=1.2 psu[1|pin]=276 psu[1|vin]=230 psu[2|iin]=0 psu[2|pin]=0 psu[2|vin]=0 "
            "fan_speed_state{fan=1,location=front}=1 fan_speed_state{fan=1,location=rear}=0 "
            "fan_speed_state{fan=2,location=front}=0 fan_speed_state{fan=2,location=rear}=1 "
            "component_temperature_celsius{component=bmc,type=inlet}=42 "
            "component_temperature_celsius{component=hard_drive,type=hdd}=33 "
            "component_temperature_celsius{component=platform_controller_hub,type=unknown}=54");
}

// The sensor collector reads a line as the designed sensor line pattern
// always read ipmitool's text: the pattern, kept here as the measure. A
// reading is name|status|value|whether the unit names Volts, Amps or Watts.
std::optional<std::string> DesignedReading(std::string_view line) {
  // The reference: word name, word status in the third column, a digits-and-dots number in the
  // fifth column followed by white space, and the rest taken as the unit.
  static const RE2 re(R"(^([\w_]+)\s+\|.*\|\s+(\w+)\s+\|.*\|\s+([\d.]+)\s+(.*)$)");
  auto m = util::FindFirst(re, line);
  if (!m) return std::nullopt;
  // "1.2.3" and "." match [\d.]+ but do not parse, so they give no reading.
  std::optional<double> v = util::ParseFloat(m->Group(3));
  if (!v) return std::nullopt;
  std::string_view unit = m->Group(4);
  bool psu = util::Contains(unit, "Volts") || util::Contains(unit, "Amps") ||
             util::Contains(unit, "Watts");
  return std::string(m->Group(1)) + "|" + std::string(m->Group(2)) + "|" + Num(*v) + "|" +
         (psu ? "psu" : "-");
}

// The same name|status|value|psu text as the reference, but through the backend's parser and
// ReadingOf.
std::optional<std::string> RecordReading(std::string_view line) {
  std::optional<bmc::Sensor> s = ipmi::ParseSDRLine(line);
  if (!s) return std::nullopt;
  std::optional<SensorReading> r = ReadingOf(*s);
  if (!r) return std::nullopt;
  return std::string(r->name) + "|" + std::string(r->status) + "|" + Num(r->value) + "|" +
         (r->psuUnit ? "psu" : "-");
}

// Every line of every fixture (ipmitool's printouts, the four vendors'
// sensor listings, the hand-made garbage) and of every fuzz seed reads the
// same through the record as the pattern read it. FreeIPMI's printouts of
// the other exporter (testdata/peer) are no ipmitool text: seven columns,
// which the record refuses and the pattern took.
TEST(SensorReadingTest, EveryFixtureLineReadsAsThePatternReadIt) {
  namespace fs = std::filesystem;
  size_t lines = 0, readings = 0;
  for (const fs::path& root :
       {fs::path(CORVANE_TESTDATA), fs::path(CORVANE_TESTDATA) / ".." / "fuzz" / "seeds"}) {
    for (const auto& f : fs::recursive_directory_iterator(root)) {
      if (!f.is_regular_file()) continue;
      // Only files whose immediate parent directory is named "peer" are skipped; deeper
      // directories under it would still be read.
      if (f.path().parent_path().filename() == "peer") continue;
      std::string text;
      // ReadFile returns a non-empty error on failure, which stops the test for that path.
      ASSERT_FALSE(util::ReadFile(f.path().string(), &text)) << f.path();
      for (const std::string& line : util::Split(text, "\n")) {
        ++lines;
        std::optional<std::string> want = DesignedReading(line);
        if (want) ++readings;
        EXPECT_EQ(RecordReading(line), want) << f.path() << ": " << line;
      }
    }
  }
  // Lower bounds, so that a walk that found no files, or no readable sensor lines, cannot pass
  // unnoticed.
  EXPECT_GT(lines, 500u);
  EXPECT_GT(readings, 40u);
}

// Lines ipmitool never prints, which the record reads otherwise than the
// pattern did. Each is a garbage line of one kind; kept as a table so that a
// change to either side shows.
TEST(SensorReadingTest, GarbageLinesThatReadOtherwise) {
  // Each pair is a line and what the reference reads from it; "" means the reference reads
  // nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // More than five columns: the pattern found a status and a number in
      // the wrong ones; the record reads no sensor.
      {"FAN1_Speed_F | 30h | ok | 29.1 | 5880 RPM | x", "FAN1_Speed_F|ok|5880|-"},
      // Columns that are not what ipmitool prints there: a sensor number,
      // an entity.
      {"FAN1_Speed_F | 30 | ok | 29.1 | 5880 RPM", "FAN1_Speed_F|ok|5880|-"},
      {"FAN1_Speed_F | 30h | ok | 29 | 5880 RPM", "FAN1_Speed_F|ok|5880|-"},
      // Names and units longer than ipmitool prints.
      {std::string(65, 'F') + " | 30h | ok | 29.1 | 5880 RPM", std::string(65, 'F') + "|ok|5880|-"},
      // White space the pattern required, or took as such, around a column.
      {"FAN1_Speed_F| 30h | ok | 29.1 | 5880 RPM", ""},
      {" FAN1_Speed_F | 30h | ok | 29.1 | 5880 RPM", ""},
      {"FAN1_Speed_F | 30h |ok| 29.1 | 5880 RPM", ""},
      {"FAN1_Speed_F | 30h | ok | 29.1 |5880 RPM", ""},
      {"FAN1_Speed_F | 30h | ok | 29.1 | 5880\tRPM", "FAN1_Speed_F|ok|5880|-"},
      {"FAN1_Speed_F\v | 30h | ok | 29.1 | 5880 RPM", ""},
      // A plus sign before the number.
      {"FAN1_Speed_F | 30h | ok | 29.1 | +5880 RPM", ""},
  };
  for (const auto& [line, designed] : cases) {
    std::optional<std::string> want = DesignedReading(line);
    EXPECT_EQ(want.value_or(""), designed) << line;
    // The record must differ from the reference on each line, so a change that makes either side
    // agree on one of them breaks this test.
    EXPECT_NE(RecordReading(line), want) << line;
  }
}

TEST(SensorCollectorTest, DescribesEightVectorsInOrder) {
  testutil::CollectorEnv env;
  auto c = NewSensorCollector(env.Env());
  prom::DescSink descs;
  c->Describe(descs);
  std::vector<std::string> got;
  for (const auto& d : descs)
    got.push_back(d.name + "|" + d.help + "|" + d.labels[0] + "," + d.labels[1]);
  EXPECT_THAT(
      got,
      ElementsAre(
          "fan_speed_rpm|Fan speed in revolutions per minute (RPM).|fan,location",
          "fan_speed_ratio|Fan speed ratio.|fan,location",
          "fan_speed_state|Fan status (0=Normal, 1=Warning, 2=Critical).|fan,location",
          "cpu_temperature_celsius|CPU temperature in degrees Celsius.|cpu,sensor_type",
          "psu_voltage_volts|PSU voltage in volts.|psu,type",
          "psu_current_amperes|PSU current in amperes|psu,type",
          "psu_power_watts|PSU power in watts|psu,type",
          "component_temperature_celsius|Component temperature in degrees Celsius|component,type"));
}

class SensorBackgroundTest : public ::testing::Test {
 protected:
  // The sensor row alone, paced in the background as on the single page.
  void New(util::Duration cacheTTL) {
    target::Options opts;
    // Only the "ipmi" collector runs, so the runner sees only sensor listings.
    opts.collectors = {"ipmi"};
    opts.cacheTTL = cacheTTL;
    collector_ = std::make_unique<target::Target>(std::make_unique<ipmi::IpmitoolBackend>(runner_),
                                                  opts, clock_);
    collector_->Start();
  }
  SensorCollector& Sensors() {
    // The reference form of dynamic_cast throws std::bad_cast rather than returning null if the
    // collector is of another type.
    return dynamic_cast<SensorCollector&>(*collector_->CollectorForTesting("ipmi"));
  }
  prom::Sink Collect(const util::Context& ctx = util::Context::Background()) {
    prom::Sink sink;
    collector_->Collect(ctx, sink);
    return sink;
  }
  // Moves the clock and waits until the tick it caused has been handled.
  void Advance(int seconds) {
    clock_.Advance(std::chrono::seconds(seconds));
    clock_.BlockUntilWaiting(1);
  }
  std::optional<double> Fan(const prom::Sink& s, const std::string& fan, const std::string& loc) {
    return SeriesValue(s, "fan_speed_rpm", {{"fan", fan}, {"location", loc}});
  }

  ScriptedRunner runner_;
  LogCatcher log_;
  util::FakeClock clock_;
  std::unique_ptr<target::Target> collector_;  // last: stopped before the runner goes
};

TEST_F(SensorBackgroundTest, ScrapesEverySecondTickAlsoAfterFailures) {
  runner_.Reply(kSdr, ReadFixture("ipmitool/sdr_elist_full.txt"));
  New(std::chrono::seconds(30));
  clock_.BlockUntilWaiting(1);
  // Before the first tick no cache has been copied, so even the vectors show no series.
  EXPECT_EQ(SeriesCount(Collect()), 0u);

  Advance(29);
  EXPECT_EQ(runner_.Calls(kSdr), 0);
  Advance(1);  // first tick, one lifetime after start
  EXPECT_EQ(runner_.Calls(kSdr), 1);
  prom::Sink s = Collect();
  EXPECT_EQ(Fan(s, "1", "front"), 5880);
  EXPECT_EQ(SeriesValue(s, "fan_speed_state", {{"fan", "1"}, {"location", "front"}}), 0);
  EXPECT_EQ(SeriesValue(s, "cpu_temperature_celsius", {{"cpu", "1"}, {"sensor_type", "vr_temp"}}),
            41);
  // Every PSU reading, whatever its type label (vin, iin, pin), lands in psu_power_watts, so an
  // amperage reads here as 1.2.
  EXPECT_EQ(SeriesValue(s, "psu_power_watts", {{"psu", "1"}, {"type", "iin"}}), 1.2);
  EXPECT_EQ(
      SeriesValue(s, "component_temperature_celsius", {{"component", "bmc"}, {"type", "inlet"}}),
      42);
  // 25 series from the fixture: 4 fan speeds, 4 fan states, 8 CPU temperatures, 6 PSU readings and
  // 3 component temperatures.
  EXPECT_EQ(SeriesCount(s), 25u);

  Advance(30);
  EXPECT_EQ(runner_.Calls(kSdr), 1);
  Advance(30);
  // t=60 is exactly one lifetime after t=30 and skips; the second listing comes at t=90.
  EXPECT_EQ(runner_.Calls(kSdr), 2);

  runner_.Fail(kSdr, "Error: Unable to establish IPMI v2 / RMCP+ session\n");
  Advance(30);
  // t=120 is too soon after t=90; the failed listing comes at t=150, and the cached values stay on
  // the page.
  EXPECT_EQ(runner_.Calls(kSdr), 2);
  log_.Take();
  Advance(30);
  EXPECT_EQ(runner_.Calls(kSdr), 3);
  std::vector<std::string> lines = log_.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("采集失败: "));
  EXPECT_THAT(lines[0], HasSubstr("exit status 1"));
  EXPECT_THAT(lines[0], HasSubstr("Unable to establish IPMI v2 / RMCP+ session"));
  EXPECT_EQ(Fan(Collect(), "1", "front"), 5880);

  // A failed attempt counts as one: the next tick still skips.
  Advance(30);
  // The failed attempt at t=150 was stamped, so t=180 skips and t=210 tries again, failing once
  // more with one log line.
  EXPECT_EQ(runner_.Calls(kSdr), 3);
  Advance(30);
  EXPECT_EQ(runner_.Calls(kSdr), 4);
  EXPECT_EQ(log_.Take().size(), 1u);
}

TEST_F(SensorBackgroundTest, DroppedSensorsKeepTheirLastValues) {
  runner_.Reply(kSdr, ReadFixture("ipmitool/sdr_elist_full.txt"));
  New(std::chrono::seconds(30));
  Advance(30);
  // Cached readings become series only when a collection copies them over.
  EXPECT_EQ(SeriesCount(Collect()), 25u);

  runner_.Reply(kSdr, Line("FAN1_Speed_F", "cr", "4000 RPM") + "\n");
  Advance(60);
  // Advancing 60 s at once still yields one refresh, at t=90.
  EXPECT_EQ(runner_.Calls(kSdr), 2);
  prom::Sink s = Collect();
  EXPECT_EQ(Fan(s, "1", "front"), 4000);
  EXPECT_EQ(SeriesValue(s, "fan_speed_state", {{"fan", "1"}, {"location", "front"}}), 1);
  EXPECT_EQ(Fan(s, "2", "front"), 5700);
  EXPECT_EQ(SeriesValue(s, "fan_speed_state", {{"fan", "2"}, {"location", "front"}}), 0);
  EXPECT_EQ(SeriesValue(s, "cpu_temperature_celsius", {{"cpu", "1"}, {"sensor_type", "temp"}}), 48);
  SensorCachedData cache = Sensors().CachedDataForTesting();
  // The caches hold only what the last listing gave, while fan 2 and CPU 1 keep their series from
  // the first listing.
  EXPECT_EQ(cache.fanMetrics, (SensorCache{{"1|front", 4000}}));
  EXPECT_TRUE(cache.tempMetrics.empty());

  // A run without one usable line empties the caches, not the series.
  runner_.Reply(kSdr, "Unable to find sensor records\n\n");
  Advance(60);
  EXPECT_EQ(runner_.Calls(kSdr), 3);
  cache = Sensors().CachedDataForTesting();
  EXPECT_TRUE(cache.fanMetrics.empty());
  EXPECT_TRUE(cache.tempMetrics.empty());
  EXPECT_TRUE(cache.psuMetrics.empty());
  s = Collect();
  EXPECT_EQ(SeriesCount(s), 25u);
  EXPECT_EQ(Fan(s, "1", "front"), 4000);
  EXPECT_EQ(SeriesValue(s, "psu_power_watts", {{"psu", "1"}, {"type", "pin"}}), 276);
  EXPECT_TRUE(log_.Take().empty());
}

TEST_F(SensorBackgroundTest, CollectWaitsForARunningScrape) {
  runner_.Reply(kSdr, ReadFixture("ipmitool/sdr_elist_full.txt"));
  runner_.Block(kSdr);
  New(std::chrono::seconds(30));
  // A plain advance, because the loop stays stuck in the blocked listing and will not wait on the
  // clock.
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(runner_.WaitStarted(kSdr));

  auto pending = std::async(std::launch::async, [&] { return Collect(); });
  // SensorCollector::Collect alone would not block here, since Scrape holds no lock during the
  // listing; the wait for the running refresh comes from the target.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  runner_.Release(kSdr);
  prom::Sink s = pending.get();
  EXPECT_EQ(Fan(s, "1", "rear"), 5520);
}

TEST_F(SensorBackgroundTest, AbandonedCollectionStopsWaitingForARefresh) {
  runner_.Reply(kSdr, ReadFixture("ipmitool/sdr_elist_full.txt"));
  runner_.Block(kSdr);
  New(std::chrono::seconds(30));
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(runner_.WaitStarted(kSdr));

  util::Context gone = util::Context::Background().WithCancel();
  auto pending = std::async(std::launch::async, [&] { return Collect(gone); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gone.Cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(SeriesCount(pending.get()), 0u);
  // Lets the blocked listing finish before the target is stopped at teardown.
  runner_.Release(kSdr);
}

TEST_F(SensorBackgroundTest, NonPositiveLifetimeFallsBackToThirtySeconds) {
  runner_.Reply(kSdr, ReadFixture("ipmitool/sdr_elist_full.txt"));
  // A lifetime of -5 s paces exactly like 30 s: nothing at t=29, the first listing at t=30.
  New(std::chrono::seconds(-5));
  Advance(29);
  EXPECT_EQ(runner_.Calls(kSdr), 0);
  Advance(1);
  EXPECT_EQ(runner_.Calls(kSdr), 1);
}

// The families of one collection whose names start with "ipmi_", and the
// designed page's rest encoded in the page's order.
std::vector<std::string> IpmiFamilies(const prom::Sink& s) {
  std::vector<std::string> out;
  for (const auto& f : s)
    if (f.name.rfind("ipmi_", 0) == 0) out.push_back(f.name);
  return out;
}

std::string Designed(prom::Sink s) {
  // Drops the ipmi_* families and sorts each remaining family's series by their two label values,
  // so that two collections compare independently of series order.
  std::erase_if(s, [](const prom::MetricFamily& f) { return f.name.rfind("ipmi_", 0) == 0; });
  for (auto& f : s)
    std::sort(f.metric.begin(), f.metric.end(), [](const auto& a, const auto& b) {
      return a.label[0].value + "|" + a.label[1].value < b.label[0].value + "|" + b.label[1].value;
    });
  return prom::EncodeText(s);
}

TEST_F(SensorBackgroundTest, SDRFamiliesComeFromTheSameRefreshWhenSwitchedOn) {
  auto logFile = std::make_shared<testutil::LogFile>();
  // Debug level, so that the repeat entry Scrape writes reaches the captured log.
  logger::Init(logFile, "debug");
  const std::string out = ReadFixture("ipmitool/sdr_elist_full.txt");
  // The first line twice: the families keep one, the designed caches do not care.
  runner_.Reply(kSdr, out + out.substr(0, out.find('\n') + 1));
  runner_.Reply(ipmi::kVerboseSensorCommand, ReadFixture("ipmitool/sdr_elist_all.txt"));
  New(std::chrono::seconds(30));
  Advance(30);
  const prom::Sink off = Collect();
  EXPECT_THAT(IpmiFamilies(off), ::testing::IsEmpty());
  prom::DescSink descs;
  collector_->Describe(descs);
  EXPECT_EQ(descs.size(), 8u);

  config::ExtraMetrics em;
  em.Sensors = true;
  Sensors().SetExtraMetrics(em);
  // The families are built only inside a refresh, so switching them on changes nothing until the
  // next one.
  EXPECT_THAT(IpmiFamilies(Collect()), ::testing::IsEmpty()) << "read from the next refresh on";
  EXPECT_EQ(runner_.Calls(kSdr), 1);
  // t=90: with the families on, each refresh adds the verbose listing to the usual one.
  Advance(60);
  EXPECT_EQ(runner_.Calls(kSdr), 2);
  EXPECT_EQ(runner_.Calls(ipmi::kVerboseSensorCommand), 1) << "one more listing a refresh";
  prom::Sink on = Collect();
  EXPECT_THAT(
      IpmiFamilies(on),
      ElementsAre("ipmi_temperature_celsius", "ipmi_temperature_state", "ipmi_fan_speed_rpm",
                  "ipmi_fan_speed_state", "ipmi_voltage_volts", "ipmi_voltage_state",
                  "ipmi_current_amperes", "ipmi_current_state", "ipmi_power_watts",
                  "ipmi_power_state", "ipmi_sensor_value", "ipmi_sensor_state"));
  // The sensors of compact records, with FreeIPMI's sensor type names; past
  // a non-critical threshold is nominal.
  for (const auto& [id, name, entity, type, state] :
       {std::tuple{"0x5a", "PSU2_Status", "10.2", "Power Supply", 2},
        std::tuple{"0x70", "DIMM_ECC", "32.1", "Memory", 2}}) {
    const std::map<std::string, std::string> labels = {
        {"id", id}, {"name", name}, {"entity", entity}, {"type", type}};
    // Compact-record sensors carry a state but no reading, so their value series is NaN.
    EXPECT_EQ(SeriesValue(on, "ipmi_sensor_state", labels), state) << name;
    EXPECT_TRUE(std::isnan(SeriesValue(on, "ipmi_sensor_value", labels).value_or(0))) << name;
  }
  EXPECT_EQ(SeriesValue(on, "ipmi_temperature_state",
                        {{"id", "0x12"}, {"name", "Inlet_BMC_Temp"}, {"entity", "55.1"}}),
            0);
  EXPECT_EQ(SeriesValue(on, "ipmi_fan_speed_rpm",
                        {{"id", "0x30"}, {"name", "FAN1_Speed_F"}, {"entity", "29.1"}}),
            5880);
  EXPECT_EQ(SeriesValue(on, "ipmi_temperature_celsius",
                        {{"id", "0x01"}, {"name", "CPU1_Temp"}, {"entity", "3.1"}}),
            48);
  // Switching the families on leaves the eight vectors' text unchanged.
  EXPECT_EQ(Designed(on), Designed(off));
  collector_->Describe(descs = {});
  // Descriptions follow the switch at once: 8 of the vectors plus 13 of the families.
  EXPECT_EQ(descs.size(), 8u + 13u);
  std::vector<std::string> entries = logFile->Entries();
  ASSERT_EQ(entries.size(), 1u) << "one entry per refresh, however many repeats";
  EXPECT_THAT(entries[0], StartsWith("[DEBUG]"));
  EXPECT_THAT(entries[0], HasSubstr("count=1"));
  EXPECT_THAT(entries[0], HasSubstr("id=0x01 name=\"CPU1_Temp\" entity=3.1"));

  // Without the status families, a failing BMC leaves the last families on
  // the page, as it does the designed ones.
  runner_.Fail(kSdr);
  Advance(60);
  EXPECT_EQ(runner_.Calls(kSdr), 3);
  EXPECT_EQ(IpmiFamilies(Collect()).size(), 12u);

  // Default settings switch the families off, and they leave the page at once, without waiting for
  // a refresh.
  Sensors().SetExtraMetrics({});
  EXPECT_THAT(IpmiFamilies(Collect()), ::testing::IsEmpty());
  logger::ResetForTesting();
}

TEST_F(SensorBackgroundTest, StaleSDRFamiliesLeaveThePageAndComeBack) {
  const std::string out = ReadFixture("ipmitool/sdr_elist_full.txt");
  runner_.Reply(kSdr, out);
  runner_.Reply(ipmi::kVerboseSensorCommand, ReadFixture("ipmitool/sdr_elist_all.txt"));
  New(std::chrono::seconds(30));
  config::ExtraMetrics em;
  // Status on with SensorsStaleAfter unset gives the limit 3 × 30 = 90 s.
  em.Sensors = em.Status = true;
  Sensors().SetExtraMetrics(em);
  Advance(30);
  EXPECT_EQ(IpmiFamilies(Collect()).size(), 12u);

  runner_.Fail(kSdr);
  Advance(60);  // t=90: a failed refresh
  EXPECT_EQ(runner_.Calls(kSdr), 2);
  Advance(30);  // t=120: three lifetimes since the good refresh, not more
  EXPECT_EQ(IpmiFamilies(Collect()).size(), 12u);
  // t=121 is past 90 s after the good refresh at t=30, so the families are withheld while the 25
  // vector series stay.
  clock_.Advance(std::chrono::seconds(1));
  prom::Sink s = Collect();
  EXPECT_THAT(IpmiFamilies(s), ::testing::IsEmpty());
  EXPECT_EQ(Fan(s, "1", "front"), 5880) << "the designed families stay";
  EXPECT_EQ(SeriesCount(s), 25u);

  runner_.Reply(kSdr, out);
  // The failed attempt was stamped at t=90, so t=150 is the next refresh, and it brings the
  // families back.
  Advance(29);  // t=150: refreshed again
  EXPECT_EQ(runner_.Calls(kSdr), 3);
  EXPECT_EQ(IpmiFamilies(Collect()).size(), 12u);

  em.SensorsStaleAfter = std::chrono::seconds(10);
  // The families stay as they are because Sensors stays on; only the limit changes, to 10 s from
  // the refresh at t=150.
  Sensors().SetExtraMetrics(em);
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(IpmiFamilies(Collect()).size(), 12u);
  // 10 s is not past the limit; one millisecond more is.
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_THAT(IpmiFamilies(Collect()), ::testing::IsEmpty());
}

TEST_F(SensorBackgroundTest, RefreshesRecordTheirStatus) {
  runner_.Fail(kSdr);
  New(std::chrono::seconds(30));
  clock_.BlockUntilWaiting(1);
  // No attempt before the first tick, so nothing is recorded yet.
  EXPECT_FALSE(collector_->Status("ipmi").attempted);
  Advance(30);
  CollectorState st = collector_->Status("ipmi");
  EXPECT_TRUE(st.attempted);
  EXPECT_FALSE(st.up);
  runner_.Reply(kSdr, ReadFixture("ipmitool/sdr_elist_full.txt"));
  // The failure at t=30 was stamped, so t=60 skips and the status stays down; the success comes at
  // t=90.
  Advance(30);  // a failed attempt is retried at the normal pace: this tick skips
  EXPECT_FALSE(collector_->Status("ipmi").up);
  Advance(30);
  st = collector_->Status("ipmi");
  EXPECT_TRUE(st.up);
  // The fake clock is unchanged since that tick, so the recorded success equals the current wall
  // time.
  EXPECT_EQ(st.lastSuccess, clock_.WallNow());
}

}  // namespace
}  // namespace metrics
