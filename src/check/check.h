// The settings check: corvane --config.check reads the settings file (and
// the web configuration file, when given) strictly, prints every problem
// with its line, and exits 0 or 1 without starting the service, as
// `promtool check config` does for Prometheus. Start-up itself stays as
// lenient as it is: what the check reports is what start-up ignores, takes
// oddly (a duration without a unit is nanoseconds) or stops at.
#ifndef CORVANE_CHECK_CHECK_H_
#define CORVANE_CHECK_CHECK_H_

#include <string>
#include <vector>

#include "cli/cli.h"

namespace check {

// Every problem of the settings text, in the order of the file, each as
// "line N: <place>: <what>" ("line 3: bmc: unknown key \"hots\""); none for
// a file start-up takes exactly as written.
std::vector<std::string> CheckSettings(const std::string& text);

// Declares the switch on the service's command line, so that --help and the
// manual list it. Registration phase.
void RegisterCheckFlag(cli::App& app);

// True when the arguments (after the program path) give the switch, before
// any "--".
bool CheckRequested(const std::vector<std::string>& args);

// Runs the check the arguments ask for. It takes --config/-c (the settings
// file; the default path without it), --web.config.file and --help. Exit
// status 0 when every file is clean, 1 otherwise (a problem, a file that
// cannot be read, a malformed command line). `program` is argv[0].
int RunCheck(const std::string& program, const std::vector<std::string>& args, std::string* out,
             std::string* err);

}  // namespace check

#endif  // CORVANE_CHECK_CHECK_H_
