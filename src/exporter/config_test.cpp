/*
 * Tests the server settings defaults, how LoadCommonConfig lays a file over them and what it logs,
 * plus the --config and -h flags. Each fixture test starts from a freshly initialised default
 * logger whose stderr lines are caught, and writes its files into a temporary directory.
 */
#include "exporter/config.h"

#include <gtest/gtest.h>

#include "testing/testutil.h"

namespace exporter {
namespace {

class CommonConfigTest : public ::testing::Test {
 protected:
  // Resetting then initialising gives each test the default log, so captured lines have the
  // level=... msg=... form; TearDown resets again so later tests start clean.
  void SetUp() override {
    logger::ResetForTesting();
    logger::InitDefaultLog();
  }
  void TearDown() override { logger::ResetForTesting(); }
  // Every call uses the same file name, corvane.yaml, in the test's directory.
  std::string File(const std::string& text) { return dir_.Write("corvane.yaml", text); }
  static void ExpectDefaults(const Config& c) {
    Config d = DefaultConfig();
    EXPECT_EQ(c.Logging.Level, d.Logging.Level);
    EXPECT_EQ(c.Logging.LogPath, d.Logging.LogPath);
    EXPECT_EQ(c.Logging.MaxSize, d.Logging.MaxSize);
    EXPECT_EQ(c.Logging.MaxAge, d.Logging.MaxAge);
    EXPECT_EQ(c.Address, d.Address);
    EXPECT_EQ(c.Port, d.Port);
    EXPECT_EQ(c.MetricsPath, d.MetricsPath);
  }

  testutil::TempDir dir_;
  testutil::LogCatcher log_;
};

TEST_F(CommonConfigTest, Defaults) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.Logging.Level, "debug");
  EXPECT_EQ(c.Logging.LogPath, "/var/log/exporter.log");
  EXPECT_EQ(c.Logging.MaxSize, "10MB");
  // 604800000000000 ns is 168 hours (168 × 3600 s × 10^9), the 168h default.
  EXPECT_EQ(c.Logging.MaxAge.count(), 604800000000000);
  EXPECT_EQ(c.Address, "127.0.0.1");
  EXPECT_EQ(c.Port, 8080);
  EXPECT_EQ(c.MetricsPath, "/metrics");
}

TEST_F(CommonConfigTest, MissingFileKeepsDefaults) {
  Config c = DefaultConfig();
  LoadCommonConfig(dir_.Path("none.yaml"), &c);
  ExpectDefaults(c);
  // A missing file logs the read error and the fallback, and leaves the values as they were.
  EXPECT_EQ(log_.TakeStderr(), "level=error msg=\"Failed to read config file: open " +
                                   dir_.Path("none.yaml") +
                                   ": no such file or directory\"\n"
                                   "level=info msg=\"Use default config\"\n");
}

// An empty file and the bmc_only.yaml test file both count as loaded yet change nothing.
TEST_F(CommonConfigTest, EmptyAndBMCOnlyFilesLoadDefaults) {
  for (const std::string& path :
       {File(""), std::string(CORVANE_TESTDATA) + "/config/bmc_only.yaml"}) {
    // Drains the output of earlier loads so each check sees only this one.
    log_.TakeStderr();
    Config c = DefaultConfig();
    LoadCommonConfig(path, &c);
    ExpectDefaults(c);
    EXPECT_EQ(log_.TakeStderr(), "level=info msg=\"Loaded config file from: " + path +
                                     "\"\n"
                                     "level=info msg=\"CommonConfig file loaded\"\n");
  }
}

