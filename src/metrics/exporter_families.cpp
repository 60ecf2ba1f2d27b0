/*
 * Builds the IPMI exporter's compatible families as one-series gauges, each a pure function of a
 * single backend answer, and looks up maker names in the enterprise-number list through a
 * process-wide cache. The *Families functions make the series and the *Descs functions the
 * matching descriptions from the same name and help constants, so the two stay in step.
 * ExporterFamilies keeps the descriptions given at construction and the families last handed to
 * Replace, and shows either only while switched on. Replace and Collect take the same mutex, so a
 * run may refresh the families while a scrape copies them out.
 */
#include "metrics/exporter_families.h"

#include <fstream>
#include <map>

#include "util/utf8.h"

namespace metrics {
namespace {

constexpr const char* kBMCInfo = "ipmi_bmc_info";
constexpr const char* kBMCInfoHelp =
    "Constant metric with value '1' providing details about the BMC.";
constexpr const char* kPowerState = "ipmi_chassis_power_state";
constexpr const char* kPowerStateHelp = "Current power state (1=on, 0=off).";
constexpr const char* kDriveFault = "ipmi_chassis_drive_fault_state";
constexpr const char* kDriveFaultHelp = "Current drive fault state (1=false, 0=true).";
constexpr const char* kCoolingFault = "ipmi_chassis_cooling_fault_state";
constexpr const char* kCoolingFaultHelp = "Current Cooling/fan fault state (1=false, 0=true).";
constexpr const char* kPower = "ipmi_dcmi_power_consumption_watts";
constexpr const char* kPowerHelp = "Current power consumption in Watts.";
constexpr const char* kSELCount = "ipmi_sel_logs_count";
constexpr const char* kSELCountHelp = "Current number of log entries in the SEL.";
constexpr const char* kSELFree = "ipmi_sel_free_space_bytes";
constexpr const char* kSELFreeHelp = "Current free space remaining for new SEL entries.";

// The exporter's word for a value FreeIPMI could not read.
constexpr const char* kNotAvailable = "N/A";

// One family holding a single gauge series; with no labels given, the series is unlabelled.
prom::MetricFamily Gauge(const char* name, const char* help, double v,
                         std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prom::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = prom::MetricType::Gauge;
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = v;
  f.metric.push_back(std::move(m));
  return f;
}

prom::Desc Desc(const char* name, const char* help, std::vector<std::string> labels = {}) {
  return {name, help, prom::MetricType::Gauge, std::move(labels)};
}

// Strips spaces, tabs and carriage returns at both ends; an all-blank line makes find_first_not_of
// return npos and yields the empty string.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

// The cache is keyed by path and number, so two lists never share names. Only names that were
// found are stored, so a missing number rereads the file on every call. The lock is held across
// the file read, so lookups run one at a time.
std::optional<std::string> EnterpriseName(uint32_t number, const std::string& path) {
  static std::mutex mu;
  static std::map<std::pair<std::string, uint32_t>, std::string> found;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = found.find({path, number}); it != found.end()) return it->second;
  // Entries are a line with the number alone, then the name indented.
  std::ifstream in(path);
  // Only a whole line equal to the decimal number matches: for 10876, neither a "1087" line nor a
  // "108760" line counts.
  const std::string want = std::to_string(number);
  std::string line;
  while (std::getline(in, line)) {
    // Drops a trailing carriage return so that lists with CRLF line endings still compare equal.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != want) continue;
    // The name is whatever the next line holds. A number on the last line, or one followed by a
    // blank line, gives no name, and the search stops there without looking for a later entry.
    if (!std::getline(in, line)) break;
    std::string name = util::ToValidUTF8(Trim(line));
    if (name.empty()) break;
    found[{path, number}] = name;
    return name;
  }
  return std::nullopt;
}

std::string ManufacturerLabel(std::optional<uint32_t> number, const std::string& path) {
  // The caller's number is kept in the label even when the list has no name for it, so "Unknown
  // (4242)" still identifies the maker.
  if (!number) return kNotAvailable;
  std::optional<std::string> name = EnterpriseName(*number, path);
  return name.value_or("Unknown") + " (" + std::to_string(*number) + ")";
}

std::vector<prom::MetricFamily> BMCInfoFamilies(const bmc::DeviceID& id, const std::string& path) {
  std::string firmware = util::ToValidUTF8(id.firmwareRevision);
  // An empty revision, including one that was empty before the UTF-8 repair, is shown as "N/A".
  if (firmware.empty()) firmware = kNotAvailable;
  std::vector<prom::MetricFamily> out;
  out.push_back(Gauge(kBMCInfo, kBMCInfoHelp, 1,
                      {{"firmware_revision", firmware},
                       {"manufacturer_id", ManufacturerLabel(id.manufacturerID, path)},
                       {"system_firmware_version", kNotAvailable}}));
  return out;
}

std::vector<prom::MetricFamily> ChassisFamilies(const bmc::ChassisStatus& s) {
  std::vector<prom::MetricFamily> out;
  out.push_back(Gauge(kPowerState, kPowerStateHelp, s.powerOn ? 1 : 0));
  // The fault gauges are inverted: a drive fault sends 0 and no fault sends 1.
  out.push_back(Gauge(kDriveFault, kDriveFaultHelp, s.driveFault ? 0 : 1));
  out.push_back(Gauge(kCoolingFault, kCoolingFaultHelp, s.coolingFault ? 0 : 1));
  return out;
}

std::vector<prom::MetricFamily> DCMIFamilies(const bmc::PowerReading& r) {
  std::vector<prom::MetricFamily> out;
  // Comparing the optional with false is true when active is unset or true, so a reading is
  // dropped only when the BMC reports measurement off or carries no current value.
  if (r.current && r.active != false) out.push_back(Gauge(kPower, kPowerHelp, *r.current));
  return out;
}

std::vector<prom::MetricFamily> SELFamilies(const bmc::SELInfo& info) {
  std::vector<prom::MetricFamily> out;
  if (info.entries) out.push_back(Gauge(kSELCount, kSELCountHelp, *info.entries));
  if (info.freeSpace) out.push_back(Gauge(kSELFree, kSELFreeHelp, *info.freeSpace));
  return out;
}

std::vector<prom::Desc> BMCInfoDescs() {
  return {Desc(kBMCInfo, kBMCInfoHelp,
               {"firmware_revision", "manufacturer_id", "system_firmware_version"})};
}

std::vector<prom::Desc> ChassisDescs() {
  return {Desc(kPowerState, kPowerStateHelp), Desc(kDriveFault, kDriveFaultHelp),
          Desc(kCoolingFault, kCoolingFaultHelp)};
}

std::vector<prom::Desc> DCMIDescs() { return {Desc(kPower, kPowerHelp)}; }

std::vector<prom::Desc> SELDescs() {
  return {Desc(kSELCount, kSELCountHelp), Desc(kSELFree, kSELFreeHelp)};
}

void ExporterFamilies::Describe(prom::DescSink& sink) const {
  // No lock is needed here: descs_ is const and on_ is atomic.
  if (!on_) return;
  for (const prom::Desc& d : descs_) sink.push_back(d);
}

void ExporterFamilies::Replace(std::vector<prom::MetricFamily> families) {
  std::lock_guard<std::mutex> lock(mu_);
  // The whole set is swapped, so a family that is missing from the new answer disappears from the
  // page.
  families_ = std::move(families);
}

void ExporterFamilies::Collect(prom::Sink& sink) const {
  if (!on_) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (const prom::MetricFamily& f : families_) sink.push_back(f);
}

}  // namespace metrics
