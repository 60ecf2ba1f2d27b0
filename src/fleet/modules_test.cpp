/*
 * Tests how fleet settings are read from YAML text: which texts give no fleet at all, which
 * defaults fill keys that are left out, and how each bad entry becomes a start-up error that names
 * its place. Each case parses into a fresh FleetConfig. It then checks the modules map, the
 * per-module allow-lists built after parsing, and the values of the fleet section.
 */
#include "fleet/modules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/testutil.h"

namespace fleet {
namespace {

using namespace std::chrono_literals;

TEST(FleetConfigTest, NoModulesIsNoFleet) {
  // Empty text, a lone comment, other top-level keys, text that is not YAML, and a key that only
  // starts with "modules" all give no error and no fleet.
  for (const char* text :
       {"", "# only a comment\n", "port: 9000\n", "{{{ not yaml", "modulesx: {}\n"}) {
    FleetConfig f;
    EXPECT_FALSE(ParseFleetConfig(text, &f)) << text;
    EXPECT_FALSE(f.present) << text;
  }
  FleetConfig f;
  // A file that cannot be read is also no fleet and no error, because reporting it is left to the
  // server settings' reader.
  EXPECT_FALSE(LoadFleetConfig("/nonexistent/corvane.yaml", &f));
  EXPECT_FALSE(f.present);
}

TEST(FleetConfigTest, ModulesAndDefaults) {
  testutil::TempDir dir;
  // The file ends in a newline, but only its path is checked here, through PasswordFile.
  std::string pwfile = dir.Write("pw", "from-file\n");
  FleetConfig f;
  util::Error err = ParseFleetConfig(R"(
port: 9290
modules:
  default:
    user: admin
    password: s3cret
    targets: [10.0.3.0/24, bmc1.example.net]
  dell:
    user: root
    password_file: )" + pwfile + R"(
    timeout: 2s
    retries: 1
    cache_ttl: 1m
    collectors: [bmc, ipmi]
    extra_metrics: [sensors]
    targets: ["fd00::/64"]
fleet:
  max_children: 3
  target_idle: 90s
)",
                                     &f);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(f.present);
  ASSERT_EQ(f.Modules.size(), 2u);
  const Module& d = f.Modules.at("default");
  EXPECT_EQ(d.BMC.User, "admin");
  EXPECT_EQ(d.BMC.Password, "s3cret");
  // The default module sets none of these keys, so the checks pin the reader's defaults: a 10 s
  // timeout, a 30 s cache TTL, no retries, and this exact collector order.
  EXPECT_EQ(d.BMC.Timeout, 10s);
  EXPECT_EQ(d.BMC.CacheTTL, 30s);
  EXPECT_EQ(d.BMC.Retries, 0);
  EXPECT_EQ(d.Collectors, (std::vector<std::string>{"bmc", "chassis", "dcmi", "sel", "ipmi"}));
  Address t;
  ASSERT_FALSE(ParseTarget("10.0.3.9", &t));
  EXPECT_TRUE(f.Allow.at("default").Allows(t));
  const Module& dell = f.Modules.at("dell");
  EXPECT_EQ(dell.BMC.PasswordFile, pwfile);
  EXPECT_EQ(dell.BMC.Timeout, 2s);
  EXPECT_EQ(dell.BMC.Retries, 1);
  EXPECT_EQ(dell.BMC.CacheTTL, 1min);
  EXPECT_EQ(dell.Collectors, (std::vector<std::string>{"bmc", "ipmi"}));
  EXPECT_TRUE(dell.Extras.Sensors);
  EXPECT_FALSE(dell.Extras.Status);
  EXPECT_FALSE(f.Allow.at("dell").Allows(t));

  EXPECT_EQ(f.MaxChildren, 3);
  // Only max_children and target_idle were given, so the queue size, target and sensor limits,
  // timeout offset and scrape timeout here are the defaults.
  EXPECT_EQ(f.QueueSize, 12);
  EXPECT_EQ(f.MaxTargets, 1000);
  EXPECT_EQ(f.TargetIdle, 90s);
  EXPECT_EQ(f.MaxSensors, 1000);
  EXPECT_EQ(f.TimeoutOffset, 500ms);
  EXPECT_EQ(f.ScrapeTimeout, 10s);

