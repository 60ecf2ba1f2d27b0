/*
 * Tests Registry through fake collectors that send fixed families and describe nothing unless told
 * to. Gather tests check merging across collectors, name and series ordering, exact error texts,
 * error joining and recovery from a throwing collector. Register tests cover unchecked and
 * described collectors. A final test checks the series limit of GaugeVec.
 */
#include "prom/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace prom {
namespace {

// A collector whose output the test decides; describes nothing unless told.
class FakeCollector : public Collector {
 public:
  // Without descriptions, the collector registers unchecked, so its output is checked only by
  // Gather.
  explicit FakeCollector(std::function<void(Sink&)> collect, DescSink descs = {})
      : collect_(std::move(collect)), descs_(std::move(descs)) {}
  void Describe(DescSink& sink) override { sink.insert(sink.end(), descs_.begin(), descs_.end()); }
  void Collect(const util::Context&, Sink& sink) override { collect_(sink); }

 private:
  std::function<void(Sink&)> collect_;
  DescSink descs_;
};

// Sets both the gauge and the counter value, so one helper serves series of either type; the
// "second type" case relies on this to print counter:<value:0.5 >.
prometheus::ClientMetric GaugeSeries(double v,
                                     std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric m;
  m.gauge.value = v;
  m.counter.value = v;
  m.label = std::move(labels);
  return m;
}

MetricFamily Fam(std::string name, std::string help, MetricType t,
                 std::vector<prometheus::ClientMetric> series) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = t;
  f.metric = std::move(series);
  return f;
}

// fams is captured by value, so every Collect call appends fresh copies of the same families.
std::shared_ptr<Collector> Sending(std::vector<MetricFamily> fams) {
  return std::make_shared<FakeCollector>(
      [fams](Sink& s) { s.insert(s.end(), fams.begin(), fams.end()); });
}

// Gathers the value of one label from each series in series order, skipping series that lack the
// label.
std::vector<std::string> SeriesValues(const MetricFamily& f, const std::string& label) {
  std::vector<std::string> out;
  for (const auto& m : f.metric)
    for (const auto& l : m.label)
      if (l.name == label) out.push_back(l.value);
  return out;
}

TEST(RegistryGather, MergesSortsAndDropsEmptyFamilies) {
  Registry reg;
  // Two collectors send the same family; a third sends a family without
  // series, which must not show.
  ASSERT_FALSE(reg.Register(Sending({
      Fam("zeta", "Z.", MetricType::Gauge, {GaugeSeries(1)}),
      Fam("temp_celsius", "T.", MetricType::Gauge,
          {GaugeSeries(40, {{"sensor", "cpu2"}, {"id", "9"}}),
           GaugeSeries(41, {{"id", "10"}, {"sensor", "cpu1"}})}),
  })));
  ASSERT_FALSE(reg.Register(Sending({
      Fam("temp_celsius", "T.", MetricType::Gauge,
          {GaugeSeries(42, {{"sensor", "ambient"}, {"id", "10"}})}),
      Fam("alpha", "A.", MetricType::Counter, {GaugeSeries(3)}),
  })));
  // A family with no series never enters the merged map, so only three families come back.
  ASSERT_FALSE(reg.Register(Sending({Fam("empty_family", "E.", MetricType::Gauge, {})})));

  std::vector<MetricFamily> got;
  util::Error err = reg.Gather(util::Context::Background(), &got);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "alpha");
  EXPECT_EQ(got[1].name, "temp_celsius");
  EXPECT_EQ(got[2].name, "zeta");

  const MetricFamily& t = got[1];
  ASSERT_EQ(t.metric.size(), 3u);
  // Labels inside a series by name; series by their values in that order
  // ("10" < "9" as texts).
  for (const auto& m : t.metric) {
    ASSERT_EQ(m.label.size(), 2u);
    EXPECT_EQ(m.label[0].name, "id");
    EXPECT_EQ(m.label[1].name, "sensor");
  }
  // After sorting, series are (10, ambient), (10, cpu1), (9, cpu2): "10" < "9" as text, and
  // ambient < cpu1 settles the tie.
  EXPECT_THAT(SeriesValues(t, "sensor"), testing::ElementsAre("ambient", "cpu1", "cpu2"));
  // The first series is the one sent by the second collector, so merging does not keep collector
  // order.
  EXPECT_EQ(t.metric[0].gauge.value, 42);
}

