// One BMC as the exporter sees it: its backend, its collectors (rows of the
// collector table), a status per collector, and the page they make. The
// single-BMC page holds one, refreshed in the background as designed; fleet
// mode holds a bounded table of them, each driven by the scrapes that ask
// for it.
#ifndef CORVANE_TARGET_TARGET_H_
#define CORVANE_TARGET_TARGET_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bmc/backend.h"
#include "config/config.h"
#include "config/settings.h"
#include "exporter/registry.h"
#include "ipmi/limiter.h"
#include "metrics/collector.h"
#include "metrics/refresher.h"
#include "metrics/sdr.h"
#include "metrics/shared_run.h"
#include "metrics/status.h"
#include "metrics/table.h"
#include "prom/collector.h"
#include "target/backend.h"
#include "target/slots.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/duration.h"
#include "util/error.h"

namespace target {

enum class Pacing {
  // The single-BMC page: each refreshed row has a background task of its
  // own, whose first tick comes one cache lifetime after Start; a scrape
  // runs the other rows and waits only for a refresh under way. With the
  // status families on, the page carries them and corvane_build_info.
  kBackground,
  // A fleet target: a scrape runs the other rows and refreshes the
  // refreshed ones when they are due, sharing a run with concurrent scrapes;
  // nothing runs between scrapes. Once a run of a scrape has timed out (or
  // found no child slot), that scrape starts nothing more for the target.
  // The page always carries ipmi_up and ipmi_scrape_duration_seconds.
  kScrape,
};

struct Options {
  Pacing pacing = Pacing::kBackground;
  // Rows to run, by name; every row when empty.
  std::vector<std::string> collectors;
  util::Duration cacheTTL = config::kDefaultCacheTTL;  // not positive: the default
  // The most sensors one refresh reads, for the ipmi_* families, and the
  // most series a collector's labelled vector keeps; the single page's
  // vectors keep every series, as designed.
  size_t maxSensors = metrics::kMaxSDRSensors;
  // What the target's log lines start with ("target=10.0.3.7
  // module=default"); empty: the designed lines, unchanged.
  std::string logName;
};

class Target : public exporter::Metric {
 public:
  // Builds the collectors of the rows asked for over `backend`; runs
  // nothing and starts no thread. `slots`, when given, is the backend's
  // share of the children, which the target tells when a run timed out.
  Target(std::unique_ptr<bmc::Backend> backend, Options opts,
         util::Clock& clock = util::RealClock(), std::unique_ptr<TargetSlots> slots = nullptr);
  // Stops the background tasks and waits for runs under way (cancelled),
  // then closes the backend.
  ~Target() override;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Background pacing: starts the refreshers of the refreshed rows.
  void Start();

  // What `extra_metrics` asks of the page; the designed page until called.
  void SetExtraMetrics(const config::ExtraMetrics& em);

  void Describe(prom::DescSink& sink);
  // The page's families, row by row in table order, bounded by ctx. Never
  // fails: what a collector could not read is logged by it and its last
  // values go out. With `status`, a backend with a session of its own adds
  // its corvane_ipmi_* counters at the end.
  void Collect(const util::Context& ctx, prom::Sink& sink) override;

  // How the named row's runs went; an empty state for a row not run.
  metrics::CollectorState Status(std::string_view collector) const;

  // The named row's collector; null for a row not run.
  metrics::Collector* CollectorForTesting(std::string_view collector);

 private:
  struct Row;

  // One run of a row, under SharedRun or a refresher: the collector's Run,
  // timed and recorded when it asked the backend.
  util::Error RunRow(Row& row, const util::Context& ctx);
  void CollectBackground(const util::Context& ctx, prom::Sink& sink);
  void CollectScrape(const util::Context& ctx, prom::Sink& sink);
  void CollectSessionCounters(prom::Sink& sink);
  std::vector<metrics::NamedState> States() const;

  util::Clock& clock_;
  const Options opts_;
  std::unique_ptr<metrics::PrefixedLog> log_;  // null: the plain logger
  std::unique_ptr<TargetSlots> slots_;         // before the backend, which uses it
  std::unique_ptr<bmc::Backend> backend_;
  std::atomic<bool> status_{false};
  std::vector<std::unique_ptr<Row>> rows_;  // last: their runs use everything above
};

// The single-BMC target of the `bmc` section: the ipmitool backend (or the
// one `backend` names) for bmc.Host, background pacing, every row. Starts
// nothing.
util::Error NewSingle(const config::BMCConfig& bmc, util::Clock& clock,
                      std::unique_ptr<Target>* out);

// The collector package's part of the registration phase: compiles the
// patterns, loads the `bmc` section from config::kConfigPath (fatal on
// error: "加载BMC配置失败: ..."), builds the single-BMC target, starts its
// background tasks and registers it. Returns it, for the settings read
// later (SetExtraMetrics).
std::shared_ptr<Target> SetUpCollectors(exporter::Registry& registry);

// A fleet target: the backend `make` makes for `where` with the module's
// settings, a share of `limiter`'s children, scrape pacing.
util::Error NewFleetTarget(const config::BMCConfig& bmc, const Address& where,
                           ipmi::ChildLimiter& limiter, Options opts, util::Clock& clock,
                           const BackendMaker& make, std::unique_ptr<Target>* out);

}  // namespace target

#endif  // CORVANE_TARGET_TARGET_H_
