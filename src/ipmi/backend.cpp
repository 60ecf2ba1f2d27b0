/*
 * Answers the BMC queries by running ipmitool commands through a Runner and turning their text
 * output into bmc structures with the Parse functions. Each getter returns the runner's error
 * unchanged and writes to out only on success. GetAllSensors joins the full-record listing with
 * the verbose one: it fills in each sensor's type and adds compact-record sensors, up to
 * maxSensors_.
 */
#include "ipmi/backend.h"

#include <map>
#include <utility>

namespace ipmi {

// This form borrows the runner, which must outlive the backend.
IpmitoolBackend::IpmitoolBackend(const Runner& runner, size_t maxSensors)
    : runner_(runner), maxSensors_(maxSensors) {}

// This form owns the runner; runner_ refers to the owned one.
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

util::Error IpmitoolBackend::GetAllSensors(const util::Context& ctx, bmc::SensorList* out) {
  bmc::SensorList list;
  // The full-record listing comes first, and its failure ends the call.
  if (util::Error err = GetSensors(ctx, &list)) return err;
  Result r = runner_.Execute(ctx, kVerboseSensorCommand);
  if (r.err) {
    // Nobody waits any more, or the time is up: the refresh is over. Any
    // other failure costs only what this listing adds, for this refresh.
    if (ctx.Done() || r.err.Is(util::Code::kCanceled) || r.err.Is(util::Code::kDeadlineExceeded))
      return r.err;
    *out = std::move(list);
    return {};
  }
  std::vector<VerboseSensor> verbose = ParseSDRVerbose(r.output, maxSensors_);
  // A full record's sensor is the verbose record of the same number and
  // name, each taken once.
  std::multimap<std::pair<uint8_t, std::string>, size_t> byKey;
  // The multimap keeps records that share a number and a name. Each full-record sensor takes and
  // erases one of them, so two equal records pair with two verbose ones in order.
  for (size_t i = 0; i < verbose.size(); ++i)
    byKey.emplace(std::pair(verbose[i].sensor.number, verbose[i].sensor.name), i);
  std::vector<bool> matched(verbose.size());
  for (bmc::Sensor& s : list.sensors) {
    auto it = byKey.find(std::pair(s.number, s.name));
    if (it == byKey.end()) continue;
    s.sensorType = verbose[it->second].sensor.sensorType;
    matched[it->second] = true;
    byKey.erase(it);
  }
  for (size_t i = 0; i < verbose.size(); ++i) {
    // Verbose records left unmatched and without a threshold are added as compact records; once
    // maxSensors_ is reached they only raise leftOut. Example: with maxSensors_ 3, two full
    // sensors and two such records give three sensors, and leftOut grows by one.
    if (matched[i] || verbose[i].threshold) continue;
    if (list.sensors.size() >= maxSensors_) {
      ++list.leftOut;
      continue;
    }
    bmc::Sensor s = std::move(verbose[i].sensor);
    s.record = bmc::Sensor::Record::kCompact;
    list.sensors.push_back(std::move(s));
  }
  *out = std::move(list);
  return {};
}

util::Error IpmitoolBackend::GetSELInfo(const util::Context& ctx, bmc::SELInfo* out) {
  // The SEL summary is run as a plain command through Execute.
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