TEST(RegistryGather, SeriesWithFewerLabelsSortFirst) {
  Registry reg;
  // The one-label series sorts first even though its value "z" is larger than "x".
  ASSERT_FALSE(reg.Register(
      Sending({Fam("g", "G.", MetricType::Gauge,
                   {GaugeSeries(1, {{"a", "x"}, {"b", "y"}}), GaugeSeries(2, {{"a", "z"}})})})));
  std::vector<MetricFamily> got;
  ASSERT_FALSE(reg.Gather(util::Context::Background(), &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].metric[0].label.size(), 1u);
}

TEST(RegistryGather, ConsistencyErrors) {
  struct Case {
    const char* what;
    std::vector<MetricFamily> fams;
    std::string want;
  };
  // Each case sends its families from one unchecked collector, so registration passes and every
  // error comes from Gather.
  const std::vector<Case> cases = {
      {"same name and label values twice",
       {Fam("x", "X.", MetricType::Gauge, {GaugeSeries(1, {{"a", "b"}})}),
        Fam("x", "X.", MetricType::Gauge, {GaugeSeries(1, {{"a", "b"}})})},
       "collected metric \"x\" { label:<name:\"a\" value:\"b\" > gauge:<value:1 > } was "
       "collected before with the same name and label values"},
      {"second help text",
       {Fam("x", "One.", MetricType::Gauge, {GaugeSeries(1)}),
        Fam("x", "Two.", MetricType::Gauge, {GaugeSeries(2, {{"a", "b"}})})},
       "collected metric x label:<name:\"a\" value:\"b\" > gauge:<value:2 >  has help \"Two.\" "
       "but should have \"One.\""},
      {"second type",
       {Fam("x", "X.", MetricType::Gauge, {GaugeSeries(1)}),
        Fam("x", "X.", MetricType::Counter, {GaugeSeries(0.5, {{"a", "b"}})})},
       "collected metric x label:<name:\"a\" value:\"b\" > counter:<value:0.5 >  should be a "
       "Gauge"},
      {"label value not UTF-8",
       {Fam("x", "X.", MetricType::Gauge,
            {GaugeSeries(1, {{"name",
                              "CPU\xff"
                              "1"}})})},
       "label value \"CPU\\xff1\" is not valid UTF-8"},
      {"bad metric name",
       {Fam("1x", "X.", MetricType::Gauge, {GaugeSeries(1)})},
       "\"1x\" is not a valid metric name"},
      {"bad label name",
       {Fam("x", "X.", MetricType::Gauge, {GaugeSeries(1, {{"a-b", "v"}})})},
       "collected metric \"x\" { label:<name:\"a-b\" value:\"v\" > gauge:<value:1 > } has a "
       "label with an invalid name: a-b"},
      {"gauge clashing with a histogram's series",
       {Fam("h", "H.", MetricType::Histogram, {prometheus::ClientMetric{}}),
        Fam("h_count", "C.", MetricType::Gauge, {GaugeSeries(1)})},
       "collected metric named \"h_count\" collides with previously collected histogram named "
       "\"h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Registry reg;
    ASSERT_FALSE(reg.Register(Sending(c.fams)));
    // got starts non-empty to show that Gather clears the output even when it fails.
    std::vector<MetricFamily> got = {Fam("stale", "", MetricType::Gauge, {})};
    util::Error err = reg.Gather(util::Context::Background(), &got);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(got.empty());
  }
}

TEST(RegistryGather, SeveralErrorsAreListed) {
  Registry reg;
  // Two unlabelled series in x share a key, and y's lone 0xC3 byte is not valid UTF-8; both errors
  // are listed in the order the series were processed.
  ASSERT_FALSE(reg.Register(Sending({
      Fam("x", "X.", MetricType::Gauge, {GaugeSeries(1), GaugeSeries(1)}),
      Fam("y", "Y.", MetricType::Gauge, {GaugeSeries(1, {{"l", "\xc3"}})}),
  })));
  std::vector<MetricFamily> got;
  util::Error err = reg.Gather(util::Context::Background(), &got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "2 error(s) occurred:\n"
            "* collected metric \"x\" { gauge:<value:1 > } was collected before with the same "
            "name and label values\n"
            "* label value \"\\xc3\" is not valid UTF-8");
}

// The exception text must reach the error, and Gather must return instead of letting the exception
// escape.
TEST(RegistryGather, ThrowingCollectorIsAnErrorNotACrash) {
  Registry reg;
  ASSERT_FALSE(reg.Register(
      std::make_shared<FakeCollector>([](Sink&) { throw std::runtime_error("boom"); })));
  std::vector<MetricFamily> got;
  util::Error err = reg.Gather(util::Context::Background(), &got);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), testing::HasSubstr("boom"));
}

