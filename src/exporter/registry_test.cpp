/*
 * Checks that registering the default Registry succeeds once and gathers its entry's gauge, and
 * that a second registration returns the metrics registry's error.
 */
#include "exporter/registry.h"

#include <gtest/gtest.h>

#include "prom/registry.h"

namespace exporter {
namespace {

class Constant : public Metric {
 public:
  void Collect(const util::Context&, prom::Sink& sink) override { g_.Collect(sink); }
  prom::Gauge g_{"up", "Whether it is up."};
};

TEST(RegisterPrometheus, RefusalIsAnErrorNotAnAbort) {
  CreateDefault();
  Default()->Register(std::make_shared<Constant>());
  prom::Registry reg;
  EXPECT_FALSE(RegisterPrometheus(reg));
  std::vector<prom::MetricFamily> fams;
  ASSERT_FALSE(reg.Gather(util::Context::Background(), &fams));
  // The one Constant entry yields one family, "up".
  ASSERT_EQ(fams.size(), 1u);
  EXPECT_EQ(fams[0].name, "up");
  // The same Registry twice: the metrics registry refuses, the caller decides.
  util::Error err = RegisterPrometheus(reg);
  EXPECT_EQ(err.Text(), "duplicate metrics collector registration attempted");
}

}  // namespace
}  // namespace exporter
