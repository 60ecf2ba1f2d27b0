/*
 * Tests for the ipmi_exporter module-file converter, driven through ConvertIpmiExporter and read
 * back with yaml-cpp. The Convert helper runs each conversion, requires success, and parses the
 * output so that every case also proves the text is YAML with a `modules` mapping. The tests cover
 * two fixture files compared byte for byte, then one module with one setting at a time, modules
 * that are left out, names and passwords with awkward characters, passwords kept out of remarks,
 * and whole-file errors. Remarks are mostly compared as "LINE WHERE" strings built by Places, or
 * as "WHERE: TEXT" prefixes.
 */
#include "migrate/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "testing/testutil.h"
#include "util/strings.h"

namespace migrate {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testutil::ReadFixture;

// "LINE WHERE" of each remark, for compact expectations.
std::vector<std::string> Places(const std::vector<Remark>& rs) {
  // For example, a Remark of {33, "modules.default.exclude_sensor_ids"} becomes "33
  // modules.default.exclude_sensor_ids"; the text is dropped, so these expectations pin places
  // only.
  std::vector<std::string> out;
  for (const Remark& r : rs) out.push_back(std::to_string(r.line) + " " + r.where);
  return out;
}

// Converts and checks that the output is YAML with a modules mapping.
Conversion Convert(const std::string& text, YAML::Node* modules = nullptr,
                   const std::string& source = "test.yml") {
  // A conversion error is reported but does not stop the test, so the output checks below still
  // run on whatever was produced.
  Conversion c;
  util::Error err = ConvertIpmiExporter(text, source, &c);
  EXPECT_FALSE(err) << err.Text();
  YAML::Node root;
  // Parsing inside try turns a YAML exception into a reported failure with the output attached,
  // instead of ending the test with an uncaught exception.
  try {
    root = YAML::Load(c.yaml);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "output is not YAML: " << e.what() << "\n" << c.yaml;
  }
  // This holds even when every module is left out, because the output then starts with "modules:
  // {}", which is still a mapping.
  EXPECT_TRUE(root["modules"].IsMap()) << c.yaml;
  // Only the `modules` subtree is handed back, so callers index modules by name directly.
  if (modules) *modules = root["modules"];
  return c;
}

// Each fixture's expected output file, refusals and notes are pinned exactly, so any change in
// wording, order or line numbers shows up here.
TEST(ConvertIpmiExporter, TheDocumentedExampleFiles) {
  struct Case {
    const char* input;
    const char* want;
    std::vector<std::string> refused, notes;
  } const cases[] = {
      {"migrate/ipmi_remote.yml",
       "migrate/ipmi_remote.corvane.yaml",
       {"33 modules.default.exclude_sensor_ids", "52 modules.thatspecialhost.driver",
        "62 modules.thatspecialhost.workaround_flags", "66 modules.thatspecialhost.custom_args",
        "73 modules.advanced.driver", "81 modules.advanced.collector_cmd",
        "84 modules.advanced.custom_args"},
       {"8 modules", "19 modules.default.privilege"}},
      {"migrate/ipmi_local.yml",
       "migrate/ipmi_local.corvane.yaml",
       {"6 modules.default", "16 modules.default.exclude_sensor_ids"},
       {"5 modules"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    YAML::Node modules;
    const std::string input = c.input;
    // The source passed in is the fixture's base name, e.g. "ipmi_remote.yml" from
    // "migrate/ipmi_remote.yml", because it is written into the output's first comment. If there
    // were no slash, rfind would give npos, and npos + 1 wraps to 0, keeping the whole name.
    Conversion got = Convert(ReadFixture(c.input), &modules, input.substr(input.rfind('/') + 1));
    EXPECT_EQ(got.yaml, ReadFixture(c.want));
    EXPECT_EQ(Places(got.refused), c.refused);
    EXPECT_EQ(Places(got.notes), c.notes);
    // Every user and password reads back as the input had it.
    YAML::Node in = YAML::Load(ReadFixture(c.input))["modules"];
    for (auto it = in.begin(); it != in.end(); ++it) {
      const std::string name = it->first.Scalar();
      if (it->second["user"]) {
        EXPECT_EQ(modules[name]["user"].Scalar(), it->second["user"].Scalar());
      }
      if (it->second["pass"]) {
        EXPECT_EQ(modules[name]["password"].Scalar(), it->second["pass"].Scalar());
      }
    }
  }
}

// One module "m" with the given settings after a user and password.
std::string Module(const std::string& settings) {
  // Because user and pass always come first, their remarks never mix with those of the setting
  // under test. The only exceptions are the cases that repeat user or pass on purpose.
  return "modules:\n  m:\n    user: u\n    pass: p\n" + settings;
}

// Each case converts module "m" and checks the lines that must or must not appear, plus at most
// one refusal and at most one note.
TEST(ConvertIpmiExporter, EachSetting) {
  struct Case {
    std::string settings;
    std::vector<std::string> lines;        // must be in the module's output
    std::string refused;                   // "" for none; else where + ": " + a part of the text
    std::string note;                      // the same for a note; "-" for none at all
    std::vector<std::string> absent = {};  // must not be in the output
  };
  // This driver and privilege pair produces no remark of its own, so the cases built on it see
  // only the remarks from the added setting.
  const std::string both = "    driver: LAN_2_0\n    privilege: admin\n";
  // The timeout cases trace milliseconds to a duration. For example, 90000 becomes 1m30s. The
  // largest value, 4294967295 (the top of an unsigned 32-bit number), becomes 4294967.295 s, which
  // is 1193h plus 167.295 s, giving 1193h2m47.295s. One more than that is refused.
  const std::vector<Case> cases = {
      // Driver: LAN_2_0 is what corvane speaks.
      {"    driver: LAN_2_0\n    privilege: admin\n", {}, "", "-", {"driver"}},
      {"    driver: lan_2_0\n    privilege: admin\n", {}, "", "-"},
      {"    driver: LAN\n    privilege: admin\n", {}, "modules.m.driver: LAN is IPMI 1.5", "-"},
      {"    driver: KCS\n    privilege: admin\n", {}, "modules.m.driver: KCS is an in-band", "-"},
      {"    driver: FOO\n    privilege: admin\n", {}, "modules.m.driver: \"FOO\" is not", "-"},
      {"    privilege: admin\n",
       {},
       "",
       "modules.m: no driver: ipmi_exporter's FreeIPMI then "
       "speaks IPMI 1.5"},
      // Privilege: corvane's sessions are ADMINISTRATOR unless told.
      {both, {}, "", "-", {"privilege"}},
      {"    driver: LAN_2_0\n    privilege: ADMIN\n", {}, "", "-", {"privilege"}},
      {"    driver: LAN_2_0\n    privilege: operator\n", {"privilege: operator"}, "", "-"},
      {"    driver: LAN_2_0\n    privilege: user\n",
       {"privilege: user"},
       "",
       "modules.m.privilege: user: corvane's bmc collector also reads the LAN configuration"},
      {"    driver: LAN_2_0\n    privilege: user\n    collectors: [ipmi]\n",
       {"privilege: user"},
       "",
       "-"},
      {"    driver: LAN_2_0\n    privilege: root\n",
       {},
       "modules.m.privilege: \"root\" is not",
       "-",
       {"privilege"}},
      {"    driver: LAN_2_0\n", {}, "", "modules.m: no privilege: ", {"privilege"}},
      // Timeout: milliseconds in, a duration out.
      {both + "    timeout: 10000\n", {"timeout: 10s  #"}, "", "-"},
      {both + "    timeout: 1500\n", {"timeout: 1.5s  #"}, "", "-"},
      {both + "    timeout: 90000\n", {"timeout: 1m30s  #"}, "", "-"},
      {both + "    timeout: 250\n", {"timeout: 250ms  #"}, "", "-"},
      {both + "    timeout: 4294967295\n", {"timeout: 1193h2m47.295s  #"}, "", "-"},
      {both + "    timeout: 0\n", {}, "", "-", {"timeout"}},
      {both + "    timeout: 10s\n",
       {},
       "modules.m.timeout: must be a whole number",
       "-",
       {"timeout"}},
      {both + "    timeout: -5\n", {}, "modules.m.timeout: must be a whole number", "-"},
      {both + "    timeout: 1.5\n", {}, "modules.m.timeout: must be a whole number", "-"},
      {both + "    timeout: 4294967296\n", {}, "modules.m.timeout: must be a whole number", "-"},
      // Collectors: ipmi_exporter's default differs from corvane's.
      {both,
       {"collectors: [bmc, ipmi, chassis, dcmi]  # ipmi_exporter's default",
        "extra_metrics: [sensors, status]"},
       "",
       "-"},
      {both + "    collectors: [sel, dcmi]\n",
       {"collectors: [sel, dcmi]\n"},
       "",
       "-",
       {"extra_metrics"}},
      {both + "    collectors: [ipmi, ipmi]\n", {"collectors: [ipmi]\n"}, "", "-"},
      {both + "    collectors: [bmc, sm-lan-mode]\n",
       {"collectors: [bmc]\n"},
       "modules.m.collectors: sm-lan-mode: corvane has no collector",
       "-"},
      {both + "    collectors: [chassis, bmc-watchdog]\n",
       {"collectors: [chassis]\n"},
       "modules.m.collectors: bmc-watchdog: corvane has no watchdog collector",
       "-"},
      {both + "    collectors: [bmc, nope]\n",
       {"collectors: [bmc]\n"},
       "modules.m.collectors: \"nope\" is not one of",
       "-"},
      // Exclusions, workarounds, commands.
      {both + "    exclude_sensor_ids: []\n", {}, "", "-"},
      {both + "    exclude_sensor_ids: [2, 29]\n",
       {},
       "modules.m.exclude_sensor_ids: corvane has no",
       "-"},
      {both + "    workaround_flags: [opensesspriv]\n",
       {},
       "",
       "modules.m.workaround_flags: opensesspriv: not needed"},
      {both + "    workaround_flags: [OpenSessPriv]\n",
       {},
       "",
       "modules.m.workaround_flags: OpenSessPriv: not needed"},
      {both + "    workaround_flags: [spinpoll]\n",
       {},
       "",
       "modules.m.workaround_flags: spinpoll: dropped: it changes in-band drivers only"},
      {both + "    workaround_flags: [endianseq]\n",
       {},
       "",
       "modules.m.workaround_flags: endianseq: dropped: it changes IPMI 1.5 sessions only"},
      {both + "    workaround_flags: [intel20]\n",
       {},
       "modules.m.workaround_flags: intel20: corvane",
       "-"},
      {both + "    workaround_flags: [bogus]\n",
       {},
       "modules.m.workaround_flags: \"bogus\" is not one of",
       "-"},
      {both + "    workaround_flags: opensesspriv\n",
       {},
       "modules.m.workaround_flags: must be a list",
       "-"},
      {both + "    collector_cmd: {}\n    custom_args: {}\n", {}, "", "-"},
      {both + "    collector_cmd:\n      ipmi: sudo\n",
       {},
       "modules.m.collector_cmd: corvane runs",
       "-"},
      {both + "    custom_args:\n      ipmi: [--bridge-sensors]\n",
       {},
       "modules.m.custom_args: corvane runs",
       "-"},
      // What is not ipmi_exporter's.
      {both + "    foo: 1\n", {}, "modules.m: unknown setting \"foo\"", "-", {"foo"}},
      {both + "    pass: other\n",
       {"password: \"p\""},
       "modules.m.pass: given twice",
       "-",
       {"other"}},
      {both + "    user:\n", {"user: \"u\""}, "modules.m.user: given twice", "-"},
  };
  // Refusals and notes are flattened to "WHERE: TEXT" so that each case can match a prefix of one
  // remark.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Conversion got = Convert(Module(c.settings));
    // Each wanted line is matched with the module body's four-space indent in front of it.
    for (const std::string& l : c.lines) EXPECT_THAT(got.yaml, HasSubstr("    " + l));
    for (const std::string& a : c.absent) EXPECT_THAT(got.yaml, testing::Not(HasSubstr(a)));
    std::vector<std::string> refused, notes;
    for (const Remark& r : got.refused) refused.push_back(r.where + ": " + r.text);
    // Notes placed on "modules" itself are skipped, so each case sees only the notes on its own
    // module.
    for (const Remark& r : got.notes)
      if (r.where != "modules") notes.push_back(r.where + ": " + r.text);
    // An empty `refused` means none may be produced. Otherwise exactly one refusal must exist and
    // start with the wanted text.
    if (c.refused.empty()) {
      EXPECT_THAT(refused, ElementsAre());
    } else {
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_THAT(refused[0], testing::StartsWith(c.refused));
    }
    // For notes, "-" demands none at all, while "" leaves the notes unchecked. Cases with an empty
    // `note` therefore test only lines and refusals.
    if (c.note == "-") {
      EXPECT_THAT(notes, ElementsAre());
    } else if (!c.note.empty()) {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_THAT(notes[0], testing::StartsWith(c.note));
    }
  }

  // An empty first one is the one given (as a YAML reader looking the key up
  // finds it), not a gap for the second to fill.
  Conversion got = Convert(
      "modules:\n  m:\n    user: u\n    pass:\n    pass: second\n    driver: LAN_2_0\n"
      "    privilege: admin\n");
  EXPECT_THAT(got.yaml, testing::Not(HasSubstr("password")));
  EXPECT_THAT(Places(got.refused), ElementsAre("5 modules.m.pass"));
}

// Each case is a single module that must vanish entirely, leaving an empty `modules` mapping with
// the reason given in the first refusal.
TEST(ConvertIpmiExporter, ModulesThatCannotBeExpressedAreLeftOut) {
  const std::string ok = "    user: u\n    pass: p\n    driver: LAN_2_0\n    privilege: admin\n";
  struct Case {
    std::string text;
    std::string refused;
  } const cases[] = {
      // corvane's empty list would mean all five collectors.
      {"modules:\n  m:\n" + ok + "    collectors: []\n", "modules.m.collectors: an empty list"},
      {"modules:\n  m:\n" + ok + "    collectors: [sm-lan-mode]\n",
       "modules.m.collectors: sm-lan-mode"},
      {"modules:\n  m:\n" + ok + "    collectors: bmc\n", "modules.m.collectors: must be a list"},
      {"modules:\n  m: [1, 2]\n", "modules.m: must be a mapping"},
      {"modules:\n  " + std::string(65, 'x') + ":\n" + ok, "modules: a module name must be"},
      {"modules:\n  [a, b]:\n" + ok, "modules: a module name must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    YAML::Node modules;
    Conversion got = Convert(c.text, &modules);
    // Zero modules, together with the "modules: {}" prefix, shows the refused module left no
    // partial entry behind.
    EXPECT_EQ(modules.size(), 0u);
    EXPECT_THAT(got.yaml, testing::StartsWith("modules: {}"));
    ASSERT_FALSE(got.refused.empty());
    EXPECT_THAT(got.refused[0].where + ": " + got.refused[0].text, testing::StartsWith(c.refused));
  }

  // The other modules carry on; a module given twice keeps the first.
  YAML::Node modules;
  Conversion got = Convert(
      "modules:\n  a:\n" + ok + "    collectors: []\n  b:\n" + ok + "  b:\n    user: second\n",
      &modules);
  EXPECT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules["b"]["user"].Scalar(), "u");
  EXPECT_THAT(Places(got.refused), ElementsAre("7 modules.a.collectors", "13 modules"));
}

// Each module name and password goes through the converter and must read back identical. The
// expected password is taken from a YAML reader's decoding of the input, not written out by hand.
TEST(ConvertIpmiExporter, TextsReadBackExactly) {
  // Module names and passwords, as YAML double-quoted texts of the input.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"true", R"("with \"quotes\" and \\ back\\slash")"},
      {"my module", R"("line\nbreak\ttab\u2028sep\x7fdel\x01")"},
      {"a:b", R"("ünïcödé 密码 🔑")"},
      {"'q'", R"("#not a comment")"},
      {"no", R"("  leading and trailing  ")"},
      {"123", R"("")"},
  };
  for (const auto& [name, pass] : cases) {
    SCOPED_TRACE(name);
    // The name is always double-quoted in the input, so names like "true", "no" and "123" reach
    // the converter as text.
    const std::string text = "modules:\n  \"" + name + "\":\n    user: \"u\"\n    pass: " + pass +
                             "\n    driver: LAN_2_0\n    privilege: admin\n";
    const std::string want = YAML::Load(text)["modules"].begin()->second["pass"].Scalar();
    YAML::Node modules;
    Conversion got = Convert(text, &modules);
    // Exactly one module must survive, so a name or password that broke the output would show up
    // as a missing module or a parse failure.
    ASSERT_EQ(modules.size(), 1u) << got.yaml;
    EXPECT_EQ(modules.begin()->first.Scalar(), name);
    EXPECT_EQ(modules.begin()->second["password"].Scalar(), want);
    // Whatever the texts hold, each setting keeps its own line.
    for (const std::string& line : util::Split(got.yaml, "\n")) {
      EXPECT_TRUE(line.empty() || line[0] == '#' || line == "modules:" || line.rfind("  ", 0) == 0)
          << line;
      // The tab, DEL and \x01 characters from the input may appear only in escaped form, never as
      // raw bytes.
      EXPECT_EQ(line.find_first_of("\t\x7f\x01"), std::string::npos) << line;
      EXPECT_THAT(line, testing::Not(HasSubstr("\xe2\x80\xa8")));
    }
  }
}

// Every setting of module `a` is refused, and module `b` adds more, so at least six refusals must
// exist. That guards against the loop below passing trivially over empty lists.
TEST(ConvertIpmiExporter, PasswordsNeverReachTheRemarks) {
  const std::string secret = "Sup3r-S3cret";
  Conversion got = Convert(
      "modules:\n  a:\n    pass: " + secret +
      "\n    driver: LAN\n    privilege: root\n    timeout: soon\n    workaround_flags: [x]\n"
      "  b:\n    user: u\n    pass: \"" +
      secret + "\xff\"\n    custom_args: {ipmi: [-x]}\n    collectors: [nope, ipmi]\n");
  ASSERT_GE(got.refused.size(), 6u);
  for (const auto* list : {&got.refused, &got.notes})
    for (const Remark& r : *list) EXPECT_THAT(r.text, testing::Not(HasSubstr(secret)));
  // A password that is not UTF-8 cannot be written into YAML: refused.
  EXPECT_THAT(Places(got.refused), testing::Contains("10 modules.b.pass"));
  EXPECT_EQ(got.yaml.find(secret + "\xff"), std::string::npos);
}

// Each input must fail with an error whose text starts with the given prefix. The output must also
// be emptied, which is why it is set to "stale" first.
TEST(ConvertIpmiExporter, WholeFileErrors) {
  struct Case {
    const char* text;
    const char* want;
  } const cases[] = {
      {"", "no modules"},
      {"# only a comment\n", "no modules"},
      {"foo: 1\n", "no modules: the file has no modules key"},
      {"modules: []\n", "no modules: modules must map"},
      {"modules: {}\n", "no modules: modules must map"},
      {"modules:\n", "no modules: modules must map"},
      {"modules: [1, 2\n", "not YAML: "},
      {"- a\n- b\n", "no modules: the file holds no YAML mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Conversion got;
    got.yaml = "stale";
    util::Error err = ConvertIpmiExporter(c.text, "x.yml", &got);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), testing::StartsWith(c.want));
    EXPECT_TRUE(got.yaml.empty());
  }

  // Settings beside modules are refused; the modules still convert.
  Conversion got = Convert(
      "global: 1\nmodules:\n  m:\n    user: u\n    pass: p\n    driver: LAN_2_0\n"
      "    privilege: admin\nmodules:\n  n: {}\n");
  EXPECT_THAT(Places(got.refused), ElementsAre("1 global", "8 modules"));
}

TEST(FormatRemark, FileLinePlaceAndKind) {
  EXPECT_EQ(FormatRemark("ipmi.yml", {52, "modules.x.driver", "why"}, true),
            "ipmi.yml:52: modules.x.driver: not carried over: why");
  EXPECT_EQ(FormatRemark("ipmi.yml", {0, "modules", "do this"}, false),
            "ipmi.yml: modules: note: do this");
}

}  // namespace
}  // namespace migrate
