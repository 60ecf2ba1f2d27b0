#include "run.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "check/check.h"
#include "cli/cli.h"
#include "config/config.h"
#include "config/settings.h"
#include "exporter/config.h"
#include "exporter/registry.h"
#include "fleet/fleet.h"
#include "ipmi/subprocess.h"
#include "logger/logger.h"
#include "migrate/command.h"
#include "prom/process.h"
#include "prom/registry.h"
#include "server/ratelimit_middleware.h"
#include "server/server.h"
#include "server/webconfig_flag.h"
#include "target/backend.h"
#include "target/target.h"
#include "util/stdlog.h"
#include "version.h"

namespace corvane {

std::shared_ptr<target::Target> RegistrationPhase(const std::string& argv0) {
  // The C library loads the time zone on first use, under a lock of its own,
  // and keeps the zone names that localtime_r hands out for good. Loading it
  // before the collectors' threads start gives every later reader a plain
  // happens-before edge (and ThreadSanitizer nothing to report).
  tzset();
  cli::InitCommandLine(argv0);
  config::RegisterFlags(cli::CommandLine());
  exporter::RegisterFlags(cli::CommandLine());
  exporter::CreateDefault();
  std::shared_ptr<target::Target> single = target::SetUpCollectors(*exporter::Default());
  server::RegisterRateLimitFlags(cli::CommandLine());
  server::RegisterWebConfigFlag(cli::CommandLine());
  server::RegisterLifecycleFlag(cli::CommandLine());
  migrate::RegisterConvertFlag(cli::CommandLine());
  check::RegisterCheckFlag(cli::CommandLine());
  return single;
}

util::Error Run(const std::string& name, std::string version, const std::vector<std::string>& args,
                std::shared_ptr<target::Target> single, cli::Outcome* commandLine) {
  logger::InitDefaultLog();
  if (version.empty()) version = kProjectVersion;
  auto promReg = std::make_shared<prom::Registry>();
  auto exitSignal = std::make_shared<server::ExitSignal>();
  // Never freed: a request still running after the 1 s stop limit and the
  // detached serving task go on using the Server (and through it the metrics
  // registry) until the process ends, which follows right after Run.
  server::Server& s = *new server::Server(name, version, promReg, exitSignal);
  s.PrintVersion();
  // The multi-target route, when the --config file has modules.
  // With --web.enable-lifecycle its modules and targets are reloaded.
  s.ExtraRoutes = [&s](http::Mux& mux) {
    if (!s.Lifecycle) return fleet::Install(exporter::FlagConfigPath(), mux);
    fleet::ReloadStep reload;
    if (util::Error err = fleet::Install(exporter::FlagConfigPath(), mux, &reload)) return err;
    s.Lifecycle->Add("settings file " + exporter::FlagConfigPath(), std::move(reload));
    // The single-BMC page keeps the `bmc` section it started with (its
    // background refreshes run on): a reload only says when it changed.
    config::Config atStart;
    (void)config::LoadBMCConfig(config::kConfigPath, &atStart);
    s.Lifecycle->Add("bmc section", [first = *atStart.GetBMC()](server::Reloader::Commit* commit) {
      config::Config now;
      if (!config::LoadBMCConfig(config::kConfigPath, &now) && !(*now.GetBMC() == first))
        *commit = [] { logger::Warn("bmc section changed: takes effect at the next start"); };
      return util::Error();
    });
    return util::Error();
  };
  // The exporter's own process_* families, off until `extra_metrics` lists
  // "process".
  auto process = std::make_shared<prom::ProcessCollector>();
  process->SetEnabled(false);
  if (util::Error err = promReg->Register(process)) return err;
  // What `extra_metrics` asks of the single-BMC page, read once, before
  // serving: the first page already has it.
  s.ReadAdditions = [single, process] {
    config::ExtraMetrics em;
    if (util::Error err = config::LoadExtraMetrics(exporter::FlagConfigPath(), &em)) return err;
    process->SetEnabled(em.Process);
    if (single) single->SetExtraMetrics(em);
    return util::Error();
  };

  if (util::Error err = s.SetUp(args, commandLine)) {
    logger::Error("SetUp error: " + err.Text());
    return err;
  }
  if (commandLine->kind != cli::Outcome::Kind::kRun) return {};

  std::thread([&s] {
    if (util::Error err = s.Run()) {
      logger::Error("Run error: " + err.Text());
      s.Error = err;
    }
    s.Exit();
  }).detach();

  exitSignal->Wait();
  s.Stop();
  logger::Flush();
  util::stdlog::Flush();
  logger::Info("Exit exporter server completed");
  // No ipmitool may outlive the exporter: one still running would hold on
  // to the BMC session and go on after a restart.
  ipmi::StopChildren(std::chrono::seconds(1));
  // Nor may a native session: the BMC holds few, and others need them.
  target::CloseSessions();
  return s.Error;
}

}  // namespace corvane
