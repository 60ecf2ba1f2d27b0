// The native backend: the collectors' questions answered over an RMCP+
// session that corvane holds itself, with no ipmitool process at all. Get
// Device ID, the LAN parameters "lan print" shows, Get Chassis Status, DCMI
// Get Power Reading, the sensors of "sdr elist full" and the event log fill
// the same records as the ipmitool backend.
#ifndef CORVANE_RMCP_NATIVE_H_
#define CORVANE_RMCP_NATIVE_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "bmc/backend.h"
#include "prom/collector.h"
#include "rmcp/sel_reader.h"
#include "rmcp/sensor_reader.h"
#include "rmcp/session.h"

namespace rmcp {

class NativeBackend : public bmc::Backend {
 public:
  // At most `maxSensors` sensors a list; the rest are counted in leftOut.
  explicit NativeBackend(std::unique_ptr<Session> session, size_t maxSensors = kMaxSensorRecords);

  util::Error GetDeviceID(const util::Context& ctx, bmc::DeviceID* out) override;
  // On the first channel (from 1 up) whose medium is 802.3 LAN, the channel
  // ipmitool's "lan print" picks; found once and remembered.
  util::Error GetLANConfig(const util::Context& ctx, bmc::LANConfig* out) override;
  util::Error GetChassisStatus(const util::Context& ctx, bmc::ChassisStatus* out) override;
  util::Error GetPowerReading(const util::Context& ctx, bmc::PowerReading* out) override;
  // The sensors of full records, as "sdr elist full" lists them; the SDR
  // repository is kept and read again only when it changed. Sensors owned
  // by another controller are left out (the session does not bridge) and
  // counted in leftOut.
  util::Error GetSensors(const util::Context& ctx, bmc::SensorList* out) override;
  // The sensors of compact records too, read over the same session.
  util::Error GetAllSensors(const util::Context& ctx, bmc::SensorList* out) override;
  util::Error GetSELInfo(const util::Context& ctx, bmc::SELInfo* out) override;
  // Only the entries added since the last call are read.
  util::Error GetSELEntries(const util::Context& ctx, std::vector<bmc::SELEntry>* out) override;
  // Closes the session at the BMC; the next call opens a new one.
  void Close() override { session_->Close(); }
  std::optional<bmc::SessionCounters> Counters() const override { return session_->counters(); }

  // The session, for the walks of the SDR repository and the event log.
  Requester& requester() { return *session_; }
  rmcp::Counters counters() const { return session_->counters(); }
  // Bytes held for the SDR repository and the event log, for the figures.
  size_t MemoryBytes() const { return sensors_.MemoryBytes() + events_.MemoryBytes(); }

 private:
  util::Error Ask(const util::Context& ctx, const char* what, const Request& req, Response* out);
  std::unique_ptr<Session> session_;
  std::atomic<int> lanChannel_{-1};
  SensorReader sensors_;
  EventLogReader events_;
};

// The backend for one BMC. Loads libcrypto on first use (the executable
// maps it only then). Errors for options a session cannot use.
util::Error NewNativeBackend(SessionOptions opts, std::unique_ptr<NativeBackend>* out,
                             size_t maxSensors = kMaxSensorRecords);

// The engine's counters as the corvane_ipmi_* families of a BMC's page,
// one counter series each, and their descriptions.
std::vector<prom::Desc> CounterDescs();
void CollectCounters(const Counters& c, prom::Sink& sink);

}  // namespace rmcp

#endif  // CORVANE_RMCP_NATIVE_H_
