#include "metrics/sel.h"

#include <re2/re2.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "metrics/failure.h"
#include "util/regex.h"
#include "util/stdlog.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace metrics {
namespace {

struct SELPatterns {
  RE2 info{R"((?mi)^([\w\s]+)\s*:\s+([^\n]+))"};
  RE2 list{
      R"((?mi)^\s*([^\|]+)\s+\|\s+([^\|]+)\s+\|\s+([^\|]+)\s+\|\s+([^\|]+)\s+\|\s+([^\|]+)\s+\|\s+([^\|]+))"};
};

// Built on first use, so that nothing runs during static initialization.
const SELPatterns& SELPatternSet() {
  static const SELPatterns* p = [] {
    auto* q = new SELPatterns();
    util::MustCompile(q->info);
    util::MustCompile(q->list);
    return q;
  }();
  return *p;
}

constexpr util::Duration kDefaultCacheTTL = std::chrono::seconds(30);

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix)
    s.remove_suffix(suffix.size());
  return s;
}

std::string_view TrimChars(std::string_view s, std::string_view cut) {
  size_t b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(cut);
  return s.substr(b, e - b + 1);
}

// --- parseTimestamp helpers ---

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `width` digits at s[*pos].
bool Digits(std::string_view s, size_t* pos, size_t width, int* out) {
  if (*pos + width > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < width; ++k) {
    char c = s[*pos + k];
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *pos += width;
  *out = v;
  return true;
}

bool Literal(std::string_view s, size_t* pos, std::string_view lit) {
  if (s.substr(*pos, lit.size()) != lit) return false;
  *pos += lit.size();
  return true;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The local zone's standard and daylight abbreviations, as tzset reads TZ.
std::pair<std::string, std::string> LocalZoneNames() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  tzset();
  return {tzname[0] ? tzname[0] : "", tzname[1] ? tzname[1] : ""};
}

}  // namespace

void CompileSELPatterns() { SELPatternSet(); }

SELInfo parseSELInfo(std::string_view text) {
  SELInfo info;
  // \s and [^\|] run across line feeds, so each line is searched by itself.
  for (const std::string& line : util::Split(text, "\n")) {
    auto m = util::FindFirst(SELPatternSet().info, line);
    if (!m) continue;
    std::string key = util::ToLowerASCII(util::ReplaceAll(util::TrimSpace(m->Group(1)), " ", "_"));
    std::string_view value = util::TrimSpace(m->Group(2));

    if (key == "overflow") {
      info["overflow"] = value == "true" ? 1 : 0;
    } else if (key == "free_space") {
      std::vector<std::string> words = util::Fields(value);
      if (!words.empty()) {
        if (auto v = util::ParseFloat(words[0])) info["free_space"] = *v;
      }
    } else if (key == "percent_used") {
      if (auto v = util::ParseFloat(TrimSuffix(value, "%"))) info["percent_used"] = *v;
    } else if (key == "supported_cmds") {
      std::string_view rest = TrimChars(value, "' ");
      info["supported_commands_count"] = static_cast<double>(util::Split(rest, "' '").size());
    } else if (auto v = util::ParseFloat(value)) {
      info[key] = *v;
    }
  }
  return info;
}

