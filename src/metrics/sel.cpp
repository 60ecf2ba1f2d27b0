/*
 * Collects the System Event Log from the backend at most once per cache TTL and exposes it as five
 * gauge families plus whatever peer_ holds. Run checks Due, then collect fetches the SEL info and
 * entries. updateMetrics sets the gauges under mu_, and Collect reads them under the same mutex,
 * so a scrape never sees half an update. lastUpdate_ moves forward only after a collection
 * succeeds.
 */
#include "metrics/sel.h"

#include <cstdio>
#include <map>
#include <utility>

#include "metrics/failure.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace metrics {

// The first match wins and the match is case-sensitive, so "Power Supply Temperature" is
// "temperature" and a lower-case "fan" is "other".
std::string classifyEvent(std::string_view text) {
  if (util::Contains(text, "Temperature")) return "temperature";
  if (util::Contains(text, "Fan")) return "fan";
  if (util::Contains(text, "Power")) return "power";
  if (util::Contains(text, "Memory")) return "memory";
  return "other";
}

// Appends a monotonic reading after the wall time: the count is split by 1e9 into whole and nine
// fractional digits, so 1,500,000,000 gives " m=+1.500000000" and -2,500,000,000 gives "
// m=-2.500000000".
std::string FormatGoTime(util::WallTime t, util::Duration sinceStart) {
  std::string out = util::FormatTime(t, util::kGoDefaultLayout);
  char buf[64];
  int64_t m = sinceStart.count();
  char msign = m < 0 ? '-' : '+';
  // The sign is printed on its own, so the magnitude is made positive before it is split.
  if (m < 0) m = -m;
  std::snprintf(buf, sizeof buf, " m=%c%lld.%09lld", msign, static_cast<long long>(m / 1000000000),
                static_cast<long long>(m % 1000000000));
  out += buf;
  return out;
}

SELCollector::SELCollector(const Env& env)
    : backend_(env.backend),
      clock_(env.clock),
      log_(env.log),
      metrics_{
          {"sel_logs_count", "Current number of log entries in the SEL"},
          {"sel_free_space_bytes", "Current free space remaining for new SEL entries"},
          {"sel_events_count_by_state", "Number of log entries by state", {"state"}},
          {"sel_events_count_by_name", "Number of custom log entries by name", {"name"}},
          {"sel_events_latest_timestamp",
           "Latest timestamp of custom log entries by name",
           {"name"}},
      },
      cacheTTL_(env.cacheTTL) {}

std::unique_ptr<Collector> NewSELCollector(const Env& env) {
  return std::make_unique<SELCollector>(env);
}

void SELCollector::Describe(prom::DescSink& sink) {
  prom::DescribeAll(metrics_.List(), sink);
  peer_.Describe(sink);
}

// Holds mu_ so the gauges are read only between updateMetrics calls.
void SELCollector::Collect(prom::Sink& sink) {
  std::lock_guard<std::mutex> lock(mu_);
  prom::CollectAll(metrics_.List(), sink);
  peer_.Collect(sink);
}

bool SELCollector::Due() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Due when nothing has been collected yet, or when strictly more than cacheTTL_ has passed; at
  // exactly the TTL it is not due.
  return !lastUpdate_ || clock_.Now() - *lastUpdate_ > cacheTTL_;
}

// Both fetches finish before any gauge is touched, so a failed fetch returns with the previous
// values still in place.
util::Error SELCollector::collect(const util::Context& ctx) {
  bmc::SELInfo info;
  if (util::Error err = backend_.GetSELInfo(ctx, &info)) return err.Wrap("获取SEL信息失败: ");
  std::vector<bmc::SELEntry> entries;
  if (util::Error err = backend_.GetSELEntries(ctx, &entries)) return err.Wrap("获取SEL列表失败: ");

  log_.Print("开始采集 SEL 数据");
  {
    std::lock_guard<std::mutex> lock(mu_);
    updateMetrics(info, entries);
  }
  // peer_ is replaced outside mu_, after the gauges are set.
  if (peer_.On()) peer_.Replace(SELFamilies(info));
  log_.Print("SEL 指标更新完成: count=" + std::to_string(entries.size()));
  return util::Error();
}

void SELCollector::updateMetrics(const bmc::SELInfo& info,
                                 const std::vector<bmc::SELEntry>& entries) {
  // Fields the BMC does not report leave their gauge at its previous value.
  if (info.entries) metrics_.entriesTotal.Set(*info.entries);
  if (info.freeSpace) metrics_.freeSpace.Set(*info.freeSpace);
  if (info.overflow)
    metrics_.countByState.WithLabelValues({"overflow"}).Set(*info.overflow ? 1 : 0);

  // Per category: the number of entries and the newest positive timestamp.
  std::map<std::string, double> counts, newest;
  for (const bmc::SELEntry& e : entries) {
    std::string category = classifyEvent(e.event);
    counts[category] += 1;
    double t = e.timestamp;
    auto it = newest.find(category);
    // Only timestamps above 0 count, so a category whose entries all have 0 gets a count but no
    // latest-timestamp series.
    if (t > 0 && (it == newest.end() || t > it->second)) newest[category] = t;
  }
  for (const auto& [name, n] : counts) metrics_.countByName.WithLabelValues({name}).Set(n);
  for (const auto& [name, t] : newest) metrics_.latestTimestamp.WithLabelValues({name}).Set(t);
}

util::Error SELCollector::Run(const util::Context& ctx, bool* ran) {
  *ran = Due();
  if (!*ran) return {};
  log_.Print("开始定期采集 SEL 数据");
  util::Error err = collect(ctx);
  // On failure lastUpdate_ is left unchanged, so Due stays true and the next Run tries again.
  if (LogFailure(log_, err, "采集失败: ") != Failure::kNone) return err;
  util::MonoTime now = clock_.Now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastUpdate_ = now;
  }
  // The planned time in its wall (local) and its monotonic reading.
  util::WallTime nextWall = util::AddSat(clock_.WallNow(), cacheTTL_);
  util::Duration nextMono = clock_.SinceStart(util::AddSat(now, cacheTTL_));
  log_.Print("数据采集完成，下次采集时间: " + FormatGoTime(nextWall, nextMono));
  return err;
}

}  // namespace metrics
