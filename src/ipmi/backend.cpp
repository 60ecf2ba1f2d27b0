#include "ipmi/backend.h"

namespace ipmi {

IpmitoolBackend::IpmitoolBackend(const Runner& runner, size_t maxSensors)
    : runner_(runner), maxSensors_(maxSensors) {}

IpmitoolBackend::IpmitoolBackend(std::unique_ptr<Runner> runner, size_t maxSensors)
    : owned_(std::move(runner)), runner_(*owned_), maxSensors_(maxSensors) {}

util::Error IpmitoolBackend::GetDeviceID(const util::Context& ctx, bmc::DeviceID* out) {
  Result r = runner_.GetBMCInfo(ctx);
  if (r.err) return r.err;
  *out = ParseMCInfo(r.output);
  return {};
}

util::Error IpmitoolBackend::GetLANConfig(const util::Context& ctx, bmc::LANConfig* out) {
  Result r = runner_.GetNetworkStatus(ctx);
  if (r.err) return r.err;
  *out = ParseLANPrint(r.output);
  return {};
}

util::Error IpmitoolBackend::GetChassisStatus(const util::Context& ctx, bmc::ChassisStatus* out) {
  Result r = runner_.GetChassisStatus(ctx);
  if (r.err) return r.err;
  *out = ParseChassisStatus(r.output);
  return {};
}

util::Error IpmitoolBackend::GetPowerReading(const util::Context& ctx, bmc::PowerReading* out) {
  Result r = runner_.GetPowerMetrics(ctx);
  if (r.err) return r.err;
  *out = ParseDCMIPowerReading(r.output);
  return {};
}

util::Error IpmitoolBackend::GetSensors(const util::Context& ctx, bmc::SensorList* out) {
  Result r = runner_.GetSensorData(ctx);
  if (r.err) return r.err;
  *out = ParseSDRElist(r.output, maxSensors_);
  return {};
}

util::Error IpmitoolBackend::GetSELInfo(const util::Context& ctx, bmc::SELInfo* out) {
  Result r = runner_.Execute(ctx, "sel info");
  if (r.err) return r.err;
  *out = ParseSELInfo(r.output);
  return {};
}

util::Error IpmitoolBackend::GetSELEntries(const util::Context& ctx,
                                           std::vector<bmc::SELEntry>* out) {
  Result r = runner_.GetSELList(ctx);
  if (r.err) return r.err;
  *out = ParseSELList(r.output);
  return {};
}

}  // namespace ipmi
