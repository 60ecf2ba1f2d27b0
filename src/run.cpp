#include "run.h"

#include <thread>

#include <fmt/format.h>

#include "cli/cli.h"
#include "config/config.h"
#include "exporter/config.h"
#include "exporter/registry.h"
#include "logger/logger.h"
#include "metrics/bmc.h"
#include "prom/registry.h"
#include "server/ratelimit_middleware.h"
#include "server/server.h"

namespace corvane {

void RegistrationPhase(const std::string& argv0) {
  cli::InitCommandLine(argv0);
  config::RegisterFlags(cli::CommandLine());
  exporter::RegisterFlags(cli::CommandLine());
  exporter::CreateDefault();
  metrics::SetUpCollectors(*exporter::Default());
  server::RegisterRateLimitFlags(cli::CommandLine());
}

util::Error Run(const std::string& name, std::string version, const std::vector<std::string>& args) {
  logger::InitDefaultLog();
  if (version.empty()) version = "1.0.0";
  auto promReg = std::make_shared<prom::Registry>();
  auto exitSignal = std::make_shared<server::ExitSignal>();
  server::Server s(name, version, promReg, exitSignal);
  s.PrintVersion();

  if (util::Error err = s.SetUp(args)) {
    logger::Error("SetUp error: " + err.Text());
    return err;
  }

  std::thread([&s] {
    if (util::Error err = s.Run()) {
      logger::Error("Run error: " + err.Text());
      s.Error = err;
    }
    s.Exit();
  }).detach();

  exitSignal->Wait();
  s.Stop();
  logger::Info("Exit exporter server completed");
  return s.Error;
}

}  // namespace corvane
