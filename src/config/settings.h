// Every key of the settings file and its default, in one table per section
// (settings.cpp), and the readers of the sections: the BMC connection keys,
// read by one function for the `bmc` section and for each of `modules`; the
// server settings (`log`, `address`, `port`, `metricsPath`); the additions
// (`extra_metrics`, `sensors_stale_after`); fleet mode (`modules`, `fleet`).
// The `bmc` section and the scrape settings have their designed loaders in
// config.h, over the same tables.
//
// How strictly a section is read is the section's: the `bmc` section keeps
// the leniency the design gives it (unknown keys ignored, a negative time-out
// or retry count taken as written, a cache lifetime of 0 or less meaning the
// default), as do the server settings (never a start-up failure); the
// additions and fleet mode report every problem with its line and stop the
// start. Each reader collects its problems with their places (Problems), so
// that a check of the whole file is one more walk over the tables.
#ifndef CORVANE_CONFIG_SETTINGS_H_
#define CORVANE_CONFIG_SETTINGS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/yamlutil.h"
#include "logger/logger.h"
#include "util/duration.h"
#include "util/error.h"

namespace config {

// The defaults, written once.
inline constexpr util::Duration kDefaultTimeout = std::chrono::seconds(10);
inline constexpr util::Duration kDefaultCacheTTL = std::chrono::seconds(30);

// Problems found in a settings file, each with its place ("modules.m.retries:
// must be 0 to 10 (line 7)"), so that one start-up shows them all.
class Problems {
 public:
  void Add(const std::string& where, const YAML::Node& n, const std::string& what);
  bool empty() const { return list_.empty(); }
  // `prefix` followed by every problem, joined by "; "; none when empty.
  util::Error Err(std::string_view prefix) const;
  // Each problem: "modules.m.retries: must be 0 to 10 (line 7)".
  const std::vector<std::string>& List() const { return list_; }

 private:
  std::vector<std::string> list_;
};

// --- The BMC connection keys: host (the `bmc` section only), user,
// password, password_file, timeout, retries, cache_ttl, backend,
// cipher_suite, privilege, bmc_key.

enum class Section {
  // `bmc`, as designed: a value of the wrong type is the loader's YAML
  // error; unknown keys are ignored; time-out and retries are taken as
  // written; a cache lifetime of 0 or less means the default. The keys the
  // design does not have are checked as a module's are.
  kBMC,
  // `modules.<name>`: every problem is reported, with its place.
  kModule,
};

// Decodes one key of a section into *out. False when `key` is no
// connection key of that section (the caller's own, or unknown). Values of
// the wrong type go to `d` (which the caller turns into its error); values
// out of range go to `p`, under `where`.
bool DecodeConnectionKey(Section s, const std::string& key, const YAML::Node& value,
                         const std::string& where, yamlutil::Decoder& d, Problems& p,
                         BMCConfig* out);

// After every key of a section: the checks across keys (password and
// password_file; bmc_key needs backend native) and the defaults.
void FinishConnection(Section s, const YAML::Node& section, const std::string& where, Problems& p,
                      BMCConfig* out);

// --- `extra_metrics` and `sensors_stale_after`.

// The names `extra_metrics` may list.
inline constexpr const char* kExtraMetricsNames[] = {"sensors", "status", "process",
                                                     "ipmi_exporter"};

struct ExtraMetrics {
  // "sensors": every sensor as the ipmi_* families.
  bool Sensors = false;
  // "status": ipmi_up and the collectors' status families,
  // corvane_build_info, and stale ipmi_* sensor families withheld.
  bool Status = false;
  // "process": the process_* families of the exporter itself on its own
  // page (the top-level list only; a module's page is a BMC's).
  bool Process = false;
  // "ipmi_exporter": the FreeIPMI-based exporter's identity, chassis, DCMI
  // and event-log families (ipmi_bmc_info, ipmi_chassis_*_state,
  // ipmi_dcmi_power_consumption_watts, ipmi_sel_*), each from the
  // collector that asks the BMC the same question.
  bool IPMIExporter = false;
  // `sensors_stale_after`: with Status, the ipmi_* sensor families leave the
  // page once their last successful refresh is older than this. 0 means
  // three cache lifetimes.
  util::Duration SensorsStaleAfter{0};

