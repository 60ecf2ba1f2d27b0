// The command line with the program's real flag set; the input is split at
// NUL bytes into arguments.
#include "cli/cli.h"
#include "config/config.h"
#include "exporter/config.h"
#include "fuzz_util.h"
#include "server/ratelimit_middleware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  std::vector<std::string> args;
  if (size > 0) args = fuzz::SplitAt(fuzz::Text(data, size), '\0');
  // The same declarations, in the same order, as the registration phase.
  cli::App app("corvane");
  config::RegisterFlags(app);
  exporter::RegisterFlags(app);
  server::RegisterRateLimitFlags(app);
  cli::Outcome o = app.Parse(args);
  if (o.kind == cli::Outcome::Kind::kRun) config::CheckCommandLine();
  return 0;
}
