// The additions beyond the designed page that the settings file switches on:
// the `extra_metrics` list and the limit after which the ipmi_* sensor
// families count as stale. Without them the page is the designed one.
#ifndef CORVANE_EXPORTER_EXTRAS_H_
#define CORVANE_EXPORTER_EXTRAS_H_

#include <string>
#include <vector>

#include "util/duration.h"
#include "util/error.h"

namespace exporter {

// The names `extra_metrics` may list.
inline constexpr const char* kExtraMetricsNames[] = {"sensors", "status"};

struct ExtraMetrics {
  // "sensors": every sensor of "sdr elist full" as the ipmi_* families.
  bool Sensors = false;
  // "status": ipmi_up, the collectors' last success and duration,
  // corvane_build_info, and stale ipmi_* sensor families withheld.
  bool Status = false;
  // `sensors_stale_after`: with Status, the ipmi_* sensor families leave the
  // page once their last successful refresh is older than this. 0 means
  // three cache lifetimes.
  util::Duration SensorsStaleAfter{0};
};

// Switches on what `names` lists; a name outside kExtraMetricsNames is an
// error ("unknown name \"x\" (known: sensors, status)"). Repeats are fine.
util::Error ParseExtraMetrics(const std::vector<std::string>& names, ExtraMetrics* out);

// Reads the top-level `extra_metrics` and `sensors_stale_after` keys of the
// settings file at `path` into *out. A file that cannot be read or holds no
// YAML leaves *out as it is, without an error (the server settings' reader
// reports such files), and so do absent or empty keys. Errors, each with
// its line, for a start-up failure: `extra_metrics` that is not a list of
// strings or names an unknown addition, `sensors_stale_after` that is not a
// duration or is negative.
util::Error LoadExtraMetrics(const std::string& path, ExtraMetrics* out);

}  // namespace exporter

#endif  // CORVANE_EXPORTER_EXTRAS_H_