std::vector<SELEntry> parseSELList(std::string_view text) {
  std::vector<SELEntry> entries;
  for (const std::string& line : util::Split(text, "\n")) {
    auto m = util::FindFirst(SELPatternSet().list, line);
    if (!m) continue;
    SELEntry e;
    static constexpr const char* kKeys[] = {"id", "date", "time", "sensor", "event", "state"};
    for (size_t i = 0; i < 6; ++i) e[kKeys[i]] = std::string(util::TrimSpace(m->Group(i + 1)));
    e["timestamp"] = e["date"] + " | " + e["time"];
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string classifyEvent(std::string_view text) {
  if (util::Contains(text, "Temperature")) return "temperature";
  if (util::Contains(text, "Fan")) return "fan";
  if (util::Contains(text, "Power")) return "power";
  if (util::Contains(text, "Memory")) return "memory";
  return "other";
}

// Reads "MM/DD/YYYY | hh:mm:ss" in UTC, with an optional fraction of the
// second after "." or ",". ipmitool prints event times in the C library's
// date form of its own environment, so these are read as well:
//   - a two-digit year, "12/17/26" (69-99 are 19xx, 00-68 are 20xx);
//   - a 12-hour time with AM or PM, "10:06:50 PM";
//   - a zone abbreviation at the end: "UTC" and "GMT" read as UTC, this
//     process's own standard or daylight abbreviation as local time. Any
//     other zone cannot be placed in time and the text reads as 0.
double parseTimestamp(std::string_view s) {
  size_t pos = 0;
  int month, day, year, hour, minute, second;
  if (!Digits(s, &pos, 2, &month) || !Literal(s, &pos, "/") || !Digits(s, &pos, 2, &day) ||
      !Literal(s, &pos, "/"))
    return 0;
  if (Digits(s, &pos, 4, &year)) {
  } else if (Digits(s, &pos, 2, &year)) {
    year += year >= 69 ? 1900 : 2000;
  } else {
    return 0;
  }
  if (pos < s.size() && IsDigit(s[pos])) return 0;
  if (!Literal(s, &pos, " | ")) return 0;
  if (!Digits(s, &pos, 2, &hour) && !Digits(s, &pos, 1, &hour)) return 0;
  if (!Literal(s, &pos, ":") || !Digits(s, &pos, 2, &minute) || !Literal(s, &pos, ":") ||
      !Digits(s, &pos, 2, &second))
    return 0;
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && IsDigit(s[pos + 1])) {
    ++pos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  }

  std::string_view rest = s.substr(pos);
  bool twelveHour = false, pm = false;
  if (rest.substr(0, 3) == " AM" || rest.substr(0, 3) == " PM") {
    twelveHour = true;
    pm = rest[1] == 'P';
    rest.remove_prefix(3);
  }
  enum { kUTC, kLocalStandard, kLocalDaylight, kLocalEither } zone = kUTC;
  if (!rest.empty()) {
    if (rest[0] != ' ') return 0;
    std::string_view name = rest.substr(1);
    if (name == "UTC" || name == "GMT") {
      zone = kUTC;
    } else {
      auto [std_name, dst_name] = LocalZoneNames();
      if (name.empty() || name.find(' ') != std::string_view::npos) return 0;
      if (name == std_name && name == dst_name)
        zone = kLocalEither;
      else if (name == std_name)
        zone = kLocalStandard;
      else if (name == dst_name)
        zone = kLocalDaylight;
      else
        return 0;
    }
  }

  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year)) return 0;
  if (twelveHour) {
    if (hour < 1 || hour > 12) return 0;
    hour = hour % 12 + (pm ? 12 : 0);
  } else if (hour > 23) {
    return 0;
  }
  if (minute > 59 || second > 59) return 0;

  if (zone == kUTC) {
    return static_cast<double>(DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                               second);
  }
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = zone == kLocalStandard ? 0 : zone == kLocalDaylight ? 1 : -1;
  return static_cast<double>(mktime(&tm));
}

std::string FormatGoTime(util::WallTime t, util::Duration sinceStart) {
  std::string out = util::FormatTime(t, util::kGoDefaultLayout);
  char buf[64];
  int64_t m = sinceStart.count();
  char msign = m < 0 ? '-' : '+';
  if (m < 0) m = -m;
  std::snprintf(buf, sizeof buf, " m=%c%lld.%09lld", msign, static_cast<long long>(m / 1000000000),
                static_cast<long long>(m % 1000000000));
  out += buf;
  return out;
}

