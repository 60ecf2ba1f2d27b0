/*
 * Tests the command-line parser through App and Outcome, using a flag set declared the way the
 * program's registration phase declares it. Each fixture test gets a fresh App bound to a fresh
 * Flags, so declaration order, defaults and help layout are the same every time; one test builds
 * its own App to declare a name twice. Several tests call Parse repeatedly on one App and rely on
 * each call starting every flag from its empty value, then its default.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

// The program's own flag set, declared as the registration phase does.
struct Flags {
  std::string scrape_uri;
  bool insecure = false;
  std::string config;
  util::Duration interval{0};
  int64_t size = 0;
  bool use_ratelimit = false;

  // Declares the flags in the order the help text expects; reordering these calls changes the
  // Usage() lines that HelpText compares byte for byte.
  explicit Flags(App& app) {
    app.Flag("scrape_uri", "Scrape URI").Short('s').String(&scrape_uri);
    app.Flag("insecure", "Ignore server certificate if using https, Default: false.")
        .Bool(&insecure);
    // Only gives the built-in help flag its short letter; the usage still lists it first, ahead of
    // flags declared before this call.
    app.HelpFlag().Short('h');
    app.Flag("config", "Configuration file")
        .Short('c')
        .Default("/etc/travik-exporter/corvane.yaml")
        .String(&config);
    app.Flag("rate_limit_interval", "rate limit interval").Default("1s").Duration(&interval);
    app.Flag("rate_limit_size", "rate limit size").Default("100").Int(&size);
    app.Flag("use_ratelimit", "use rate limit").Bool(&use_ratelimit);
  }
};

class CliTest : public ::testing::Test {
 protected:
  App app{"corvane"};
  Flags flags{app};
};

TEST_F(CliTest, FlagsHoldEmptyValuesUntilParsed) {
  EXPECT_EQ(flags.config, "");
  EXPECT_EQ(flags.size, 0);
  Outcome o = app.Parse({});
  EXPECT_EQ(o.kind, cli::Outcome::Kind::kRun);
  EXPECT_EQ(flags.config, "/etc/travik-exporter/corvane.yaml");
  EXPECT_EQ(flags.interval, std::chrono::seconds(1));
  EXPECT_EQ(flags.size, 100);
  EXPECT_FALSE(flags.insecure);
  EXPECT_EQ(flags.scrape_uri, "");
}

TEST_F(CliTest, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::string scrape;
  };
  // Each row gives the arguments, then the expected config and scrape_uri. A value after '=' runs
  // to the end of the argument, so "--config=a=b" yields "a=b" and "--config=" yields an empty
  // value; a flag left out keeps its default, as in the scrape_uri-only row.
  const Case cases[] = {
      {{"--config", "/a.yaml"}, "/a.yaml", ""},
      {{"--config=/a.yaml"}, "/a.yaml", ""},
      {{"--config=a=b"}, "a=b", ""},
      {{"--config="}, "", ""},
      {{"-c", "/a.yaml"}, "/a.yaml", ""},
      {{"-c/a.yaml"}, "/a.yaml", ""},
      {{"-s", "http://x/", "-c", "/b"}, "/b", "http://x/"},
      {{"--scrape_uri=http://x/?a=1"}, "/etc/travik-exporter/corvane.yaml", "http://x/?a=1"},
      {{"--config", "--", "/d"}, "/d", ""},
  };
  // One App parses every row in turn; a row that leaves scrape_uri out sees it empty only because
  // each Parse starts over from the empty values.
  for (const Case& c : cases) {
    Outcome o = app.Parse(c.args);
    EXPECT_EQ(o.kind, cli::Outcome::Kind::kRun) << c.args[0] << ": " << o.err;
    EXPECT_EQ(flags.config, c.config) << c.args[0];
    EXPECT_EQ(flags.scrape_uri, c.scrape) << c.args[0];
  }
}

TEST_F(CliTest, SwitchesAndTypedValues) {
  // Integers accept a base prefix ("0x10" is 16) and durations accept compound units ("1m30s" is
  // 90 s).
  ASSERT_EQ(app.Parse({"--insecure", "--use_ratelimit", "--rate_limit_size=0x10",
                       "--rate_limit_interval", "1m30s"})
                .kind,
            Outcome::Kind::kRun);
  EXPECT_TRUE(flags.insecure);
  EXPECT_TRUE(flags.use_ratelimit);
  EXPECT_EQ(flags.size, 16);
  EXPECT_EQ(flags.interval, std::chrono::seconds(90));

  // --no-insecure turns a switch off, and a negative number written after '=' is taken as the
  // value, not as a flag.
  ASSERT_EQ(app.Parse({"--no-insecure", "--rate_limit_size=-5"}).kind, cli::Outcome::Kind::kRun);
  EXPECT_FALSE(flags.insecure);
  EXPECT_EQ(flags.size, -5);
  // Parsing again starts from the defaults, not from the last values.
  EXPECT_FALSE(flags.use_ratelimit);
}

TEST_F(CliTest, ErrorLines) {
  // Each row gives the arguments and the reason placed inside the fixed error line. A flag-looking
  // word is not taken as a value ("--config --insecure"), a switch takes no "=value" (the text
  // after '=' is reported as an argument), and one flag given under its short and then its long
  // name counts as repeated.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--x"}, "unknown long flag '--x'"},
      {{"--x=1"}, "unknown long flag '--x'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-"}, "unknown short flag '-'"},
      {{"--config"}, "expected argument for flag '--config'"},
      {{"-c"}, "expected argument for flag '-c'"},
      {{"--config", "--insecure"}, "expected argument for flag '--config'"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"--rate_limit_size=abc"}, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"--rate_limit_size", "99999999999999999999"},
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {{"--rate_limit_interval=ten"}, "time: invalid duration \"ten\""},
      {{"extra"}, "unexpected argument 'extra'"},
      {{"--insecure=false"}, "unexpected argument 'false'"},
      {{"--", "--insecure"}, "unexpected argument '--insecure'"},
      {{"-c", "a", "--config", "b"}, "flag 'config' cannot be repeated"},
  };
  for (const auto& [args, reason] : cases) {
    Outcome o = app.Parse(args);
    EXPECT_EQ(o.kind, cli::Outcome::Kind::kError) << args[0];
    EXPECT_EQ(o.err, "corvane: error: " + reason + ", try --help\n") << args[0];
    EXPECT_EQ(o.out, "");
  }
}

// A flag whose name, default and padding overflow the column gets its help on the next line,
// indented to the help column; long help text wraps at the same width.
TEST_F(CliTest, HelpText) {
  const std::string want =
      "usage: corvane [<flags>]\n"
      "\n"
      "Flags:\n"
      "  -h, --help                    Show context-sensitive help (also try\n"
      "                                --help-long and --help-man).\n"
      "  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"
      "      --insecure                Ignore server certificate if using https,\n"
      "                                Default: false.\n"
      "  -c, --config=\"/etc/travik-exporter/corvane.yaml\"  \n"
      "                                Configuration file\n"
      "      --rate_limit_interval=1s  rate limit interval\n"
      "      --rate_limit_size=100     rate limit size\n"
      "      --use_ratelimit           use rate limit\n"
      "\n";
  EXPECT_EQ(app.Usage(), want);
  Outcome o = app.Parse({"--help"});
  EXPECT_EQ(o.kind, cli::Outcome::Kind::kHelp);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, app.Usage());
  EXPECT_EQ(app.Parse({"-h"}).err, app.Usage());
  // Help asked for before a fault still answers; a fault before it wins.
  EXPECT_EQ(app.Parse({"-h", "extra"}).kind, cli::Outcome::Kind::kHelp);
  EXPECT_EQ(app.Parse({"--bogus", "-h"}).kind, cli::Outcome::Kind::kError);
}

TEST_F(CliTest, HiddenSwitchesPrintOnStandardOutput) {
  for (const char* sw : {"--help-long", "--help-man", "--completion-bash",
                         "--completion-script-bash", "--completion-script-zsh"}) {
    // Each hidden switch answers on standard output and is absent from the flag listing in Usage.
    Outcome o = app.Parse({sw});
    EXPECT_EQ(o.kind, cli::Outcome::Kind::kHelp) << sw;
    EXPECT_EQ(o.err, "") << sw;
    EXPECT_FALSE(o.out.empty()) << sw;
    EXPECT_EQ(app.Usage().find(std::string("\n      ") + sw), std::string::npos)
        << sw << " is listed";
  }
  EXPECT_NE(app.Parse({"--completion-bash"}).out.find("--config\n"), std::string::npos);
  EXPECT_NE(app.Parse({"--completion-script-bash"}).out.find("complete -F"), std::string::npos);
}

TEST(CliDeclarationTest, AFlagDeclaredTwiceFailsEveryParse) {
  App app("corvane");
  std::string a, b;
  app.Flag("config", "first").String(&a);
  app.Flag("config", "second").String(&b);
  // The failure does not depend on the arguments: an empty list and a help request both get the
  // declared-twice error with status 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
    Outcome o = app.Parse(args);
    EXPECT_EQ(o.kind, Outcome::Kind::kError);
    EXPECT_EQ(o.ExitStatus(), 1);
    EXPECT_EQ(o.err, "corvane: error: flag 'config' declared twice, try --help\n");
  }
}

}  // namespace
}  // namespace cli
