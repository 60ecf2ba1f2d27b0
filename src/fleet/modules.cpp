#include "fleet/modules.h"

#include "metrics/table.h"

namespace fleet {
namespace {

// What the settings reader asks of fleet mode: whether a `targets` entry
// reads, and the collector names.
config::FleetChecks Checks() {
  config::FleetChecks c;
  c.target = [](std::string_view entry) { return AllowList().Add(entry); };
  for (const metrics::Row& row : metrics::Rows()) c.collectors.push_back(row.name);
  return c;
}

void BuildAllowLists(FleetConfig* out) {
  for (const auto& [name, m] : out->Modules) {
    AllowList& list = out->Allow[name];
    // Every entry was checked when the settings were read.
    for (const std::string& e : m.Targets) (void)list.Add(e);
  }
}

}  // namespace

util::Error ParseFleetConfig(const std::string& text, FleetConfig* out, config::Problems* found) {
  *out = FleetConfig();
  if (util::Error err = config::ParseFleetSettings(text, Checks(), out, found)) return err;
  BuildAllowLists(out);
  return {};
}

util::Error LoadFleetConfig(const std::string& path, FleetConfig* out) {
  *out = FleetConfig();
  if (util::Error err = config::LoadFleetSettings(path, Checks(), out)) return err;
  BuildAllowLists(out);
  return {};
}

}  // namespace fleet
