/*
 * Maps each fixed collector query to one ipmitool command run through Execute, which a subclass
 * supplies; only the event list gets an extra time bound around all its attempts.
 */
#include "ipmi/runner.h"

#include <chrono>

namespace ipmi {

namespace {
constexpr util::Duration kSELListLimit = std::chrono::seconds(300);
}  // namespace

Result Runner::GetSensorData(const util::Context& ctx) const {
  return Execute(ctx, "sdr elist full");
}

Result Runner::GetPowerMetrics(const util::Context& ctx) const {
  return Execute(ctx, "dcmi power reading");
}

Result Runner::GetBMCInfo(const util::Context& ctx) const { return Execute(ctx, "mc info"); }

Result Runner::GetNetworkStatus(const util::Context& ctx) const {
  return Execute(ctx, "lan print");
}

Result Runner::GetChassisStatus(const util::Context& ctx) const {
  return Execute(ctx, "chassis status");
}

Result Runner::GetSELList(const util::Context& ctx) const {
  // The derived context still ends when ctx does; the 300 s bound applies on top of ctx's own
  // deadline.
  util::Context limited = ctx.WithTimeout(kSELListLimit);
  Result r = Execute(limited, "sel list");
  // Ends the derived context as soon as Execute returns rather than at its deadline; the result is
  // already held in r.
  limited.Cancel();
  return r;
}

}  // namespace ipmi
