// The fleet settings of the file named by --config, as the route uses them:
// the `modules` map and the `fleet` section as the settings reader reads
// them (config/settings.h), and each module's allow-list of targets.
#ifndef CORVANE_FLEET_MODULES_H_
#define CORVANE_FLEET_MODULES_H_

#include <map>
#include <string>

#include "config/settings.h"
#include "fleet/address.h"
#include "util/error.h"

namespace fleet {

using Module = config::Module;

struct FleetConfig : config::FleetSettings {
  // Each module's `targets`, by module name.
  std::map<std::string, AllowList> Allow;
};

// Reads the file at `path`. A file that cannot be read or holds no YAML, or
// no `modules` key, gives a FleetConfig that is not present and no error
// (the server settings' reader reports such files). Errors, for a start-up
// failure: every problem of the `modules` and `fleet` sections, each with
// its place ("modules.ipmi-a.retries: ...", "line N"), joined by "; ".
util::Error LoadFleetConfig(const std::string& path, FleetConfig* out);

// Decodes the settings from YAML text (as LoadFleetConfig after reading).
util::Error ParseFleetConfig(const std::string& text, FleetConfig* out,
                             config::Problems* found = nullptr);

}  // namespace fleet

#endif  // CORVANE_FLEET_MODULES_H_