  // A module with no settings at all contacts nothing.
  ASSERT_FALSE(ParseFleetConfig("modules:\n  empty:\n", &f));
  // BuildAllowLists still makes an Allow entry for a module that has no targets, so at() finds it
  // and it allows nothing.
  EXPECT_TRUE(f.Allow.at("empty").empty());
}

// Every problem is a start-up error that names its place.
TEST(FleetConfigTest, Problems) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"modules: [a, b]\n", "modules: must be a mapping"},
      {"modules:\n  m: 3\n", "modules.m: must be a mapping"},
      {"modules:\n  m:\n    pasword: x\n", "modules.m: unknown key \"pasword\" (line 3)"},
      {"modules:\n  m:\n    user: a\n    user: b\n", "key \"user\" given twice"},
      {"modules:\n  m:\n    retries: many\n", "modules.m.retries: yaml: line 3: cannot unmarshal"},
      {"modules:\n  m:\n    retries: -1\n", "modules.m.retries: must be 0 to 10"},
      {"modules:\n  m:\n    timeout: -1s\n", "modules.m.timeout: must not be negative"},
      {"modules:\n  m:\n    cache_ttl: soon\n", "modules.m.cache_ttl: yaml"},
      {"modules:\n  m:\n    collectors: [bmc, fans]\n", "unknown collector \"fans\""},
      {"modules:\n  m:\n    collectors: bmc\n", "modules.m.collectors: must be a list of strings"},
      {"modules:\n  m:\n    extra_metrics: [everything]\n", "unknown name \"everything\""},
      {"modules:\n  m:\n    extra_metrics: [sensors, process]\n",
       "\"process\" is for the exporter's own page"},
      {"modules:\n  m:\n    targets: [10.0.0.0/33]\n", "targets: \"10.0.0.0/33\""},
      {"modules:\n  m:\n    targets: [[a]]\n", "must be a list of strings"},
      {"modules:\n  m:\n    password: a\n    password_file: /etc/hostname\n",
       "either password or password_file"},
      {"modules:\n  m:\n    password_file: /nonexistent/pw\n",
       "modules.m.password_file: cannot be read"},
      {"modules:\n  m:\nfleet:\n  max_children: -1\n", "fleet.max_children: must be 0"},
      {"modules:\n  m:\nfleet:\n  queue: 3\n", "fleet: unknown key \"queue\""},
      {"modules:\n  m:\nfleet:\n  target_idle: -5m\n", "fleet.target_idle: must not be negative"},
      {"modules:\n  m:\nfleet: 5\n", "fleet: must be a mapping"},
      {"fleet:\n  max_children: 4\n", "fleet: given without a modules map"},
      {"modules:\n  m:\nfleet:\n  max_sensors: 20000\n", "fleet.max_sensors: must be 0"},
      // The connection keys are the `bmc` section's, read strictly here.
      {"modules:\n  m:\n    host: 10.0.0.1\n", "modules.m: unknown key \"host\" (line 3)"},
      {"modules:\n  m:\n    backend: redfish\n",
       "modules.m.backend: unknown backend \"redfish\" (known: ipmitool, native) (line 3)"},
      {"modules:\n  m:\n    cipher_suite: 4\n", "modules.m.cipher_suite: must be 0"},
      {"modules:\n  m:\n    privilege: root\n", "modules.m.privilege: unknown privilege \"root\""},
      {"modules:\n  m:\n    bmc_key: k\n", "modules.m.bmc_key: bmc_key needs backend: native"},
      {"modules:\n  m:\n    backend: native\n    bmc_key: " + std::string(21, 'k') + "\n",
       "modules.m.bmc_key: must be at most 20 bytes (line 4)"},
  };
  for (const Case& c : cases) {
    FleetConfig f;
    util::Error err = ParseFleetConfig(c.text, &f);
    // Each case must fail, and only a fragment of the message is matched, so the wording around it
    // may change without breaking the test.
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.text << "\n" << err.Text();
    // Every message starts with the same prefix, whichever section or key failed.
    EXPECT_EQ(err.Text().rfind("invalid fleet settings: ", 0), 0u) << err.Text();
    // A failed parse leaves no modules behind, because ParseFleetConfig resets *out before it
    // reads.
    EXPECT_TRUE(f.Modules.empty());
  }
  // All problems at once.
  FleetConfig f;
  // Two modules each have one unknown key, and both keys must appear in the single error, so
  // reading does not stop at the first problem.
  util::Error err = ParseFleetConfig("modules:\n  a:\n    x: 1\n  b:\n    y: 2\n", &f);
  EXPECT_NE(err.Text().find("\"x\""), std::string::npos);
  EXPECT_NE(err.Text().find("\"y\""), std::string::npos);
}

}  // namespace
}  // namespace fleet
