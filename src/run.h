// The main routine: the registration phase, then the life of the service.
#ifndef CORVANE_RUN_H_
#define CORVANE_RUN_H_

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "target/target.h"
#include "util/error.h"

namespace corvane {

// Declares the flags, creates the collector registry, loads the BMC section
// and builds the single-BMC target, in this order, and returns the target.
// A BMC section that cannot be loaded ends the process with status 1 (the
// plain logger's fatal form).
std::shared_ptr<target::Target> RegistrationPhase(const std::string& argv0);

// The whole life of the service after the registration phase: set-up,
// serving until SIGINT or SIGTERM or a failed listener, the stop sequence.
// When the command line asks for help or is malformed, *commandLine says so
// and Run returns at once without an error. Otherwise the error is why
// set-up or serving failed; none after a stop by signal.
// `single` gets what the settings file's `extra_metrics` asks.
util::Error Run(const std::string& name, std::string version, const std::vector<std::string>& args,
                std::shared_ptr<target::Target> single, cli::Outcome* commandLine);

}  // namespace corvane

#endif  // CORVANE_RUN_H_
