/*
 * Table-driven tests of the convert command. ConvertRequested is checked on argument lists.
 * RunConvert is checked on files written to a temporary directory and on a sample from the test
 * data, for exit status, the start of standard output and a part of standard error.
 */
#include "migrate/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testutil.h"

namespace migrate {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// The flag counts with its value joined or separate, even an empty one, but not under a longer
// name or after "--".
TEST(ConvertRequested, OnlyTheFlagItselfBeforeTheEndOfFlags) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  } const cases[] = {
      {{"--config.convert-ipmi-exporter=ipmi.yml"}, true},
      {{"--config.convert-ipmi-exporter", "ipmi.yml"}, true},
      {{"--web.config.file=w.yml", "--config.convert-ipmi-exporter="}, true},
      {{}, false},
      {{"-c", "corvane.yaml"}, false},
      {{"--config.convert-ipmi-exporterx=ipmi.yml"}, false},
      {{"--", "--config.convert-ipmi-exporter=ipmi.yml"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(ConvertRequested(c.args), c.want);
  }
}

// Besides file errors, covers --help winning over a valid conversion: status 0, nothing on
// standard output and the flag's listing in the error text.
TEST(RunConvert, StatusOutputAndErrors) {
  testutil::TempDir dir;
  const std::string clean = dir.Write("clean.yml",
                                      "modules:\n  default:\n    user: admin\n    pass: pw\n"
                                      "    driver: LAN_2_0\n    privilege: admin\n"
                                      "    timeout: 5000\n    workaround_flags: [opensesspriv]\n");
  // A fuller module file whose seven refusals give status 1.
  const std::string remote = std::string(CORVANE_TESTDATA) + "/migrate/ipmi_remote.yml";
  // 2 MiB of '#' goes past ReadBounded's 1 MiB limit.
  const std::string huge = dir.Write("huge.yml", "modules:\n" + std::string(2 << 20, '#'));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a start of standard output, or "" for none
    std::string err;  // a part of standard error, or "" for none
  } const cases[] = {
      // Everything carried over: the notes alone do not fail it.
      {{"--config.convert-ipmi-exporter=" + clean},
       0,
       "# corvane's modules, converted from ipmi_exporter's clean.yml.\n",
       clean + ":8: modules.default.workaround_flags: note: opensesspriv: not needed"},
      {{"--config.convert-ipmi-exporter", remote},
       1,
       "# corvane's modules",
       remote + ":52: modules.thatspecialhost.driver: not carried over: LAN is IPMI 1.5"},
      {{"--config.convert-ipmi-exporter", remote},
       1,
       "#",
       "corvane: 7 setting(s) not carried over; the modules above hold the rest\n"},
      {{"--config.convert-ipmi-exporter=" + dir.Path("missing.yml")},
       1,
       "",
       "corvane: open " + dir.Path("missing.yml") + ": no such file or directory\n"},
      {{"--config.convert-ipmi-exporter=" + huge}, 1, "", "larger than 1 MiB"},
      {{"--config.convert-ipmi-exporter=" + dir.Write("empty.yml", "")},
       1,
       "",
       "empty.yml: no modules"},
      {{"--config.convert-ipmi-exporter="}, 1, "", "needs the path"},
      {{"--config.convert-ipmi-exporter"}, 1, "", "expected argument for flag"},
      {{"--config.convert-ipmi-exporter=" + clean, "--web.config.file=w.yml"},
       1,
       "",
       "corvane: error: unknown long flag '--web.config.file', try --help"},
      {{"--config.convert-ipmi-exporter=" + clean, "--help"},
       0,
       "",
       "--config.convert-ipmi-exporter=CONFIG.CONVERT-IPMI-EXPORTER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string out, err;
    // The program path's base name, "corvane", starts every message.
    EXPECT_EQ(RunConvert("/usr/bin/corvane", c.args, &out, &err), c.status);
    // An expected output of "" demands empty standard output, while an expected error of ""
    // matches anything, as every string holds the empty one.
    if (c.out.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_THAT(out, StartsWith(c.out));
    }
    EXPECT_THAT(err, HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace migrate
