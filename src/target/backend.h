// The one place a BMC's backend is made from its connection settings.
#ifndef CORVANE_TARGET_BACKEND_H_
#define CORVANE_TARGET_BACKEND_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "bmc/backend.h"
#include "config/config.h"
#include "ipmi/limiter.h"
#include "util/duration.h"
#include "util/error.h"

namespace target {

// Where the backend reaches the BMC: a host name or address, and a UDP
// port (0: the standard one).
struct Address {
  std::string host;
  int port = 0;
};

// The backend `bmc.Backend` names, for the BMC at `where` with the
// credentials and bounds of `bmc`: "ipmitool" (or empty) runs ipmitool,
// taking a child slot from `slots` when given; "native" holds an RMCP+
// session of its own (the first one loads libcrypto and starts the
// process's one engine thread; no child, no slot). A sensor list holds at
// most `maxSensorLines` sensors.
util::Error NewBackend(const config::BMCConfig& bmc, const Address& where, ipmi::Slots* slots,
                       size_t maxSensorLines, std::unique_ptr<bmc::Backend>* out);

// Whether NewBackend can make the backend `bmc` names: for a start-up check.
// Starts nothing.
util::Error CheckBackend(const config::BMCConfig& bmc);

// How long the process's stop waits for the BMCs to confirm Close Session.
inline constexpr util::Duration kCloseBudget = std::chrono::milliseconds(250);

// For the process's stop: the native backends' sessions are closed at their
// BMCs, all at once, waiting at most kCloseBudget. Nothing without one.
void CloseSessions();

// NewBackend's shape, for owners that let tests put a scripted BMC in its
// place.
using BackendMaker =
    std::function<util::Error(const config::BMCConfig&, const Address&, ipmi::Slots*, size_t,
                              std::unique_ptr<bmc::Backend>*)>;

}  // namespace target

#endif  // CORVANE_TARGET_BACKEND_H_
