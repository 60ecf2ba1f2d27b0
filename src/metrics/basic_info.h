// The BMC information and network collector: who the BMC is ("mc info"),
// whether its network settings are complete ("lan print"), when it last
// answered both, and how often asking failed. Both commands run anew on
// every collection; concurrent collections share one run.
#ifndef CORVANE_METRICS_BASIC_INFO_H_
#define CORVANE_METRICS_BASIC_INFO_H_

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ipmi/runner.h"
#include "metrics/shared_run.h"
#include "metrics/status.h"
#include "prom/collector.h"
#include "util/clock.h"
#include "util/error.h"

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

// Maps the first word of a "Manufacturer ID" value (an IANA enterprise
// number) to a maker's name; "Unknown" for any other or no word.
std::string decodeManufacturer(std::string_view value);

// Reads "mc info" into "ipmi_version", "manufacturer", "product", "firmware"
// (each "unknown" when absent or empty) and "service_status" ("0.0", "0.5" or
// "1.0"). Values are valid UTF-8: invalid bytes from the BMC come out as
// U+FFFD.
std::map<std::string, std::string> parseIPMIInfo(std::string_view text);

// Network health from "lan print": 0 when the settings are not complete or
// the address is unspecified, 0.5 when the gateway is 0.0.0.0, else 1.
double parseNetworkStatus(std::string_view text);

class BMCInfocollector : public prom::Collector {
 public:
  // `clock` gives the heartbeat's wall time.
  BMCInfocollector(const ipmi::Runner& client, std::unique_ptr<BMCStatusMetric> metric,
                   util::Clock& clock = util::RealClock());
  BMCInfocollector(const BMCInfocollector&) = delete;
  BMCInfocollector& operator=(const BMCInfocollector&) = delete;

  void Describe(prom::DescSink& sink) override;
  // Never fails: a failed Scrape is logged and the last values go out. A
  // collection that arrives while a Scrape runs shares it; one whose ctx
  // ends stops waiting, and the Scrape is killed once nobody waits for it.
  void Collect(const util::Context& ctx, prom::Sink& sink) override;

  // How the last run of both commands went.
  const CollectorStatus& status() const { return status_; }

 private:
  // "mc info", then "lan print" (skipped when the first fails). A failure
  // of the BMC adds 1 to the error counter; success advances the heartbeat.
  util::Error Scrape(const util::Context& ctx);
  util::Error collectBMCInfo(const util::Context& ctx);
  util::Error collectNetworkStatus(const util::Context& ctx);

  const ipmi::Runner& client_;
  std::unique_ptr<BMCStatusMetric> metric_;
  util::Clock& clock_;
  CollectorStatus status_;
  SharedRun run_;  // last: a run in progress uses everything above
};

}  // namespace metrics

#endif  // CORVANE_METRICS_BASIC_INFO_H_