SELCollector::SELCollector(const ipmi::Runner& client, util::Duration cacheTTL, util::Clock& clock)
    : client_(client),
      metrics_{
          {"sel_logs_count", "Current number of log entries in the SEL"},
          {"sel_free_space_bytes", "Current free space remaining for new SEL entries"},
          {"sel_events_count_by_state", "Number of log entries by state", {"state"}},
          {"sel_events_count_by_name", "Number of custom log entries by name", {"name"}},
          {"sel_events_latest_timestamp",
           "Latest timestamp of custom log entries by name",
           {"name"}},
      },
      cacheTTL_(cacheTTL > util::Duration::zero() ? cacheTTL : kDefaultCacheTTL),
      clock_(clock),
      refresher_(clock, cacheTTL_, [this](const util::Context& ctx) { tick(ctx); }) {}

SELCollector::~SELCollector() { Stop(); }

std::unique_ptr<SELCollector> NewSELCollector(const ipmi::Runner& client, util::Duration cacheTTL,
                                              util::Clock& clock) {
  CompileSELPatterns();
  auto c = std::make_unique<SELCollector>(client, cacheTTL, clock);
  c->refresher_.Start();
  return c;
}

void SELCollector::Stop() { refresher_.Stop(); }

void SELCollector::Describe(prom::DescSink& sink) { prom::DescribeAll(metrics_.List(), sink); }

void SELCollector::Collect(const util::Context& ctx, prom::Sink& sink) {
  if (!refresher_.WaitIdle(ctx)) return;
  std::lock_guard<std::mutex> lock(mu_);
  prom::CollectAll(metrics_.List(), sink);
}

util::Error SELCollector::collect(const util::Context& ctx) {
  ipmi::Result info = client_.Execute(ctx, "sel info");
  if (info.err) return info.err.Wrap("获取SEL信息失败: ");
  ipmi::Result list = client_.GetSELList(ctx);
  if (list.err) return list.err.Wrap("获取SEL列表失败: ");

  SELInfo parsedInfo = parseSELInfo(info.output);
  std::vector<SELEntry> entries = parseSELList(list.output);
  util::stdlog::Print("开始采集 SEL 数据");
  {
    std::lock_guard<std::mutex> lock(mu_);
    updateMetrics(parsedInfo, entries);
  }
  util::stdlog::Print("SEL 指标更新完成: count=" + std::to_string(entries.size()));
  return util::Error();
}

void SELCollector::updateMetrics(const SELInfo& info, const std::vector<SELEntry>& entries) {
  if (auto it = info.find("entries"); it != info.end()) metrics_.entriesTotal.Set(it->second);
  if (auto it = info.find("free_space"); it != info.end()) metrics_.freeSpace.Set(it->second);
  if (auto it = info.find("overflow"); it != info.end())
    metrics_.countByState.WithLabelValues({"overflow"}).Set(it->second);

  std::map<std::string, double> counts, newest;
  for (const SELEntry& e : entries) {
    std::string category = classifyEvent(e.at("event"));
    counts[category] += 1;
    double t = parseTimestamp(e.at("timestamp"));
    auto it = newest.find(category);
    if (t > 0 && (it == newest.end() || t > it->second)) newest[category] = t;
  }
  for (const auto& [name, n] : counts) metrics_.countByName.WithLabelValues({name}).Set(n);
  for (const auto& [name, t] : newest) metrics_.latestTimestamp.WithLabelValues({name}).Set(t);
}

void SELCollector::tick(const util::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (lastUpdate_ && clock_.Now() - *lastUpdate_ <= cacheTTL_) return;
  }
  util::stdlog::Print("开始定期采集 SEL 数据");
  TimedRun run(status_, clock_);
  util::Error err = collect(ctx);
  run.End(err);
  if (LogFailure(err, "采集失败: ") != Failure::kNone) return;
  util::MonoTime now = clock_.Now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastUpdate_ = now;
  }
  // The planned time in its wall (local) and its monotonic reading.
  util::WallTime nextWall = util::AddSat(clock_.WallNow(), cacheTTL_);
  util::Duration nextMono = clock_.SinceStart(util::AddSat(now, cacheTTL_));
  util::stdlog::Print("数据采集完成，下次采集时间: " + FormatGoTime(nextWall, nextMono));
}

}  // namespace metrics
