#include "metrics/basic_info.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "metrics/failure.h"
#include "metrics/patterns.h"
#include "util/context.h"
#include "util/regex.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace metrics {

namespace {

// RE2 lets neither `.` nor `\S` match a byte that is not UTF-8, so a value
// with such a byte would be cut short or lost where it should be read whole
// (and then fail to read as an address, or not equal "Set Complete").
// Replacing the bad bytes first keeps each value whole and makes it fit for
// a label value too.
std::string Clean(std::string_view text) { return util::ToValidUTF8(text); }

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

std::string decodeManufacturer(std::string_view value) {
  std::vector<std::string> words = util::Fields(value);
  if (words.empty()) return "Unknown";
  static const std::map<std::string, std::string, std::less<>> kMakers = {
      {"674", "Dell Inc."},    {"11", "HPE"},       {"47196", "HPE"},
      {"10876", "Supermicro"}, {"19046", "Lenovo"}, {"20301", "IBM"},
  };
  auto it = kMakers.find(words[0]);
  return it == kMakers.end() ? "Unknown" : it->second;
}

std::map<std::string, std::string> parseIPMIInfo(std::string_view raw) {
  const std::string text = Clean(raw);
  const ScrapePatterns& p = Patterns();
  std::map<std::string, std::string> info;
  if (auto m = util::FindFirst(p.ipmiVersionRegex, text))
    info["ipmi_version"] = std::string(util::TrimSpace(m->Group(1)));

  double status = 0;
  for (const util::Match& m : util::FindAll(p.ipmiInfoRegex, text)) {
    std::string key = util::ToLowerASCII(util::ReplaceAll(util::TrimSpace(m.Group(1)), " ", "_"));
    std::string value(util::TrimSpace(m.Group(2)));
    if (key == "product_name") {
      info["product"] = value;
    } else if (key == "manufacturer_id") {
      info["manufacturer"] = decodeManufacturer(value);
    } else if (key == "device_available") {
      if (util::EqualFoldASCII(value, "yes")) status = 1.0;
    } else if (key == "firmware_revision") {
      info["firmware"] = value;
    } else if (key == "provides_device_sdrs") {
      if (!util::EqualFoldASCII(value, "yes")) status = 0.5;
    }
  }

  if (!info.count("ipmi_version")) info["ipmi_version"] = "unknown";
  for (const char* k : {"manufacturer", "product", "firmware"})
    if (info[k].empty()) info[k] = "unknown";
  info["service_status"] = util::FormatFixed1(status);
  return info;
}

double parseNetworkStatus(std::string_view raw) {
  const std::string text = Clean(raw);
  std::map<std::string, std::string> fields;
  for (const auto& [name, re] : Patterns().network)
    if (auto m = util::FindFirst(*re, text))
      fields[name] = std::string(util::TrimSpace(m->Group(1)));

  auto state = fields.find("set_state");
  if (state == fields.end() || state->second != "Set Complete") return 0;
  auto ip = fields.find("ip");
  if (ip != fields.end() && UnspecifiedIP(ip->second)) return 0;
  auto gw = fields.find("gateway");
  if (gw != fields.end() && gw->second == "0.0.0.0") return 0.5;
  return 1;
}

BMCInfocollector::BMCInfocollector(const ipmi::Runner& client,
                                   std::unique_ptr<BMCStatusMetric> metric, util::Clock& clock)
    : client_(client), metric_(std::move(metric)), clock_(clock) {}

void BMCInfocollector::Describe(prom::DescSink& sink) { prom::DescribeAll(metric_->List(), sink); }

void BMCInfocollector::Collect(const util::Context& ctx, prom::Sink& sink) {
  run_.Do(ctx, [this](const util::Context& runCtx) {
    TimedRun run(status_, clock_);
    util::Error err = Scrape(runCtx);
    run.End(err);
    LogFailure(err, "BMC状态采集失败: ");
    return err;
  });
  prom::CollectAll(metric_->List(), sink);
}

util::Error BMCInfocollector::Scrape(const util::Context& ctx) {
  if (util::Error err = collectBMCInfo(ctx)) {
    if (Classify(err) == Failure::kBMC) metric_->IPMIErrors.Inc();
    return err.Wrap("采集BMC信息失败: ");
  }
  if (util::Error err = collectNetworkStatus(ctx)) {
    if (Classify(err) == Failure::kBMC) metric_->IPMIErrors.Inc();
    return err.Wrap("采集网络状态失败: ");
  }
  auto secs = std::chrono::floor<std::chrono::seconds>(clock_.WallNow().time_since_epoch());
  metric_->LastHeartbeat.Set(static_cast<double>(secs.count()));
  return {};
}

util::Error BMCInfocollector::collectBMCInfo(const util::Context& ctx) {
  ipmi::Result res = client_.GetBMCInfo(ctx);
  if (res.err) return res.err;
  std::map<std::string, std::string> info = parseIPMIInfo(res.output);
  // The metrics layer refuses a whole page for one label value that is not
  // UTF-8; parseIPMIInfo already yields valid text, this keeps it so.
  metric_->Info
      .WithLabelValues({util::ToValidUTF8(info["manufacturer"]), util::ToValidUTF8(info["product"]),
                        util::ToValidUTF8(info["firmware"]),
                        util::ToValidUTF8(info["ipmi_version"])})
      .Set(1);
  std::optional<double> status = util::ParseFloat(info["service_status"]);
  metric_->ServiceStatus.Set(status.value_or(0));
  return {};
}

util::Error BMCInfocollector::collectNetworkStatus(const util::Context& ctx) {
  ipmi::Result res = client_.GetNetworkStatus(ctx);
  if (res.err) return res.err;
  metric_->NetworkHealth.WithLabelValues({"bmc"}).Set(parseNetworkStatus(res.output));
  return {};
}

}  // namespace metrics