TEST(RegistryGather, RealMetricTypes) {
  auto g = std::make_shared<Gauge>("up", "BMC up.");
  auto h =
      std::make_shared<Histogram>("scrape_seconds", "Scrape time.", std::vector<double>{0.1, 1});
  auto v = std::make_shared<GaugeVec>("fan_speed_rpm", "Fan speed.",
                                      std::vector<std::string>{"name", "id"});
  g->Set(1);
  h->Observe(0.5);
  v->WithLabelValues({"FAN2", "31"}).Set(4200);
  v->WithLabelValues({"FAN1", "30"}).Set(4100);
  Registry reg;
  // The shared pointers are captured by copy, so the metrics outlive the test's locals for as long
  // as the collector exists.
  ASSERT_FALSE(reg.Register(std::make_shared<FakeCollector>([=](Sink& s) {
    // Families are sent as fan, histogram, gauge, and the expected name order is the same; FAN1
    // sorts before FAN2 although it was set later.
    v->Collect(s);
    h->Collect(s);
    g->Collect(s);
  })));
  std::vector<MetricFamily> got;
  ASSERT_FALSE(reg.Gather(util::Context::Background(), &got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "fan_speed_rpm");
  EXPECT_THAT(SeriesValues(got[0], "name"), testing::ElementsAre("FAN1", "FAN2"));
  EXPECT_EQ(got[1].name, "scrape_seconds");
  EXPECT_EQ(got[2].name, "up");
}

// An unchecked collector is refused only when the same object is registered again; a different
// unchecked object is accepted.
TEST(RegistryRegister, UncheckedAndDescribedCollectors) {
  Registry reg;
  auto unchecked = Sending({});
  EXPECT_FALSE(reg.Register(unchecked));
  EXPECT_FALSE(reg.Register(Sending({})));  // another unchecked one is fine
  util::Error err = reg.Register(unchecked);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "duplicate metrics collector registration attempted");

  auto described = [](std::string help) {
    return std::make_shared<FakeCollector>(
        [](Sink&) {}, DescSink{{"x", std::move(help), MetricType::Gauge, {"a"}}});
  };
  EXPECT_FALSE(reg.Register(described("X.")));
  // A second collector with identical descriptions produces the same name key, which is checked
  // before the overlap error, so the duplicate-collector text is expected.
  err = reg.Register(described("X."));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "duplicate metrics collector registration attempted");
  // Same name and label but different help gives a different dimension key, which is refused right
  // away.
  err = reg.Register(described("Other."));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "a previously registered descriptor with the same fully-qualified name as "
            "Desc{fqName: \"x\", help: \"Other.\", constLabels: {}, variableLabels: {a}} has "
            "different label names or a different help string");
  // A null collector yields an error, so the check is EXPECT_TRUE.
  EXPECT_TRUE(reg.Register(nullptr));
}

TEST(GaugeVecTest, SeriesPastTheLimitAreNotKept) {
  GaugeVec v("fan_speed_rpm", "Fan speed.", {"fan"});
  // With a limit of 2, the third label value is not kept, while updates to an existing series
  // still apply.
  v.SetMaxSeries(2);
  v.WithLabelValues({"1"}).Set(1);
  v.WithLabelValues({"2"}).Set(2);
  v.WithLabelValues({"3"}).Set(3);
  v.WithLabelValues({"1"}).Set(10);  // a kept series still moves
  EXPECT_EQ(v.Size(), 2u);
  Sink sink;
  v.Collect(sink);
  ASSERT_EQ(sink.size(), 1u);
  std::vector<double> values;
  for (const auto& m : sink[0].metric) values.push_back(m.gauge.value);
  // Values are sorted before comparison so the test does not depend on the order in which GaugeVec
  // emits series.
  std::sort(values.begin(), values.end());
  EXPECT_THAT(values, testing::ElementsAre(2, 10));
}

}  // namespace
}  // namespace prom
