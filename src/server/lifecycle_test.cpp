/*
 * Tests the Reloader's all-or-none reload and its HTTP route with a fake clock, so the gauge
 * timestamps can be predicted exactly. AllStepsOrNone reloads three times, failing the middle
 * reload, and checks the commits and the gauges after each one. Route drives ServeHTTP through a
 * table of methods and outcomes, counting the commits that ran.
 */
#include "server/lifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

using namespace std::chrono_literals;

// The two gauges as the page would show them.
std::pair<double, double> Gauges(Reloader& r) {
  // Collect must emit exactly two families, in this order, each a gauge with one sample. The
  // helper returns their values as (successful, timestamp).
  prom::Sink sink;
  r.Collect(util::Context::Background(), sink);
  EXPECT_EQ(sink.size(), 2u);
  EXPECT_EQ(sink[0].name, "corvane_config_last_reload_successful");
  EXPECT_EQ(sink[0].help, "Whether the last configuration reload attempt was successful.");
  EXPECT_EQ(sink[1].name, "corvane_config_last_reload_success_timestamp_seconds");
  EXPECT_EQ(sink[1].help, "Timestamp of the last successful configuration reload.");
  for (const auto& f : sink) EXPECT_EQ(f.type, prom::MetricType::Gauge);
  return {sink[0].metric.at(0).gauge.value, sink[1].metric.at(0).gauge.value};
}

// Uses the same conversion as the code under test, so the expected timestamps compare exactly.
double Now(util::FakeClock& clock) {
  return std::chrono::duration<double>(clock.WallNow().time_since_epoch()).count();
}

// Every step prepares before any commits: one bad step keeps all of the
// settings in force, and the gauges say so until a reload succeeds.
TEST(ReloaderTest, AllStepsOrNone) {
  util::FakeClock clock;
  Reloader r(clock);
  const double start = Now(clock);
  EXPECT_EQ(Gauges(r), std::make_pair(1.0, start));  // start-up's load counts

  std::vector<std::string> committed;
  std::string secondFault;
  r.Add("first", [&](Reloader::Commit* c) {
    *c = [&] { committed.push_back("first"); };
    return util::Error();
  });
  r.Add("second", [&](Reloader::Commit* c) {
    if (!secondFault.empty()) return util::Error::New(secondFault);
    *c = [&] { committed.push_back("second"); };
    return util::Error();
  });
  // This step leaves its commit empty. It must neither appear among the commits nor break the
  // reload.
  r.Add("nothing to do", [](Reloader::Commit*) { return util::Error(); });

  clock.Advance(10s);
  ASSERT_FALSE(r.Reload());
  EXPECT_EQ(committed, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Gauges(r), std::make_pair(1.0, start + 10));

  committed.clear();
  secondFault = "line 3: bad";
  clock.Advance(10s);
  util::Error err = r.Reload();
  // Only the failing step is named. "first" still prepared, but its commit must not run.
  EXPECT_EQ(err.Text(), "second: line 3: bad");
  EXPECT_TRUE(committed.empty());
  // A failure sets successful to 0 but leaves the timestamp at the last success, start + 10,
  // though the clock reads start + 20.
  EXPECT_EQ(Gauges(r), std::make_pair(0.0, start + 10));

  secondFault.clear();
  clock.Advance(10s);
  ASSERT_FALSE(r.Reload());
  // After a third 10 s advance, the next success stamps start + 30.
  EXPECT_EQ(Gauges(r), std::make_pair(1.0, start + 30));
}

TEST(ReloaderTest, Route) {
  util::FakeClock clock;
  Reloader r(clock);
  bool fail = false;
  int commits = 0;
  r.Add("settings file x.yaml", [&](Reloader::Commit* c) {
    if (fail) return util::Error::New("modules.m: unknown key \"hots\" (line 4)");
    *c = [&] { ++commits; };
    return util::Error();
  });
  struct Case {
    std::string method;
    bool fail;
    int status;
    std::string body;
    int commits;
  };
  // The commits count is cumulative: the 405 cases and the failing case leave it at 2. The 500
  // body ends in a newline that http::Error adds, since ServeHTTP passes the text without one.
  const Case cases[] = {
      {"POST", false, 200, "", 1},
      {"PUT", false, 200, "", 2},
      {"GET", false, 405, "Only POST or PUT requests allowed", 2},
      {"DELETE", false, 405, "Only POST or PUT requests allowed", 2},
      {"POST", true, 500,
       "failed to reload config: settings file x.yaml: modules.m: unknown key \"hots\" (line 4)\n",
       2},
  };
  for (const Case& c : cases) {
    fail = c.fail;
    http::Request req;
    req.method = c.method;
    req.path = req.target = kReloadPath;
    http::Response rsp;
    r.ServeHTTP(req, rsp);
    EXPECT_EQ(rsp.status, c.status) << c.method;
    EXPECT_EQ(rsp.body, c.body) << c.method;
    EXPECT_EQ(commits, c.commits) << c.method;
  }
}

}  // namespace
}  // namespace server
