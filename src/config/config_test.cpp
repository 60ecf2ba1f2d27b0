/*
 * Tests loading of the bmc section, the scrape settings reader Unpack, and the command-line check,
 * comparing exact error and log texts. The fixture resets the logger before and after each test
 * and writes each case's file into a temporary directory, handing its path to the loader.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "testing/testutil.h"

namespace config {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logger state is process-wide, so it is reset and reinitialized to keep log output from
    // carrying over between tests.
    logger::ResetForTesting();
    logger::InitDefaultLog();
  }
  void TearDown() override { logger::ResetForTesting(); }
  std::string File(const std::string& name, const std::string& text) {
    return dir_.Write(name, text);
  }

  testutil::TempDir dir_;
  // Captures what the logger writes to standard error; each TakeStderr call returns what was
  // captured since the previous one.
  testutil::LogCatcher log_;
};

// Builds an expected section from the fields the table compares; the backend fields stay at their
// empty values.
BMCConfig Want(std::string host, std::string user, std::string password, util::Duration timeout,
               int64_t retries, util::Duration cacheTTL, std::string passwordFile) {
  BMCConfig b;
  b.Host = std::move(host);
  b.User = std::move(user);
  b.Password = std::move(password);
  b.Timeout = timeout;
  b.Retries = retries;
  b.CacheTTL = cacheTTL;
  b.PasswordFile = std::move(passwordFile);
  return b;
}

TEST_F(ConfigTest, LoadBMCConfigValuesAndDefaults) {
  struct Case {
    const char* name;
    std::string text;
    BMCConfig want;
  };
  // Every row expects the defaults filled in when a value is zero or missing: a 10 s timeout and a
  // 30 s cache lifetime. A bare integer is taken as nanoseconds, so "timeout: 10" stays 10 ns
  // rather than becoming the default; scalars decoded into strings keep their text ("0123"), and
  // integers accept a base prefix ("0x3" is 3).
  const Case cases[] = {
      {"empty file", "", Want("", "", "", seconds(10), 0, seconds(30), "")},
      {"comments only", "# nothing\n", Want("", "", "", seconds(10), 0, seconds(30), "")},
      {"no bmc section", "port: 9000\n", Want("", "", "", seconds(10), 0, seconds(30), "")},
      {"null bmc section", "bmc:\n", Want("", "", "", seconds(10), 0, seconds(30), "")},
      {"bare integer timeout is nanoseconds", "bmc:\n  timeout: 10\n",
       Want("", "", "", nanoseconds(10), 0, seconds(30), "")},
      {"zero cache_ttl means unset", "bmc:\n  cache_ttl: 0\n  timeout: 0s\n",
       Want("", "", "", seconds(10), 0, seconds(30), "")},
      {"negative cache_ttl means unset", "bmc:\n  cache_ttl: -5s\n",
       Want("", "", "", seconds(10), 0, seconds(30), "")},
      {"unknown keys ignored", "bmc:\n  host: h\n  colour: red\nother: [1, 2]\n",
       Want("h", "", "", seconds(10), 0, seconds(30), "")},
      {"numbers as text", "bmc:\n  host: 10\n  password: 0123\n  retries: 0x3\n",
       Want("10", "", "0123", seconds(10), 3, seconds(30), "")},
      {"password from a file", "bmc:\n  password_file: /run/credentials/bmc\n",
       Want("", "", "", seconds(10), 0, seconds(30), "/run/credentials/bmc")},
  };
  for (const Case& c : cases) {
    Config cfg;
    util::Error err = LoadBMCConfig(File("c.yaml", c.text), &cfg);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    // The section pointer is set even when the file has no bmc key.
    ASSERT_TRUE(cfg.BMC) << c.name;
    const BMCConfig& b = *cfg.BMC;
    EXPECT_EQ(b.Host, c.want.Host) << c.name;
    EXPECT_EQ(b.Password, c.want.Password) << c.name;
    EXPECT_EQ(b.PasswordFile, c.want.PasswordFile) << c.name;
    EXPECT_EQ(b.Timeout.count(), c.want.Timeout.count()) << c.name;
    EXPECT_EQ(b.Retries, c.want.Retries) << c.name;
    EXPECT_EQ(b.CacheTTL.count(), c.want.CacheTTL.count()) << c.name;
  }
}

TEST_F(ConfigTest, LoadBMCConfigBackendKeys) {
  Config cfg;
  ASSERT_FALSE(LoadBMCConfig(File("c.yaml",
                                  "bmc:\n  host: h\n  backend: native\n  cipher_suite: 17\n"
                                  "  privilege: operator\n  bmc_key: k-g\n  timeout: -1s\n"
                                  "  retries: -2\n"),
                             &cfg));
  EXPECT_EQ(cfg.BMC->Backend, "native");
  EXPECT_EQ(cfg.BMC->CipherSuite, 17);
  EXPECT_EQ(cfg.BMC->Privilege, "operator");
  EXPECT_EQ(cfg.BMC->BMCKey, "k-g");
  // As designed, the section takes these as written.
  EXPECT_EQ(cfg.BMC->Timeout, seconds(-1));
  EXPECT_EQ(cfg.BMC->Retries, -2);
  // Defaults: nothing asked for.
  ASSERT_FALSE(LoadBMCConfig(File("d.yaml", "bmc:\n  host: h\n"), &cfg));
  EXPECT_EQ(cfg.BMC->Backend, "");
  EXPECT_EQ(cfg.BMC->CipherSuite, 0);
  EXPECT_EQ(cfg.BMC->Privilege, "");
}

TEST_F(ConfigTest, LoadBMCConfigFullFile) {
  Config cfg;
  ASSERT_FALSE(LoadBMCConfig(std::string(CORVANE_TESTDATA) + "/config/corvane.yaml", &cfg));
  auto b = cfg.GetBMC();
  EXPECT_EQ(b->Host, "10.0.0.5");
  EXPECT_EQ(b->User, "admin");
  EXPECT_EQ(b->Password, "s3cret: yes");
  EXPECT_EQ(b->Timeout, seconds(5));
  EXPECT_EQ(b->Retries, 2);
  EXPECT_EQ(b->CacheTTL, seconds(60));
}

TEST_F(ConfigTest, LoadBMCConfigErrors) {
  Config cfg;
  // Open and read failures carry different prefixes: a missing file fails at open, while a
  // directory opens but fails at read.
  EXPECT_EQ(LoadBMCConfig(dir_.Path("missing.yaml"), &cfg).Text(),
            "无法打开配置文件: open " + dir_.Path("missing.yaml") + ": no such file or directory");
  EXPECT_EQ(LoadBMCConfig(dir_.path(), &cfg).Text(),
            "读取配置失败: read " + dir_.path() + ": is a directory");

  // Type errors name the YAML tag, the value and the target type with the value's line; long
  // values are shortened in the message, as the "a-very-..." row shows. The last rows come from
  // the section's own checks, reported without the YAML prefix and with the line of the section,
  // except the password conflict, which has no line.
  const std::pair<std::string, std::string> cases[] = {
      {"bmc:\n  host: h\n  timeout: ten\n",
       "解析YAML失败: yaml: line 3: cannot unmarshal !!str `ten` into time.Duration"},
      {"bmc:\n  retries: three\n",
       "解析YAML失败: yaml: line 2: cannot unmarshal !!str `three` into int"},
      {"bmc:\n  timeout: 1.5\n",
       "解析YAML失败: yaml: line 2: cannot unmarshal !!float `1.5` into time.Duration"},
      {"bmc:\n  host: [a]\n", "解析YAML失败: yaml: line 2: cannot unmarshal !!seq into string"},
      {"bmc: somewhere\n",
       "解析YAML失败: yaml: line 1: cannot unmarshal !!str `somewhere` into config.BMCConfig"},
      {"bmc:\n  timeout: a-very-long-value\n",
       "解析YAML失败: yaml: line 2: cannot unmarshal !!str `a-very-...` into time.Duration"},
      {"- a\n- b\n", "解析YAML失败: yaml: line 1: cannot unmarshal !!seq into config.Config"},
      {"bmc:\n  host: a\n  host: b\n",
       "解析YAML失败: yaml: line 3: mapping key \"host\" already defined at line 2"},
      {"bmc: [1\n", "解析YAML失败: yaml: line 2: end of sequence flow not found"},
      {"bmc:\n  host: \x01\n", "解析YAML失败: yaml: control characters are not allowed"},
      {"bmc:\n  host: \xff\xfe\n", "解析YAML失败: yaml: invalid leading UTF-8 octet"},
      {"bmc:\n  password: a\n  password_file: /run/pw\n",
       "bmc: password and password_file cannot both be given"},
      // The keys the design does not have are checked, with their line.
      {"bmc:\n  backend: redfish\n",
       "bmc.backend: unknown backend \"redfish\" (known: ipmitool, native) (line 2)"},
      {"bmc:\n  cipher_suite: 2\n",
       "bmc.cipher_suite: must be 0 (the strongest the BMC offers), 3 or 17 (line 2)"},
      {"bmc:\n  privilege: Admin\n",
       "bmc.privilege: unknown privilege \"Admin\" (known: user, operator, administrator) "
       "(line 2)"},
      {"bmc:\n  host: h\n  bmc_key: secret\n",
       "bmc.bmc_key: bmc_key needs backend: native (line 2)"},
      {"bmc:\n  cipher_suite: many\n",
       "解析YAML失败: yaml: line 2: cannot unmarshal !!str `many` into int"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(LoadBMCConfig(File("bad.yaml", text), &cfg).Text(), want) << text;
  }
}

// Inputs that could exhaust the parser: arbitrary bytes, very deep flow and block nesting, and
// aliases that multiply when expanded. Each must end in a YAML error rather than a crash or a
// hang.
TEST_F(ConfigTest, LoadBMCConfigSurvivesHostileInput) {
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) % 256));
  std::string deep_flow(200000, '[');
  std::string deep_block;
  for (int i = 0; i < 3000; ++i) deep_block += std::string(i, ' ') + "a:\n";
  std::string aliases =
      "a: &a [x, x, x, x]\nb: &b [*a, *a, *a, *a]\nc: &c [*b, *b, *b, *b]\n"
      "bmc:\n  host: [*c, *c, *c]\n";
  for (const std::string& text : {garbage, deep_flow, deep_block, aliases}) {
    Config cfg;
    util::Error err = LoadBMCConfig(File("hostile.yaml", text), &cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("解析YAML失败: yaml: ", 0), 0u) << err.Text();
  }
}

TEST_F(ConfigTest, GetBMCDoesNotStoreTheEmptySection) {
  Config cfg;
  auto b = cfg.GetBMC();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Host, "");
  EXPECT_FALSE(cfg.BMC);
}

TEST_F(ConfigTest, Unpack) {
  // Debug level so the "Use default config" debug line is logged; the first TakeStderr drops what
  // came before.
  logger::Init(nullptr, "debug");
  log_.TakeStderr();
  Settings s;
  // A missing file is not an error: it logs two lines and leaves the settings alone.
  EXPECT_FALSE(Unpack(dir_.Path("none.yaml"), &s));
  EXPECT_EQ(log_.TakeStderr(), "level=error msg=\"" + dir_.Path("none.yaml") +
                                   " file not found\"\n"
                                   "level=debug msg=\"Use default config\"\n");

  // No document at all gives "EOF", while a lone "---" starts an empty document and succeeds.
  EXPECT_EQ(Unpack(File("empty.yaml", ""), &s).Text(), "EOF");
  EXPECT_EQ(Unpack(File("comment.yaml", "# only a comment\n"), &s).Text(), "EOF");
  EXPECT_FALSE(Unpack(File("dashes.yaml", "---\n"), &s));

  ASSERT_FALSE(Unpack(std::string(CORVANE_TESTDATA) + "/config/corvane.yaml", &s));
  EXPECT_EQ(s.ScrapeUri, "https://bmc.example.com/redfish");
  EXPECT_TRUE(s.Insecure);

  Settings t;
  // Only the first document is decoded, so the malformed second one is never seen.
  EXPECT_FALSE(Unpack(File("yes.yaml", "insecure: yes\n---\ninsecure: [\n"), &t));
  EXPECT_TRUE(t.Insecure) << "only the first document counts";

  Settings u;
  // Keys decoded before the type error keep their values.
  EXPECT_EQ(Unpack(File("bad.yaml", "scrape_uri: http://x/\ninsecure: maybe\n"), &u).Text(),
            "yaml: line 2: cannot unmarshal !!str `maybe` into bool");
  EXPECT_EQ(u.ScrapeUri, "http://x/") << "what was read before the fault stays";
  EXPECT_EQ(Unpack(dir_.path(), &u).Text(),
            "yaml: input error: read " + dir_.path() + ": is a directory");
}

TEST_F(ConfigTest, CommandLineCheck) {
  // The flag values are process-wide statics, so RegisterFlags binds this App to them and each
  // Parse here overwrites them.
  cli::App app("corvane");
  RegisterFlags(app);
  // An ftp scheme is rejected, the URI is replaced by the default, and the insecure warning
  // follows.
  ASSERT_EQ(app.Parse({"-s", "ftp://bmc/", "--insecure"}).kind, cli::Outcome::Kind::kRun);
  EXPECT_TRUE(FlagInsecure());
  CheckCommandLine();
  EXPECT_EQ(FlagScrapeURI(), "");
  EXPECT_EQ(
      log_.TakeStderr(),
      "level=warning msg=\"Invalid scrape uri: unsupported scheme: ftp\"\n"
      "level=warning msg=\"Use default scrape uri: \"\n"
      "level=warning msg=\"Insecure mode enabled, this is not recommended for production use.\"\n");

  log_.TakeStderr();
  ASSERT_EQ(app.Parse({"--scrape_uri=https://bmc/x"}).kind, cli::Outcome::Kind::kRun);
  CheckCommandLine();
  EXPECT_EQ(FlagScrapeURI(), "https://bmc/x");
  EXPECT_EQ(log_.TakeStderr(), "");

  // A bare host with no scheme fails URI parsing and is dropped the same way.
  ASSERT_EQ(app.Parse({"-s", "bmc"}).kind, cli::Outcome::Kind::kRun);
  CheckCommandLine();
  EXPECT_EQ(FlagScrapeURI(), "");
  EXPECT_EQ(
      log_.TakeStderr(),
      "level=warning msg=\"Invalid scrape uri: invalid URI format: parse \\\"bmc\\\": invalid "
      "URI for request\"\n"
      "level=warning msg=\"Use default scrape uri: \"\n");
}

}  // namespace
}  // namespace config
