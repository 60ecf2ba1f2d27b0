// The fleet settings of the file named by --config: the `modules` map (how
// to reach a kind of BMC, and which targets it may reach) and the `fleet`
// section (the bounds of the whole fleet). Read once at start-up.
#ifndef CORVANE_FLEET_MODULES_H_
#define CORVANE_FLEET_MODULES_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fleet/address.h"
#include "util/duration.h"
#include "util/error.h"

namespace fleet {

struct Module {
  std::string Name;
  std::string User;
  std::string Password;
  std::string PasswordFile;   // read at every ipmitool start
  util::Duration Timeout{0};  // one ipmitool attempt; 10 s when not set
  int64_t Retries = 0;
  util::Duration CacheTTL{0};  // sensor and event-log data; 30 s when not set
  // Which collectors run, rows of the collector table by name; all when
  // not set.
  std::vector<std::string> Collectors;
  std::vector<std::string> ExtraMetrics;
  AllowList Targets;
  // For the log at start-up: a password file that others may read.
  std::vector<std::string> Warnings;

  bool Runs(const std::string& collector) const;
};

struct FleetConfig {
  bool present = false;  // the file has a `modules` map
  std::map<std::string, Module> Modules;

  // `fleet` section.
  int MaxChildren = 0;              // `max_children`: ipmitool runs at once; 4 per core
  int QueueSize = 0;                // `queue_size`: runs waiting for one; 4 x max_children
  int MaxTargets = 0;               // `max_targets`: targets held; 1000
  util::Duration TargetIdle{0};     // `target_idle`: forgotten after; 10m
  util::Duration TimeoutOffset{0};  // `timeout_offset`: cut before the scrape timeout; 500ms
  util::Duration ScrapeTimeout{0};  // `scrape_timeout`: without Prometheus' header; 10s
};

// Reads the file at `path`. A file that cannot be read or holds no YAML, or
// no `modules` key, gives a FleetConfig that is not present and no error
// (the server settings' reader reports such files). Errors, for a start-up
// failure: every problem of the `modules` and `fleet` sections, each with
// its place ("modules.ipmi-a.retries: ...", "line N"), joined by "; ":
// unknown keys, values of the wrong type, an unknown collector or extra
// metrics name, both `password` and `password_file`, a password file that
// cannot be read, an entry of `targets` that is neither an address, a CIDR
// range nor a host name, a negative duration or bound.
util::Error LoadFleetConfig(const std::string& path, FleetConfig* out);

// Decodes the settings from YAML text (as LoadFleetConfig after reading).
util::Error ParseFleetConfig(const std::string& text, FleetConfig* out);

}  // namespace fleet

#endif  // CORVANE_FLEET_MODULES_H_
