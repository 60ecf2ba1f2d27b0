/*
 * Implements the BMC information collector. Each Run calls Scrape, which asks the backend for the
 * device identity and then the LAN configuration. The answers are turned into gauge values through
 * parseIPMIInfo and parseNetworkStatus. Failures classified as the BMC's add to the error counter,
 * and the heartbeat advances only when both answers succeed. Describe and Collect hand over the
 * five metrics in List order, followed by the peer exporter families, which are refreshed from the
 * device identity only while SetExtraMetrics has switched them on.
 */
#include "metrics/basic_info.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "metrics/failure.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace metrics {

namespace {

bool UnspecifiedIP(const std::string& s) {
  if (s.find('\0') != std::string::npos) return false;  // inet_pton would stop there
  unsigned char buf[16];
  size_t n = 0;
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    n = 4;
  } else if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    n = 16;
  } else {
    return false;  // unreadable: not unspecified either
  }
  return std::all_of(buf, buf + n, [](unsigned char b) { return b == 0; });
}

// Empty becomes "unknown"; otherwise, invalid UTF-8 sequences are replaced so that the value is
// always valid text for a label.
std::string OrUnknown(const std::string& s) { return s.empty() ? "unknown" : util::ToValidUTF8(s); }

}  // namespace

BMCStatusMetric::BMCStatusMetric()
    : Info("bmc_info", "bmc basic information",
           {"manufacturer", "model", "firmware", "ipmi_version"}),
      ServiceStatus("bmc_service_status", "bmc service status (1=normal, 0=abnormal)"),
      NetworkHealth("bmc_network_health", "bmc network connection status", {"interface"}),
      LastHeartbeat("last_heartbeat_timestamp", "bmc last heartbeat timestamp"),
      IPMIErrors("ipmi_errors_total", "ipmi communication error count") {}

std::unique_ptr<BMCStatusMetric> NewBMCStatusMetric() {
  return std::make_unique<BMCStatusMetric>();
}

std::string decodeManufacturer(uint32_t number) {
  // Exact numbers only; two different numbers give the same name.
  switch (number) {
    case 674:
      return "Dell Inc.";
    case 11:
    case 47196:
      return "HPE";
    case 10876:
      return "Supermicro";
    case 19046:
      return "Lenovo";
    case 20301:
      return "IBM";
  }
  return "Unknown";
}

std::map<std::string, std::string> parseIPMIInfo(const bmc::DeviceID& id) {
  std::map<std::string, std::string> info;
  info["ipmi_version"] = OrUnknown(id.ipmiVersion);
  // A missing ID gives lower-case "unknown", while an unlisted number gives "Unknown" from
  // decodeManufacturer.
  info["manufacturer"] = id.manufacturerID ? decodeManufacturer(*id.manufacturerID) : "unknown";
  info["product"] = OrUnknown(id.productName);
  info["firmware"] = OrUnknown(id.firmwareRevision);
  double status = 0;
  if (id.deviceAvailable.value_or(false)) status = 1.0;
  // Only an explicit false matches, since an empty optional compares unequal. It then overrides
  // availability in both directions: available with no SDRs gives 0.5, and unavailable with no
  // SDRs gives 0.5 as well.
  if (id.providesDeviceSDRs == false) status = 0.5;
  info["service_status"] = util::FormatFixed1(status);
  return info;
}

double parseNetworkStatus(const bmc::LANConfig& lan) {
  // The exact text "Set Complete" is required; a missing line or any extra byte gives 0.
  if (lan.setInProgress != "Set Complete") return 0;
  // A missing address is not penalised; only an address that parses as all zeros is.
  if (lan.ipAddress && UnspecifiedIP(*lan.ipAddress)) return 0;
  if (lan.defaultGateway == "0.0.0.0") return 0.5;
  return 1;
}

BMCInfocollector::BMCInfocollector(const Env& env, std::unique_ptr<BMCStatusMetric> metric)
    : backend_(env.backend), clock_(env.clock), log_(env.log), metric_(std::move(metric)) {
  // Only Info gets the series limit, because its label values come from the BMC and a new firmware
  // string adds a series alongside the old one.
  metric_->Info.SetMaxSeries(env.maxSeries);
}

std::unique_ptr<Collector> NewBMCInfoCollector(const Env& env) {
  return std::make_unique<BMCInfocollector>(env);
}

void BMCInfocollector::Describe(prom::DescSink& sink) {
  prom::DescribeAll(metric_->List(), sink);
  peer_.Describe(sink);
}

util::Error BMCInfocollector::Run(const util::Context& ctx, bool* ran) {
  *ran = true;
  util::Error err = Scrape(ctx);
  LogFailure(log_, err, "BMC状态采集失败: ");
  return err;
}

void BMCInfocollector::Collect(prom::Sink& sink) {
  prom::CollectAll(metric_->List(), sink);
  peer_.Collect(sink);
}

util::Error BMCInfocollector::Scrape(const util::Context& ctx) {
  if (util::Error err = collectBMCInfo(ctx)) {
    // Only failures classified as the BMC's move the counter; cancelled or resource-exhausted runs
    // leave it alone.
    if (Classify(err) == Failure::kBMC) metric_->IPMIErrors.Inc();
    return err.Wrap("采集BMC信息失败: ");
  }
  if (util::Error err = collectNetworkStatus(ctx)) {
    if (Classify(err) == Failure::kBMC) metric_->IPMIErrors.Inc();
    return err.Wrap("采集网络状态失败: ");
  }
  // floor keeps whole seconds, so 1.5 s past a whole second gives that second, not the next one.
  auto secs = std::chrono::floor<std::chrono::seconds>(clock_.WallNow().time_since_epoch());
  metric_->LastHeartbeat.Set(static_cast<double>(secs.count()));
  return {};
}

util::Error BMCInfocollector::collectBMCInfo(const util::Context& ctx) {
  bmc::DeviceID id;
  if (util::Error err = backend_.GetDeviceID(ctx, &id)) return err;
  // The peer families are replaced only after a successful answer, so a failure leaves both sets
  // of metrics untouched.
  if (peer_.On()) peer_.Replace(BMCInfoFamilies(id));
  std::map<std::string, std::string> info = parseIPMIInfo(id);
  // The metrics layer refuses a whole page for one label value that is not
  // UTF-8; every value above is valid text already.
  metric_->Info
      .WithLabelValues(
          {info["manufacturer"], info["product"], info["firmware"], info["ipmi_version"]})
      .Set(1);
  // service_status round-trips through text; if the parse fails, the gauge gets 0.
  std::optional<double> status = util::ParseFloat(info["service_status"]);
  metric_->ServiceStatus.Set(status.value_or(0));
  return {};
}

util::Error BMCInfocollector::collectNetworkStatus(const util::Context& ctx) {
  bmc::LANConfig lan;
  if (util::Error err = backend_.GetLANConfig(ctx, &lan)) return err;
  // The single series always carries the interface label "bmc".
  metric_->NetworkHealth.WithLabelValues({"bmc"}).Set(parseNetworkStatus(lan));
  return {};
}

}  // namespace metrics
