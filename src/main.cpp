// corvane: a Prometheus exporter for the BMC of one server.
//
// Every way the process ends is below, apart from the registration phase's
// one: a BMC section that cannot be loaded ends it with status 1 through the
// plain logger's fatal form, before the command line is looked at.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "check/check.h"
#include "cli/cli.h"
#include "migrate/command.h"
#include "run.h"
#include "util/io.h"
#include "util/rlimit.h"
#include "version.h"

namespace {

// Prints what is left to print and ends the process. Background refresh
// tasks and abandoned requests are not joined, and static destructors do
// not run under them.
[[noreturn]] void End(int status, const std::string& out, const std::string& err) {
  std::fflush(stdout);
  std::fflush(stderr);
  util::WriteAll(STDOUT_FILENO, out);
  util::WriteAll(STDERR_FILENO, err);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Converting ipmi_exporter's module file needs neither the BMC settings,
  // which the registration phase must load, nor the service: it comes first.
  if (migrate::ConvertRequested(args)) {
    std::string out, err;
    int status = migrate::RunConvert(argc > 0 ? argv[0] : "corvane", args, &out, &err);
    End(status, out, err);
  }
  // So does the settings check: the registration phase would stop at a
  // `bmc` section it cannot load, which the check must report instead.
  if (check::CheckRequested(args)) {
    std::string out, err;
    int status = check::RunCheck(argc > 0 ? argv[0] : "corvane", args, &out, &err);
    End(status, out, err);
  }

  util::RaiseOpenFileLimit();
  auto single = corvane::RegistrationPhase(argc > 0 ? argv[0] : "corvane");

  cli::Outcome commandLine;
  util::Error err = corvane::Run("corvane", corvane::kVersion, args, single, &commandLine);

  // --help or a hidden switch: status 0; a malformed command line: status 1.
  if (commandLine.kind != cli::Outcome::Kind::kRun) {
    End(commandLine.ExitStatus(), commandLine.out, commandLine.err);
  }
  // Set-up failed, or the listener failed and the stop sequence ran.
  if (err) End(1, "", err.Text() + "\n");
  // Stopped by SIGINT or SIGTERM.
  End(0, "", "");
}
