// The FreeIPMI-based IPMI exporter's identity, chassis, DCMI and event-log
// families (ipmi_bmc_info, ipmi_chassis_power_state, ...), with its names,
// labels, help texts and meanings, so that dashboards and alerts written for
// it read corvane's pages unchanged. `extra_metrics: [ipmi_exporter]`
// switches them on; each comes from the collector that asks the BMC the same
// question, as a pure function of that answer.
#ifndef CORVANE_METRICS_EXPORTER_FAMILIES_H_
#define CORVANE_METRICS_EXPORTER_FAMILIES_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bmc/records.h"
#include "prom/collector.h"

namespace metrics {

// Where ipmitool keeps IANA's list of private enterprise numbers: the
// makers' names the manufacturer label takes.
inline constexpr const char* kEnterpriseNumbersPath = "/usr/share/misc/enterprise-numbers.txt";

// The maker's name for an IANA enterprise number, as that list has it
// ("Super Micro Computer Inc."); none when the list lacks the number or
// cannot be read. A name once found is kept for the life of the process.
std::optional<std::string> EnterpriseName(uint32_t number,
                                          const std::string& path = kEnterpriseNumbersPath);

// "Super Micro Computer Inc. (10876)"; "Unknown (4242)" for a number the
// list lacks; "N/A" when the BMC gave none.
std::string ManufacturerLabel(std::optional<uint32_t> number,
                              const std::string& path = kEnterpriseNumbersPath);

// ipmi_bmc_info{firmware_revision, manufacturer_id, system_firmware_version}
// 1. The system firmware version needs a command corvane does not send: it
// is "N/A", what the exporter shows for a version it could not read.
std::vector<prom::MetricFamily> BMCInfoFamilies(const bmc::DeviceID& id,
                                                const std::string& path = kEnterpriseNumbersPath);
// ipmi_chassis_power_state (1 on), ipmi_chassis_drive_fault_state and
// ipmi_chassis_cooling_fault_state (1 no fault, 0 fault).
std::vector<prom::MetricFamily> ChassisFamilies(const bmc::ChassisStatus& s);
// ipmi_dcmi_power_consumption_watts, when the reading carries the current
// value and power measurement is not reported off.
std::vector<prom::MetricFamily> DCMIFamilies(const bmc::PowerReading& r);
// ipmi_sel_logs_count and ipmi_sel_free_space_bytes, each when given.
std::vector<prom::MetricFamily> SELFamilies(const bmc::SELInfo& info);

std::vector<prom::Desc> BMCInfoDescs();
std::vector<prom::Desc> ChassisDescs();
std::vector<prom::Desc> DCMIDescs();
std::vector<prom::Desc> SELDescs();

// What one collector adds with `ipmi_exporter`: off until switched on; the
// families of its last successful answer. Safe for concurrent use.
class ExporterFamilies {
 public:
  explicit ExporterFamilies(std::vector<prom::Desc> descs) : descs_(std::move(descs)) {}

  void SetOn(bool on) { on_ = on; }
  bool On() const { return on_; }
  void Describe(prom::DescSink& sink) const;
  void Replace(std::vector<prom::MetricFamily> families);
  void Collect(prom::Sink& sink) const;

 private:
  const std::vector<prom::Desc> descs_;
  std::atomic<bool> on_{false};
  mutable std::mutex mu_;
  std::vector<prom::MetricFamily> families_;  // guarded by mu_
};

}  // namespace metrics

#endif  // CORVANE_METRICS_EXPORTER_FAMILIES_H_
