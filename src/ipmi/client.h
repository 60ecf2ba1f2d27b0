// The ipmitool runner: every contact with the BMC goes through Client.
#ifndef CORVANE_IPMI_CLIENT_H_
#define CORVANE_IPMI_CLIENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/duration.h"
#include "util/error.h"

namespace ipmi {

struct Result {
  std::string output;  // the whole captured output on success, else empty
  util::Error err;
};

// Filled once at start-up and shared read-only; Execute is safe to call from
// several threads at once and takes no lock.
struct Client {
  std::string Host;
  std::string User;
  std::string Password;
  util::Duration Timeout{0};
  int64_t Retries = 0;

  // Runs `ipmitool -H Host -U User -E -I lanplus <command words> <extra...>`
  // with IPMI_PASSWORD in the child's environment only, (Retries + 1)
  // attempts each bounded by Timeout and by ctx; an attempt whose time ran
  // out is followed by a 1 s pause. Host and User are argv elements of their
  // own right after -H and -U, so a value such as "-x" is taken as the
  // value, never as an option. On failure: empty output and
  // "command failed after <Retries> retries: <last cause>\nOutput: <last output>".
  Result Execute(const util::Context& ctx, std::string_view command,
                 const std::vector<std::string>& extra = {}) const;

  Result GetSensorData(const util::Context& ctx) const;     // "sdr elist full"
  Result GetPowerMetrics(const util::Context& ctx) const;   // "dcmi power reading"
  Result GetBMCInfo(const util::Context& ctx) const;        // "mc info"
  Result GetNetworkStatus(const util::Context& ctx) const;  // "lan print"
  Result GetChassisStatus(const util::Context& ctx) const;  // "chassis status"
  Result GetSELList(const util::Context& ctx) const;        // "sel list", 300 s outer limit
};

// Tests only: replaces the 1 s sleep that follows an expired attempt, so that
// a test can count pauses without spending seconds. nullptr restores the
// real sleep. Not for use while Execute runs on other threads.
using PauseFunc = void (*)(util::Duration);
void SetPauseForTesting(PauseFunc pause);

}  // namespace ipmi

#endif  // CORVANE_IPMI_CLIENT_H_
