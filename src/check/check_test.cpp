/*
 * Table tests for CheckSettings that compare the whole list of findings, which pins message
 * wording, line numbers and order. An end-to-end test of RunCheck runs against files in a
 * temporary directory and checks what goes to each stream and the exit status.
 */
#include "check/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testutil.h"

namespace check {
namespace {

// Each bad file gives exactly the problems listed, in file order, each with
// its line.
TEST(CheckSettingsTest, BadFiles) {
  // want is compared as a whole, so a missing, extra or reordered finding fails the case.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"typo in the bmc section",
       "bmc:\n  hots: 10.0.0.1\n  user: admin\n",
       {"line 2: bmc: unknown key \"hots\""}},
      {"typo at the top",
       "metricPath: /m\nport: 9290\n",
       {"line 1: settings: unknown key \"metricPath\" (known: bmc, log, address, port, "
        "metricsPath, extra_metrics, sensors_stale_after, scrape_uri, insecure, modules, "
        "fleet)"}},
      {"durations without a unit",
       "bmc:\n  timeout: 10\n  cache_ttl: 0\nsensors_stale_after: 90\nlog:\n  max_age: 3600\n"
       "modules:\n  m:\n    cache_ttl: 60\nfleet:\n  scrape_timeout: 15\n",
       {"line 2: bmc.timeout: a duration needs a unit: 10 is read as 10ns (write 10s for seconds)",
        "line 4: sensors_stale_after: a duration needs a unit: 90 is read as 90ns (write 90s for "
        "seconds)",
        "line 6: log.max_age: a duration needs a unit: 3600 is read as 3600ns (write 3600s for "
        "seconds)",
        "line 9: modules.m.cache_ttl: a duration needs a unit: 60 is read as 60ns (write 60s for "
        "seconds)",
        "line 11: fleet.scrape_timeout: a duration needs a unit: 15 is read as 15ns (write 15s "
        "for seconds)"}},
      {"wrong types",
       "port: eighty\ninsecure: maybe\nbmc:\n  retries: [1]\n  timeout: soon\n",
       {"line 1: port: cannot unmarshal !!str `eighty` into int",
        "line 2: insecure: cannot unmarshal !!str `maybe` into bool",
        "line 4: bmc.retries: cannot unmarshal !!seq into int",
        "line 5: bmc.timeout: cannot unmarshal !!str `soon` into time.Duration"}},
      {"values start-up takes oddly or refuses",
       "bmc:\n  timeout: -5s\n  backend: fast\nlog:\n  level: verbose\n  max_size: 10XB\n"
       "  colour: red\nport: 70000\nmetricsPath: /healthz\nextra_metrics: [sensors, power]\n",
       {"line 2: bmc.timeout: must not be negative",
        "line 3: bmc.backend: unknown backend \"fast\" (known: ipmitool, native)",
        "line 5: log.level: unknown level \"verbose\" (known: debug, info, warn): start-up takes "
        "it as warn",
        "line 6: log.max_size: unhandled size name: xb",
        "line 7: log: unknown key \"colour\" (known: level, log_path, max_size, max_age)",
        "line 8: port: must be 0 to 65535",
        "line 9: metricsPath: the path is taken by another route",
        "line 10: extra_metrics: unknown name \"power\" (known: sensors, status, process, "
        "ipmi_exporter)"}},
      {"keys given twice",
       "port: 1\nbmc:\n  user: a\n  user: b\nport: 2\n",
       {"line 4: bmc: key \"user\" given twice", "line 5: settings: key \"port\" given twice"}},
      {"modules, by start-up's own reader",
       "modules:\n  m:\n    retries: 20\n    hots: x\n    targets: [10.0.0.0/33]\n",
       {"line 3: modules.m.retries: must be 0 to 10", "line 4: modules.m: unknown key \"hots\"",
        "line 5: modules.m: targets: \"10.0.0.0/33\": prefix length must be 0 to 32"}},
      {"not YAML", "bmc: [\n", {"yaml: line 2: end of sequence flow not found"}},
      {"not a mapping", "- a\n", {"line 1: settings: must be a mapping of keys to values"}},
  };
  // The case name is printed on failure so the failing row can be found.
  for (const Case& c : cases) {
    EXPECT_EQ(CheckSettings(c.text), c.want) << c.name;
  }
}

