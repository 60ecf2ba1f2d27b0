/*
 * Checks LoadExtraMetrics against files written one at a time into a temporary directory, each
 * case overwriting the same `c.yaml` and reading it into a fresh default ExtraMetrics. The first
 * test covers texts that must load without error: absent keys, empty lists, repeated names, a zero
 * limit, and texts that do not parse or are not a mapping. The second covers texts that must fail,
 * comparing the whole message after the common "invalid settings in <path>: " prefix.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/testutil.h"

namespace config {
namespace {

using std::chrono::seconds;

TEST(ExtraMetricsTest, ReadsTheListAndTheLimit) {
  struct Case {
    const char* text;
    bool sensors, status;
    util::Duration staleAfter;
  };
  // The repeated `status` entry shows that repeats are accepted, and `sensors_stale_after: 0`
  // stays 0 here rather than being replaced by a derived default.
  const Case cases[] = {
      {"port: 9000\n", false, false, seconds(0)},
      {"", false, false, seconds(0)},
      {"extra_metrics:\n", false, false, seconds(0)},
      {"extra_metrics: []\n", false, false, seconds(0)},
      {"extra_metrics: [sensors]\n", true, false, seconds(0)},
      {"extra_metrics:\n  - status\n  - sensors\n  - status\n", true, true, seconds(0)},
      {"extra_metrics: [status]\nsensors_stale_after: 2m\n", false, true, seconds(120)},
      {"sensors_stale_after: 0\n", false, false, seconds(0)},
      // Not YAML at all: the server settings' reader says so; nothing is on.
      {"extra_metrics: [sensors\n", false, false, seconds(0)},
      {"- extra_metrics\n", false, false, seconds(0)},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    ExtraMetrics em;
    // The path returned by Write is passed straight to the loader, so each iteration reads the
    // text it just wrote.
    util::Error err = LoadExtraMetrics(dir.Write("c.yaml", c.text), &em);
    EXPECT_FALSE(err) << c.text << err.Text();
    EXPECT_EQ(em.Sensors, c.sensors) << c.text;
    EXPECT_EQ(em.Status, c.status) << c.text;
    EXPECT_EQ(em.SensorsStaleAfter, c.staleAfter) << c.text;
  }
  ExtraMetrics added;
  EXPECT_FALSE(
      LoadExtraMetrics(dir.Write("c.yaml", "extra_metrics: [ipmi_exporter, process]\n"), &added));
  EXPECT_TRUE(added.Process && added.IPMIExporter && !added.Sensors && !added.Status);
  ExtraMetrics em;
  // A file that does not exist is not an error and leaves every switch off.
  EXPECT_FALSE(LoadExtraMetrics(dir.Path("missing.yaml"), &em));
  EXPECT_FALSE(em.Sensors || em.Status || em.Process || em.IPMIExporter);
}

TEST(ExtraMetricsTest, BadValuesAreErrorsThatNameTheLine) {
  testutil::TempDir dir;
  const std::string path = dir.Path("c.yaml");
  // Type errors carry their line inside the YAML message, while range and name errors lead with
  // "line N:".
  const std::pair<const char*, std::string> cases[] = {
      {"port: 1\nextra_metrics: sensors\n",
       "extra_metrics: yaml: line 2: cannot unmarshal !!str `sensors` into []string"},
      {"extra_metrics: {sensors: true}\n",
       "extra_metrics: yaml: line 1: cannot unmarshal !!map into []string"},
      {"extra_metrics:\n  - [sensors]\n",
       "extra_metrics: yaml: line 2: cannot unmarshal !!seq into string"},
      {"extra_metrics: [sensors, everything]\n",
       "line 1: extra_metrics: unknown name \"everything\" (known: sensors, status, process, "
       "ipmi_exporter)"},
      {"extra_metrics: [Sensors]\n",
       "line 1: extra_metrics: unknown name \"Sensors\" (known: sensors, status, process, "
       "ipmi_exporter)"},
      {"extra_metrics: [\"\"]\n",
       "line 1: extra_metrics: unknown name \"\" (known: sensors, status, process, ipmi_exporter)"},
      {"extra_metrics: [sensors]\nextra_metrics: [bogus]\n",
       "line 2: mapping key \"extra_metrics\" already defined at line 1"},
      {"sensors_stale_after: soon\n",
       "sensors_stale_after: yaml: line 1: cannot unmarshal !!str `soon` into time.Duration"},
      {"sensors_stale_after: -5s\n", "line 1: sensors_stale_after: must not be negative: -5s"},
  };
  for (const auto& [text, want] : cases) {
    ExtraMetrics em;
    dir.Write("c.yaml", text);
    EXPECT_EQ(LoadExtraMetrics(path, &em).Text(), "invalid settings in " + path + ": " + want)
        << text;
    // Even where a valid name such as `sensors` precedes an unknown one, a failing file switches
    // nothing on.
    EXPECT_FALSE(em.Sensors || em.Status) << "nothing is switched on by a bad file: " << text;
  }
  ExtraMetrics em;
  // Both problems are reported in line order, joined by "; ", so one start-up shows every mistake.
  dir.Write("c.yaml", "extra_metrics: [x]\nsensors_stale_after: -1s\n");
  EXPECT_EQ(LoadExtraMetrics(path, &em).Text(),
            "invalid settings in " + path +
                ": line 1: extra_metrics: unknown name \"x\" (known: sensors, status, process, "
                "ipmi_exporter); line 2: "
                "sensors_stale_after: must not be negative: -1s");
}

}  // namespace
}  // namespace config
