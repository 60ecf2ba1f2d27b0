// The seam below the collectors: a Backend answers the collectors'
// questions about one BMC with typed records. The ipmitool backend runs
// ipmitool and reads its printout; the native backend speaks IPMI over
// RMCP+ itself. Collectors hold a Backend& and never care which.
#ifndef CORVANE_BMC_BACKEND_H_
#define CORVANE_BMC_BACKEND_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bmc/records.h"
#include "util/context.h"
#include "util/error.h"

namespace bmc {

// What a backend that holds its own session with the BMC has done since it
// was made: the corvane_ipmi_* families of a page with `status`.
struct SessionCounters {
  uint64_t sessionsOpened = 0;
  // Requests sent, the messages that open a session included; a
  // retransmission is no new request.
  uint64_t requests = 0;
  uint64_t retransmissions = 0;
  uint64_t timeouts = 0;  // requests that got no answer in time
  uint64_t droppedPackets = 0;
};

// Safe to call from several threads at once. Each call is bounded by ctx
// (and by the backend's own time-out and retries). On failure the record
// is left as it was and the error's code tells what a collector must not
// blame on the BMC: kCanceled (nobody waits for the answer any more, or the
// exporter is stopping) and kResourceExhausted (the exporter could not
// start the work: no descriptor, process, memory or child slot);
// kDeadlineExceeded is a time-out, the BMC's or the scrape's.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual util::Error GetDeviceID(const util::Context& ctx, DeviceID* out) = 0;
  virtual util::Error GetLANConfig(const util::Context& ctx, LANConfig* out) = 0;
  virtual util::Error GetChassisStatus(const util::Context& ctx, ChassisStatus* out) = 0;
  virtual util::Error GetPowerReading(const util::Context& ctx, PowerReading* out) = 0;
  virtual util::Error GetSensors(const util::Context& ctx, SensorList* out) = 0;
  // What the ipmi_* sensor families read: the sensors of GetSensors and
  // those of compact records besides (Sensor::record tells them apart), each with its IPMI sensor
  // type where the backend can tell it. By default GetSensors' own.
  virtual util::Error GetAllSensors(const util::Context& ctx, SensorList* out) {
    return GetSensors(ctx, out);
  }
  virtual util::Error GetSELInfo(const util::Context& ctx, SELInfo* out) = 0;
  virtual util::Error GetSELEntries(const util::Context& ctx, std::vector<SELEntry>* out) = 0;

  // Ends what the backend holds open at the BMC (a session); later calls
  // may open it again. Nothing for a backend that holds nothing.
  virtual void Close() {}

  // The session's counters; none for a backend that holds no session of
  // its own (ipmitool opens one per command).
  virtual std::optional<SessionCounters> Counters() const { return std::nullopt; }
};

}  // namespace bmc

#endif  // CORVANE_BMC_BACKEND_H_
