// One fleet target under one module: its own ipmitool client and its own
// collectors, driven by the scrapes that ask for it. The scrape-time
// collectors run their commands on every scrape; the sensor and event-log
// collectors refresh during a scrape, at most once per cache lifetime, and
// concurrent scrapes of the target share one refresh. No thread runs for a
// target between scrapes.
#ifndef CORVANE_FLEET_SCRAPE_H_
#define CORVANE_FLEET_SCRAPE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/modules.h"
#include "fleet/target.h"
#include "ipmi/client.h"
#include "ipmi/limiter.h"
#include "ipmi/runner.h"
#include "metrics/basic_info.h"
#include "metrics/chassis.h"
#include "metrics/power.h"
#include "metrics/sel.h"
#include "metrics/sensor.h"
#include "metrics/shared_run.h"
#include "prom/collector.h"
#include "prom/registry.h"
#include "util/clock.h"
#include "util/context.h"

namespace fleet {

// The Runner the target's collectors use: the target's Client, and a note
// of how each command's last run ended, from which ipmi_up is read.
class RecordingRunner : public ipmi::Runner {
 public:
  explicit RecordingRunner(ipmi::Client client) : client_(std::move(client)) {}

  ipmi::Result Execute(const util::Context& ctx, std::string_view command,
                       const std::vector<std::string>& extra = {}) const override;

  // A number that grows with every run that ends.
  uint64_t Seq() const;
  // Every one of `commands` has a run that ended after Seq() read `since`,
  // and the last such run succeeded.
  bool SucceededSince(const std::vector<std::string_view>& commands, uint64_t since) const;
  // Every one of `commands` has run, and its last run succeeded.
  bool LastSucceeded(const std::vector<std::string_view>& commands) const;

  const ipmi::Client& client() const { return client_; }

 private:
  struct Record {
    uint64_t seq = 0;
    bool ok = false;
  };
  const ipmi::Client client_;
  mutable std::mutex mu_;
  mutable uint64_t seq_ = 0;
  mutable std::map<std::string, Record, std::less<>> records_;
};

class TargetState {
 public:
  // Builds the module's collectors over a Client for `target`; runs no
  // command and starts no thread. The limiter must outlive the state.
  TargetState(const Target& target, const Module& module, ipmi::ChildLimiter* limiter,
              util::Clock& clock = util::RealClock());
  ~TargetState();
  TargetState(const TargetState&) = delete;
  TargetState& operator=(const TargetState&) = delete;

  // One scrape of this target, bounded by ctx: the page in the negotiated
  // format. What has not finished when ctx ends is left out and its
  // collector reads ipmi_up 0.
  prom::Answer Serve(const util::Context& ctx, std::string_view accept,
                     std::string_view acceptEncoding);

  // The module's collectors' families, then ipmi_up{collector} and
  // ipmi_scrape_duration_seconds.
  void Collect(const util::Context& ctx, prom::Sink& sink);

  const RecordingRunner& runner() const { return runner_; }

  // Monotonic time of the last scrape's start, in nanoseconds.
  std::atomic<int64_t> lastUsed{0};

 private:
  class Page;

  RecordingRunner runner_;
  util::Clock& clock_;
  std::vector<std::string> collectors_;
  std::unique_ptr<metrics::BMCInfocollector> info_;
  std::unique_ptr<metrics::ChassisCollector> chassis_;
  std::unique_ptr<metrics::PowerCollector> power_;
  std::unique_ptr<metrics::SELCollector> sel_;
  std::unique_ptr<metrics::SensorCollector> sensor_;
  metrics::SharedRun selRefresh_;
  metrics::SharedRun sensorRefresh_;
  prom::Registry registry_;
};

// The Client a target gets from its module: host, port, credentials,
// time-out and retries, bounded by `limiter`. The password file, if any, is
// read now; a file that cannot be read gives an error.
util::Error ClientFor(const Target& target, const Module& module, ipmi::ChildLimiter* limiter,
                      ipmi::Client* out);

}  // namespace fleet

#endif  // CORVANE_FLEET_SCRAPE_H_
