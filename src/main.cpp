// corvane: a Prometheus exporter for the BMC of one server.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "run.h"
#include "version.h"

int main(int argc, char** argv) {
  corvane::RegistrationPhase(argc > 0 ? argv[0] : "corvane");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  util::Error err = corvane::Run("corvane", corvane::kVersion, args);
  int status = 0;
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    status = 1;
  }
  // Background refresh tasks and abandoned requests are not joined: the
  // process ends here, without running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
