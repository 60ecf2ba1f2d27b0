#include "fleet/scrape.h"

#include <chrono>

#include "exporter/extras.h"
#include "util/io.h"

namespace fleet {
namespace {

// The commands whose runs decide each collector's ipmi_up.
std::vector<std::string_view> CommandsOf(std::string_view collector) {
  if (collector == "bmc") return {"mc info", "lan print"};
  if (collector == "chassis") return {"chassis status"};
  if (collector == "dcmi") return {"dcmi power reading"};
  if (collector == "sel") return {"sel info", "sel list"};
  return {"sdr elist full"};
}

}  // namespace

ipmi::Result RecordingRunner::Execute(const util::Context& ctx, std::string_view command,
                                      const std::vector<std::string>& extra) const {
  ipmi::Result r = client_.Execute(ctx, command, extra);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(command);
  if (it == records_.end()) it = records_.emplace(std::string(command), Record{}).first;
  it->second = {++seq_, !r.err};
  return r;
}

uint64_t RecordingRunner::Seq() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seq_;
}

bool RecordingRunner::SucceededSince(const std::vector<std::string_view>& commands,
                                     uint64_t since) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (std::string_view c : commands) {
    auto it = records_.find(c);
    if (it == records_.end() || it->second.seq <= since || !it->second.ok) return false;
  }
  return true;
}

bool RecordingRunner::LastSucceeded(const std::vector<std::string_view>& commands) const {
  return SucceededSince(commands, 0);
}

util::Error ClientFor(const Target& target, const Module& module, ipmi::ChildLimiter* limiter,
                      ipmi::Client* out) {
  ipmi::Client c(target.host, module.User, module.Password, module.Timeout, module.Retries);
  // Read at every ipmitool start, so that a rotated password takes effect
  // at the next command.
  c.PasswordFile = module.PasswordFile;
  c.Port = target.port;
  c.limiter = limiter;
  *out = std::move(c);
  return {};
}

// The registry's one collector: the target's whole page.
class TargetState::Page : public prom::Collector {
 public:
  explicit Page(TargetState& s) : s_(s) {}
  void Describe(prom::DescSink&) override {}
  void Collect(const util::Context& ctx, prom::Sink& sink) override { s_.Collect(ctx, sink); }

 private:
  TargetState& s_;
};

TargetState::TargetState(const Target& target, const Module& module, ipmi::ChildLimiter* limiter,
                         util::Clock& clock)
    : runner_([&] {
        ipmi::Client c;
        (void)ClientFor(target, module, limiter, &c);
        return c;
      }()),
      clock_(clock),
      collectors_(module.Collectors) {
  // Built with their constructors, so no background task starts: scrapes
  // drive the sensor and event-log refreshes (RefreshIfStale).
  if (module.Runs("bmc"))
    info_ =
        std::make_unique<metrics::BMCInfocollector>(runner_, metrics::NewBMCStatusMetric(), clock);
  if (module.Runs("chassis")) chassis_ = metrics::NewChassisCollector(runner_);
  if (module.Runs("dcmi")) power_ = metrics::NewPowerCollector(runner_);
  if (module.Runs("sel"))
    sel_ = std::make_unique<metrics::SELCollector>(runner_, module.CacheTTL, clock);
  if (module.Runs("ipmi"))
    sensor_ = std::make_unique<metrics::SensorCollector>(runner_, module.CacheTTL, clock);
  if (sensor_) {
    // The module's names were checked when the settings were read.
    exporter::ExtraMetrics em;
    (void)exporter::ParseExtraMetrics(module.ExtraMetrics, &em);
    sensor_->SetExtraMetrics(em);
  }
  (void)registry_.Register(std::make_shared<Page>(*this));
}

TargetState::~TargetState() = default;

prom::Answer TargetState::Serve(const util::Context& ctx, std::string_view accept,
                                std::string_view acceptEncoding) {
  lastUsed = clock_.Now().time_since_epoch().count();
  return prom::ServeMetrics(registry_, ctx, accept, acceptEncoding);
}

void TargetState::Collect(const util::Context& ctx, prom::Sink& sink) {
  util::MonoTime start = clock_.Now();
  prom::GaugeVec up("ipmi_up", "'1' if a scrape of the IPMI device was successful, '0' otherwise.",
                    {"collector"});
  // In the order of the designed page: information, chassis, power, event
  // log, sensors.
  for (const char* name : kCollectorNames) {
    std::string_view c = name;
    bool ok = false;
    if (c == "bmc" && info_) {
      uint64_t since = runner_.Seq();
      info_->Collect(ctx, sink);
      ok = runner_.SucceededSince(CommandsOf(c), since);
    } else if (c == "chassis" && chassis_) {
      uint64_t since = runner_.Seq();
      chassis_->Collect(ctx, sink);
      ok = runner_.SucceededSince(CommandsOf(c), since);
    } else if (c == "dcmi" && power_) {
      uint64_t since = runner_.Seq();
      power_->Collect(ctx, sink);
      ok = runner_.SucceededSince(CommandsOf(c), since);
    } else if (c == "sel" && sel_) {
      util::Error err = selRefresh_.Do(ctx, [this](const util::Context& runCtx) {
        sel_->RefreshIfStale(runCtx);
        return util::Error();
      });
      // No background task runs, so the hand-over never waits; it goes out
      // also when the scrape's time is up, with what the last refresh left.
      sel_->Collect(util::Context::Background(), sink);
      ok = !err && runner_.LastSucceeded(CommandsOf(c));
    } else if (c == "ipmi" && sensor_) {
      util::Error err = sensorRefresh_.Do(ctx, [this](const util::Context& runCtx) {
        sensor_->RefreshIfStale(runCtx);
        return util::Error();
      });
      sensor_->Collect(util::Context::Background(), sink);
      ok = !err && runner_.LastSucceeded(CommandsOf(c));
    } else {
      continue;
    }
    up.WithLabelValues({std::string(c)}).Set(ok ? 1 : 0);
  }
  up.Collect(sink);
  prom::Gauge duration("ipmi_scrape_duration_seconds",
                       "Returns how long the scrape took to complete in seconds.");
  duration.Set(std::chrono::duration<double>(clock_.Now() - start).count());
  duration.Collect(sink);
}

}  // namespace fleet
