// Fleet mode: the multi-target route "/ipmi?target=<host>[:<port>]&module=<name>",
// which scrapes the BMC a Prometheus server names, under one of the modules
// of the settings file, within the scrape's time-out and the fleet's bounds.
#ifndef CORVANE_FLEET_FLEET_H_
#define CORVANE_FLEET_FLEET_H_

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/modules.h"
#include "fleet/table.h"
#include "http/server.h"
#include "ipmi/limiter.h"
#include "target/backend.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace fleet {

inline constexpr const char* kPath = "/ipmi";

// The query of a request target as Go's url.ParseQuery reads it: pairs
// separated by "&", "+" for a blank, percent escapes. Errors: a bad escape,
// a ";" (which Go no longer takes as a separator).
util::Error ParseQuery(std::string_view requestTarget,
                       std::map<std::string, std::vector<std::string>>* out);

class Fleet {
 public:
  // `make` makes each target's backend (tests: a scripted BMC).
  explicit Fleet(FleetConfig cfg, util::Clock& clock = util::RealClock(),
                 target::BackendMaker make = target::NewBackend);
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // The route's handler (blocking). 400 for a missing, unknown or malformed
  // target or module, 403 for a target the module does not allow (nothing
  // is contacted and no state is made for either), 503 when the ipmitool
  // wait queue is full or every held target is in use at the limit;
  // otherwise the target's page, cut a little before the scrape time-out.
  void ServeHTTP(const http::Request& req, http::Response& rsp);

  // The time a scrape may take: X-Prometheus-Scrape-Timeout-Seconds (or the
  // configured default when absent or unreadable) less the offset, and at
  // least half of it.
  util::Duration Budget(std::string_view timeoutHeader) const;

  // Puts new modules and their targets in force (a reload). Scrapes under
  // way finish on the settings they started with. The states of targets
  // whose module changed (any setting but `targets`) or went, and of
  // targets their module no longer allows, are forgotten: their sessions
  // close once no scrape holds them, and the next scrape of such a target
  // starts afresh. Every other target keeps its state (its held session,
  // its cached readings). The `fleet` section stays the one the Fleet was
  // made with. Returns how many target states were forgotten.
  size_t Apply(FleetConfig next);

  // The settings the Fleet was made with (its `fleet` section is in force).
  const FleetConfig& config() const { return cfg_; }
  ipmi::ChildLimiter& limiter() { return limiter_; }
  size_t TargetsHeld() const { return table_.Size(); }

 private:
  const FleetConfig cfg_;
  // The modules and targets in force; replaced whole by Apply. Scrapes read
  // it and take their target's state under a shared lock, so that a state
  // made from the old modules never lands in the table after Apply.
  mutable std::shared_mutex mu_;
  std::shared_ptr<const FleetConfig> current_;
  util::Clock& clock_;
  const target::BackendMaker make_;
  ipmi::ChildLimiter limiter_;
  TargetTable table_;
};

// The modules whose settings differ between two readings (`targets`
// aside), those only in `next` and those only in `prev`.
struct ModuleChanges {
  std::vector<std::string> changed, added, removed;
};
ModuleChanges CompareModules(const FleetConfig& prev, const FleetConfig& next);

// A reload of the route's settings: reads and checks them, changing
// nothing, and on success sets *commit to what puts them in force.
using ReloadStep = std::function<util::Error(std::function<void()>* commit)>;

// Reads the fleet settings of the file at `configPath` and, when it has a
// `modules` map, adds the route to `mux` and logs one line saying so.
// Without `modules` nothing is added (the path then answers 404 as any
// unknown path does). Errors are the settings' problems, for a start-up
// failure.
//
// With `reload`, the route is added in any case (answering 404 for as long
// as the file has no modules) and *reload is set to its reload: the file
// read again as at start-up (a file that cannot be read or parsed, and
// every problem start-up would stop at, fail it); modules that appear,
// change or go, and targets, are put in force by Fleet::Apply. The `fleet`
// section is read at start only (and at the reload that brings the first
// modules); a change to it is logged as taking effect at the next start.
util::Error Install(const std::string& configPath, http::Mux& mux, ReloadStep* reload = nullptr);

}  // namespace fleet

#endif  // CORVANE_FLEET_FLEET_H_
