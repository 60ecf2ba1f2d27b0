// The seam between the collectors and the BMC: a Runner runs one ipmitool
// command for one BMC and hands back what it printed. Client is the real
// one; tests use a scripted fake that starts no process.
#ifndef CORVANE_IPMI_RUNNER_H_
#define CORVANE_IPMI_RUNNER_H_

#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace ipmi {

struct Result {
  std::string output;  // the whole captured output on success, else empty
  util::Error err;
};

// Safe to call from several threads at once.
class Runner {
 public:
  virtual ~Runner() = default;

  // Runs the ipmitool command whose words `command` holds (separated by
  // white space), with `extra` appended one argument each, bounded by `ctx`.
  // On failure the output is empty and the error reads "command failed
  // after <retries> retries: <cause>\nOutput: <what ipmitool printed>". Its
  // code tells the failures a collector must not blame on the BMC:
  // kCanceled (the caller gave up, or the exporter is stopping) and
  // kResourceExhausted (the exporter ran out of descriptors or processes).
  virtual Result Execute(const util::Context& ctx, std::string_view command,
                         const std::vector<std::string>& extra = {}) const = 0;

  // The fixed commands the collectors run, each through Execute.
  Result GetSensorData(const util::Context& ctx) const;     // "sdr elist full"
  Result GetPowerMetrics(const util::Context& ctx) const;   // "dcmi power reading"
  Result GetBMCInfo(const util::Context& ctx) const;        // "mc info"
  Result GetNetworkStatus(const util::Context& ctx) const;  // "lan print"
  Result GetChassisStatus(const util::Context& ctx) const;  // "chassis status"
  // "sel list", with all its attempts inside an outer limit of 300 s.
  Result GetSELList(const util::Context& ctx) const;
};

}  // namespace ipmi

#endif  // CORVANE_IPMI_RUNNER_H_
