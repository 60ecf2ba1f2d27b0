// The BMC information and network collector: who the BMC is (Get Device
// ID), whether its network settings are complete (the LAN configuration),
// when it last answered both, and how often asking failed. Both questions
// are asked anew on every run.
#ifndef CORVANE_METRICS_BASIC_INFO_H_
#define CORVANE_METRICS_BASIC_INFO_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bmc/records.h"
#include "metrics/collector.h"
#include "metrics/exporter_families.h"
#include "prom/collector.h"

namespace metrics {

// In the order they are described and handed over.
struct BMCStatusMetric {
  BMCStatusMetric();
  prom::GaugeVec Info;  // manufacturer, model, firmware, ipmi_version; always 1
  prom::Gauge ServiceStatus;
  prom::GaugeVec NetworkHealth;  // interface
  prom::Gauge LastHeartbeat;
  prom::Counter IPMIErrors;

  std::array<const prom::Metric*, 5> List() const {
    return {&Info, &ServiceStatus, &NetworkHealth, &LastHeartbeat, &IPMIErrors};
  }
};

std::unique_ptr<BMCStatusMetric> NewBMCStatusMetric();

// The maker's name for an IANA enterprise number; "Unknown" for any other.
std::string decodeManufacturer(uint32_t number);

// The labels and the service status a device identity gives: "ipmi_version",
// "manufacturer", "product", "firmware" (each "unknown" when not given or
// empty) and "service_status" ("0.0", "0.5" or "1.0"). Values are valid
// UTF-8.
std::map<std::string, std::string> parseIPMIInfo(const bmc::DeviceID& id);

// Network health: 0 when the settings are not complete or the address is
// unspecified, 0.5 when the gateway is 0.0.0.0, else 1.
double parseNetworkStatus(const bmc::LANConfig& lan);

class BMCInfocollector : public Collector {
 public:
  explicit BMCInfocollector(const Env& env,
                            std::unique_ptr<BMCStatusMetric> metric = NewBMCStatusMetric());
  BMCInfocollector(const BMCInfocollector&) = delete;
  BMCInfocollector& operator=(const BMCInfocollector&) = delete;

  void Describe(prom::DescSink& sink) override;
  // The device identity, then the LAN configuration (not asked when the
  // first fails). A failure of the BMC adds 1 to the error counter and is
  // logged; success advances the heartbeat.
  util::Error Run(const util::Context& ctx, bool* ran) override;
  void Collect(prom::Sink& sink) override;
  // ipmi_exporter: the exporter's families of the same answer.
  void SetExtraMetrics(const config::ExtraMetrics& em) override { peer_.SetOn(em.IPMIExporter); }

 private:
  util::Error Scrape(const util::Context& ctx);
  util::Error collectBMCInfo(const util::Context& ctx);
  util::Error collectNetworkStatus(const util::Context& ctx);

  bmc::Backend& backend_;
  util::Clock& clock_;
  const Log& log_;
  std::unique_ptr<BMCStatusMetric> metric_;
  ExporterFamilies peer_{BMCInfoDescs()};
};

std::unique_ptr<Collector> NewBMCInfoCollector(const Env& env);

}  // namespace metrics

#endif  // CORVANE_METRICS_BASIC_INFO_H_