  bool operator==(const ExtraMetrics&) const = default;
};

// Switches on what `names` lists; a name outside kExtraMetricsNames is an
// error ("unknown name \"x\" (known: sensors, status, process, ipmi_exporter)"). Repeats are fine.
util::Error ParseExtraMetrics(const std::vector<std::string>& names, ExtraMetrics* out);

// Reads the top-level `extra_metrics` and `sensors_stale_after` keys of the
// file at `path` into *out. A file that cannot be read or holds no YAML
// leaves *out as it is, without an error (the server settings' reader
// reports such files), and so do absent or empty keys. Errors, each with its
// line, for a start-up failure: "invalid settings in <path>: line 3:
// extra_metrics: unknown name ...".
util::Error LoadExtraMetrics(const std::string& path, ExtraMetrics* out);

// --- The server settings: `log`, `address`, `port`, `metricsPath`.

struct ServerConfig {
  logger::Config Logging;   // `log`
  std::string Address;      // `address`; empty means every interface
  int64_t Port = 0;         // `port`
  std::string MetricsPath;  // `metricsPath`
};

// debug, /var/log/exporter.log, 10MB, 168h; 127.0.0.1:8080; /metrics.
ServerConfig DefaultServerConfig();

// Lays the YAML file at `path` over *cfg: keys in the file replace values,
// absent keys keep them. Never fails: a file that cannot be read leaves
// *cfg as it is, a file that does not parse keeps what was decoded; both
// are logged ("Failed to read config file: ...", "Failed to parse config
// file: ...", then "Use default config").
void LoadServerConfig(const std::string& path, ServerConfig* cfg);

// --- Fleet mode: `modules` and `fleet`.

struct Module {
  std::string Name;
  // How to reach a BMC of this kind: every connection key but host.
  BMCConfig BMC;
  // Which collectors run, by name; all when not set (empty).
  std::vector<std::string> Collectors;
  ExtraMetrics Extras;
  // The `targets` entries, each checked by FleetChecks::target.
  std::vector<std::string> Targets;
  // For the log at start-up: a password file that others may read.
  std::vector<std::string> Warnings;
};

struct FleetSettings {
  bool present = false;  // the file has a `modules` map
  std::map<std::string, Module> Modules;

  // `fleet` section, defaults applied.
  int MaxChildren = 0;  // `max_children`: ipmitool runs at once; 4 per core
  int QueueSize = 0;    // `queue_size`: runs waiting for one; 4 x max_children
  int MaxTargets = 0;   // `max_targets`: targets held; 1000
  // `max_sensors`: sensors one refresh of a target reads, and series one of
  // its labelled vectors keeps; 1000 (a BMC has a few hundred), which bounds
  // what one BMC, however hostile, costs.
  int MaxSensors = 0;
  util::Duration TargetIdle{0};     // `target_idle`: forgotten after; 10m
  util::Duration TimeoutOffset{0};  // `timeout_offset`: cut before the scrape timeout; 500ms
  util::Duration ScrapeTimeout{0};  // `scrape_timeout`: without Prometheus' header; 10s
};

// What only fleet mode knows, asked of the entries it owns: whether a
// `targets` entry reads (its error says why not), and the collector names
// (all of them, in page order).
struct FleetChecks {
  std::function<util::Error(std::string_view entry)> target;
  std::vector<std::string> collectors;
};

// Reads the settings from YAML text. A text without YAML or without a
// `modules` key gives settings that are not present and no error (the
// server settings' reader reports such files). Errors, for a start-up
// failure: "invalid fleet settings: " and every problem of the `modules`
// and `fleet` sections with its place, joined by "; " (and, with `found`,
// each of them there too).
util::Error ParseFleetSettings(const std::string& text, const FleetChecks& checks,
                               FleetSettings* out, Problems* found = nullptr);
// The same for the file at `path`; a file that cannot be read is no fleet.
util::Error LoadFleetSettings(const std::string& path, const FleetChecks& checks,
                              FleetSettings* out);

}  // namespace config

#endif  // CORVANE_CONFIG_SETTINGS_H_
