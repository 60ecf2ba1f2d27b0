// The native backend: the collectors' questions answered over an RMCP+
// session that corvane holds itself, with no ipmitool process at all. Get
// Device ID, the LAN parameters "lan print" shows, Get Chassis Status and
// DCMI Get Power Reading fill the same records as the ipmitool backend.
#ifndef CORVANE_RMCP_NATIVE_H_
#define CORVANE_RMCP_NATIVE_H_

#include <atomic>
#include <memory>
#include <vector>

#include "bmc/backend.h"
#include "prom/collector.h"
#include "rmcp/session.h"

namespace rmcp {

class NativeBackend : public bmc::Backend {
 public:
  explicit NativeBackend(std::unique_ptr<Session> session) : session_(std::move(session)) {}

  util::Error GetDeviceID(const util::Context& ctx, bmc::DeviceID* out) override;
  // On the first channel (from 1 up) whose medium is 802.3 LAN, the channel
  // ipmitool's "lan print" picks; found once and remembered.
  util::Error GetLANConfig(const util::Context& ctx, bmc::LANConfig* out) override;
  util::Error GetChassisStatus(const util::Context& ctx, bmc::ChassisStatus* out) override;
  util::Error GetPowerReading(const util::Context& ctx, bmc::PowerReading* out) override;
  util::Error GetSensors(const util::Context& ctx, bmc::SensorList* out) override;
  util::Error GetSELInfo(const util::Context& ctx, bmc::SELInfo* out) override;
  util::Error GetSELEntries(const util::Context& ctx, std::vector<bmc::SELEntry>* out) override;
  // Closes the session at the BMC; the next call opens a new one.
  void Close() override { session_->Close(); }

  // The session, for the walks of the SDR repository and the event log.
  Requester& requester() { return *session_; }
  Counters counters() const { return session_->counters(); }

 private:
  util::Error Ask(const util::Context& ctx, const char* what, const Request& req, Response* out);
  std::unique_ptr<Session> session_;
  std::atomic<int> lanChannel_{-1};
};

// The backend for one BMC. Loads libcrypto on first use (the executable
// maps it only then). Errors for options a session cannot use.
util::Error NewNativeBackend(SessionOptions opts, std::unique_ptr<NativeBackend>* out);

// The engine's counters as the corvane_ipmi_* families of a BMC's page,
// one counter series each, and their descriptions.
std::vector<prom::Desc> CounterDescs();
void CollectCounters(const Counters& c, prom::Sink& sink);

}  // namespace rmcp

#endif  // CORVANE_RMCP_NATIVE_H_
