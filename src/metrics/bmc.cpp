/*
 * Joins one BMC's five collectors (info, chassis, power, event log, sensors) into a single
 * exporter metric. Describe and Collect pass straight through to the five in a fixed order. When
 * status_ is set, Collect then adds each collector's last-run status under a collector label, plus
 * build info. SetUpCollectors is the start-up path: compile the patterns, load the config or stop,
 * check any password file, create one process-long client, then build and register the composite.
 */
#include "metrics/bmc.h"

#include "ipmi/client.h"
#include "metrics/patterns.h"
#include "util/stdlog.h"

namespace metrics {

BMCCollector::BMCCollector(std::unique_ptr<BMCInfocollector> info,
                           std::unique_ptr<ChassisCollector> chassis,
                           std::unique_ptr<PowerCollector> power, std::unique_ptr<SELCollector> sel,
                           std::unique_ptr<SensorCollector> sensor)
    : info_(std::move(info)),
      chassis_(std::move(chassis)),
      power_(std::move(power)),
      sel_(std::move(sel)),
      sensor_(std::move(sensor)) {}

void BMCCollector::Describe(prom::DescSink& sink) {
  info_->Describe(sink);
  chassis_->Describe(sink);
  power_->Describe(sink);
  sel_->Describe(sink);
  sensor_->Describe(sink);
  // The status descriptors are listed only if status_ is already set when Describe runs.
  if (status_) {
    for (prom::Desc& d : StatusDescs()) sink.push_back(std::move(d));
  }
}

void BMCCollector::Collect(const util::Context& ctx, prom::Sink& sink) {
  info_->Collect(ctx, sink);
  chassis_->Collect(ctx, sink);
  power_->Collect(ctx, sink);
  sel_->Collect(ctx, sink);
  sensor_->Collect(ctx, sink);
  // The statuses are read only after all five Collect calls have returned.
  if (!status_) return;
  // Labels do not follow the field names: info reports as BMC, power as DCMI and sensor as IPMI.
  // Test pages therefore carry the labels bmc, chassis, dcmi, sel and ipmi.
  CollectStatus({{kCollectorBMC, info_->status().Get()},
                 {kCollectorChassis, chassis_->status().Get()},
                 {kCollectorDCMI, power_->status().Get()},
                 {kCollectorSEL, sel_->status().Get()},
                 {kCollectorIPMI, sensor_->status().Get()}},
                sink);
  CollectBuildInfo(sink);
}

// Of the five collectors, only the sensor collector is handed the settings here. The status switch
// itself is kept in status_, which Describe and Collect consult.
void BMCCollector::SetExtraMetrics(const exporter::ExtraMetrics& em) {
  sensor_->SetExtraMetrics(em);
  status_ = em.Status;
}

std::shared_ptr<BMCCollector> NewBMCCollector(const ipmi::Runner& client, const config::Config& cfg,
                                              util::Clock& clock) {
  // One CacheTTL value serves both the event-log and the sensor collector.
  const config::BMCConfig bmc = *cfg.GetBMC();
  auto info = std::make_unique<BMCInfocollector>(client, NewBMCStatusMetric(), clock);
  auto chassis = NewChassisCollector(client, clock);
  auto power = NewPowerCollector(client, clock);
  auto sel = NewSELCollector(client, bmc.CacheTTL, clock);
  auto sensor = NewSensorCollector(client, bmc.CacheTTL, clock);
  return std::make_shared<BMCCollector>(std::move(info), std::move(chassis), std::move(power),
                                        std::move(sel), std::move(sensor));
}

std::shared_ptr<BMCCollector> SetUpCollectors(exporter::Registry& registry) {
  // The patterns are compiled before any collector exists to use them.
  CompileScrapePatterns();
  CompileSELPatterns();
  CompileSensorPatterns();

  config::Config cfg;
  // A config that fails to load ends start-up through Fatal, before any collector is built.
  if (util::Error err = config::LoadBMCConfig(config::kConfigPath, &cfg)) {
    util::stdlog::Fatal("加载BMC配置失败: " + err.Text());
  }
  const config::BMCConfig bmc = *cfg.GetBMC();
  if (!bmc.PasswordFile.empty()) {
    // Read once now, so that a wrong path stops start-up; then at every
    // ipmitool start.
    std::string warning;
    // An error here is fatal, like a config error. A warning alone is printed, and start-up goes
    // on.
    if (util::Error err = ipmi::CheckPasswordFile(bmc.PasswordFile, &warning)) {
      util::stdlog::Fatal("加载BMC配置失败: " + err.Text());
    }
    if (!warning.empty()) util::stdlog::Print(warning);
  }
  // The one Client every collector shares; it lives as long as the process.
  static ipmi::Client* client =
      new ipmi::Client(bmc.Host, bmc.User, bmc.Password, bmc.Timeout, bmc.Retries);
  // The static Client is constructed only on the first call, but this assignment runs on every
  // call.
  client->PasswordFile = bmc.PasswordFile;
  std::shared_ptr<BMCCollector> bmcCollector = NewBMCCollector(*client, cfg);
  registry.Register(bmcCollector);
  return bmcCollector;
}

}  // namespace metrics
