// The converter as a command: corvane --config.convert-ipmi-exporter=FILE
// prints corvane's modules on standard output and what did not carry over
// on standard error. It runs before anything of the service, so that it
// works on a machine without corvane's own settings.
#ifndef CORVANE_MIGRATE_COMMAND_H_
#define CORVANE_MIGRATE_COMMAND_H_

#include <string>
#include <vector>

#include "cli/cli.h"

namespace migrate {

// Declares the flag on the service's command line, so that --help and the
// manual list it. Registration phase.
void RegisterConvertFlag(cli::App& app);

// True when the arguments (after the program path) give the flag, before
// any "--".
bool ConvertRequested(const std::vector<std::string>& args);

// Runs the conversion the arguments ask for. The only flag it takes is the
// converter's own (and --help). Exit status 0 when every setting of every
// module carried over, 1 otherwise: something refused, a file that cannot
// be read or converted, or a malformed command line. `program` is argv[0].
int RunConvert(const std::string& program, const std::vector<std::string>& args, std::string* out,
               std::string* err);

}  // namespace migrate

#endif  // CORVANE_MIGRATE_COMMAND_H_