TEST(CheckSettingsTest, CleanFiles) {
  // An empty file has no document and yields no findings.
  EXPECT_EQ(CheckSettings(""), std::vector<std::string>{});
  // Values at the edges that must pass: a cache_ttl of 0, a level in capitals, quoted empty
  // strings, a size with a known unit, and modules and fleet sections that start-up's reader
  // accepts.
  EXPECT_EQ(CheckSettings("bmc:\n  host: 10.0.0.1\n  user: admin\n  password: pw\n"
                          "  timeout: 10s\n  cache_ttl: 0\n  retries: 2\n"
                          "log:\n  level: INFO\n  max_size: 10MB\n  max_age: 168h\n"
                          "address: \"\"\nport: 9290\nmetricsPath: /metrics\n"
                          "extra_metrics: [sensors, status]\nsensors_stale_after: 90s\n"
                          "scrape_uri: \"\"\ninsecure: false\n"
                          "modules:\n  default:\n    user: u\n    timeout: 5s\n"
                          "    targets: [10.0.0.0/24]\nfleet:\n  max_children: 4\n"),
            std::vector<std::string>{});
}

// The command: files named on its command line, output in promtool's
// shape, the exit status.
TEST(RunCheckTest, Command) {
  // Write returns the full path, which goes straight onto the command line.
  testutil::TempDir dir;
  const std::string good = dir.Write("good.yaml", "port: 9290\n");
  const std::string bad = dir.Write("bad.yaml", "bmc:\n  hots: x\n  timeout: 10\n");
  // The user "u" is given twice, which makes this web file fail. The test asks only for some
  // FAILED line, not its wording.
  const std::string web = dir.Write("web.yml", "basic_auth_users:\n  u: notahash\n  u: twice\n");
  std::string out, err;
  // -c is the short form of --config. A clean file prints Checking and SUCCESS on out and nothing
  // on err.
  EXPECT_EQ(RunCheck("/usr/bin/corvane", {"--config.check", "-c", good}, &out, &err), 0);
  EXPECT_EQ(out, "Checking " + good + "\n  SUCCESS: " + good + " is valid\n");
  EXPECT_EQ(err, "");

  out.clear();
  // Findings go to err as one FAILED line each, in file order, while out still gets the Checking
  // line.
  EXPECT_EQ(RunCheck("corvane", {"--config.check", "--config", bad}, &out, &err), 1);
  EXPECT_EQ(out, "Checking " + bad + "\n");
  EXPECT_EQ(err,
            "  FAILED: line 2: bmc: unknown key \"hots\"\n"
            "  FAILED: line 3: bmc.timeout: a duration needs a unit: 10 is read as 10ns (write "
            "10s for seconds)\n");

  out.clear();
  err.clear();
  // The settings file is clean, but the bad web file alone makes the status 1.
  EXPECT_EQ(
      RunCheck("corvane", {"--config.check", "-c", good, "--web.config.file", web}, &out, &err), 1);
  EXPECT_NE(out.find("Checking " + web), std::string::npos);
  EXPECT_NE(err.find("  FAILED: "), std::string::npos) << err;

  out.clear();
  err.clear();
  // A missing file is reported with the reading error's text.
  EXPECT_EQ(RunCheck("corvane", {"--config.check", "-c", dir.Path("missing.yaml")}, &out, &err), 1);
  EXPECT_NE(err.find("no such file"), std::string::npos) << err;

  err.clear();
  // The check command does not declare --port, so parsing fails before any file is read. The
  // message starts with the program name taken from argv[0].
  EXPECT_EQ(RunCheck("corvane", {"--config.check", "--port", "1"}, &out, &err), 1);
  EXPECT_EQ(err, "corvane: error: unknown long flag '--port', try --help\n");
}

}  // namespace
}  // namespace check