TEST_F(CommonConfigTest, FileValuesReplaceDefaults) {
  Config c = DefaultConfig();
  LoadCommonConfig(std::string(CORVANE_TESTDATA) + "/config/corvane.yaml", &c);
  EXPECT_EQ(c.Logging.Level, "info");
  EXPECT_EQ(c.Logging.LogPath, "/tmp/corvane-test/exporter.log");
  EXPECT_EQ(c.Logging.MaxSize, "20MiB");
  EXPECT_EQ(c.Logging.MaxAge, std::chrono::hours(24));
  EXPECT_EQ(c.Address, "0.0.0.0");
  EXPECT_EQ(c.Port, 9000);
  EXPECT_EQ(c.MetricsPath, "/bmc/metrics");

  // Keys left out, or given without a value, keep what was there.
  Config d = DefaultConfig();
  LoadCommonConfig(File("port: 9000\nlog:\n  level: warn\naddress:\n"), &d);
  EXPECT_EQ(d.Port, 9000);
  EXPECT_EQ(d.Logging.Level, "warn");
  EXPECT_EQ(d.Logging.MaxSize, "10MB");
  EXPECT_EQ(d.Address, "127.0.0.1");
}

TEST_F(CommonConfigTest, ParseFailuresAreLoggedAndKeepDecodedValues) {
  Config c = DefaultConfig();
  LoadCommonConfig(File("address: 0.0.0.0\nport: abc\nlog:\n  max_age: ten\nmetricsPath: /m\n"),
                   &c);
  EXPECT_EQ(c.Address, "0.0.0.0");
  EXPECT_EQ(c.Port, 8080);
  EXPECT_EQ(c.Logging.MaxAge, std::chrono::hours(168));
  EXPECT_EQ(c.MetricsPath, "/m");
  EXPECT_EQ(log_.TakeStderr(),
            "level=error msg=\"Failed to parse config file: yaml: line 2: cannot unmarshal !!str "
            "`abc` into int; line 4: cannot unmarshal !!str `ten` into time.Duration\"\n"
            "level=info msg=\"Use default config\"\n");

  log_.TakeStderr();
  Config d = DefaultConfig();
  // An unclosed flow sequence is a syntax error, so nothing is decoded; the line number is
  // yaml-cpp's, so only the prefix is checked.
  LoadCommonConfig(File("port: [9000\n"), &d);
  ExpectDefaults(d);
  std::string log = log_.TakeStderr();
  EXPECT_EQ(log.rfind("level=error msg=\"Failed to parse config file: yaml: line ", 0), 0u) << log;
  EXPECT_NE(log.find("level=info msg=\"Use default config\"\n"), std::string::npos);

  Config e = DefaultConfig();
  // A scalar where the log mapping belongs is a type error naming that record, logger.Config.
  LoadCommonConfig(File("log: debug\n"), &e);
  ExpectDefaults(e);
  log = log_.TakeStderr();
  EXPECT_NE(log.find("cannot unmarshal !!str `debug` into logger.Config"), std::string::npos)
      << log;
}

// The flag value is empty before any parse; parsing no arguments stores the default path, -c
// replaces it, and -h gives a help outcome whose text lists both flags.
TEST(ExporterFlagsTest, ConfigFlagAndHelpLetter) {
  cli::App app("corvane");
  RegisterFlags(app);
  EXPECT_EQ(FlagConfigPath(), "");
  ASSERT_EQ(app.Parse({}).kind, cli::Outcome::Kind::kRun);
  EXPECT_EQ(FlagConfigPath(), "/etc/travik-exporter/corvane.yaml");
  ASSERT_EQ(app.Parse({"-c", "/etc/other.yaml"}).kind, cli::Outcome::Kind::kRun);
  EXPECT_EQ(FlagConfigPath(), "/etc/other.yaml");
  cli::Outcome help = app.Parse({"-h"});
  EXPECT_EQ(help.kind, cli::Outcome::Kind::kHelp);
  EXPECT_NE(help.err.find("  -h, --help"), std::string::npos);
  EXPECT_NE(help.err.find("  -c, --config=\"/etc/travik-exporter/corvane.yaml\""),
            std::string::npos);
}

}  // namespace
}  // namespace exporter
