// The ipmitool backend: the BMC records read from ipmitool's printouts. Each
// question is the one command the collectors have always run for it, with
// the runner's retries, time-outs and errors ("command failed after N
// retries: ...") as they are.
#ifndef CORVANE_IPMI_BACKEND_H_
#define CORVANE_IPMI_BACKEND_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "bmc/backend.h"
#include "ipmi/parse.h"
#include "ipmi/runner.h"

namespace ipmi {

// The listing the ipmi_* sensor families add, once per refresh.
inline constexpr const char* kVerboseSensorCommand = "-v sdr elist all";

class IpmitoolBackend : public bmc::Backend {
 public:
  // Over a runner that must outlive the backend (tests: a scripted one).
  explicit IpmitoolBackend(const Runner& runner, size_t maxSensors = kMaxSensorLines);
  // Over a runner of its own.
  explicit IpmitoolBackend(std::unique_ptr<Runner> runner, size_t maxSensors = kMaxSensorLines);

  // "mc info"
  util::Error GetDeviceID(const util::Context& ctx, bmc::DeviceID* out) override;
  // "lan print"
  util::Error GetLANConfig(const util::Context& ctx, bmc::LANConfig* out) override;
  // "chassis status"
  util::Error GetChassisStatus(const util::Context& ctx, bmc::ChassisStatus* out) override;
  // "dcmi power reading"
  util::Error GetPowerReading(const util::Context& ctx, bmc::PowerReading* out) override;
  // "sdr elist full"; past maxSensors sensor lines the rest is counted only.
  util::Error GetSensors(const util::Context& ctx, bmc::SensorList* out) override;
  // "sdr elist full", then "-v sdr elist all" for the sensor types and the
  // sensors of compact records (the discrete ones, which is what compact
  // records describe). The first failing fails the whole; the second only
  // when it was cancelled or timed out, else the sensors of the first come
  // back alone (without types).
  util::Error GetAllSensors(const util::Context& ctx, bmc::SensorList* out) override;
  // "sel info"
  util::Error GetSELInfo(const util::Context& ctx, bmc::SELInfo* out) override;
  // "sel list", inside its outer limit of 300 s.
  util::Error GetSELEntries(const util::Context& ctx, std::vector<bmc::SELEntry>* out) override;

  const Runner& runner() const { return runner_; }

 private:
  std::unique_ptr<Runner> owned_;
  const Runner& runner_;
  const size_t maxSensors_;
};

}  // namespace ipmi

#endif  // CORVANE_IPMI_BACKEND_H_
