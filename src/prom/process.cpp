/*
 * Gathers the process's own figures. ParseProcStat reads CPU time, memory and start ticks from the
 * stat line, the boot time from /proc/stat turns the start ticks into epoch seconds, CountOpenFDs
 * counts descriptors and getrlimit gives the limits. Collect sends each figure as its own
 * one-sample family through Send, which takes name, help and type from kDescs. The boot time is
 * the only figure kept between scrapes, cached under mu_.
 */
#include "prom/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "util/io.h"
#include "util/oserror.h"
#include "util/strconv.h"

namespace prom {
namespace {

constexpr long kProcSuperMagic = 0x9fa0;  // statfs(2)

const char* const kCPU = "process_cpu_seconds_total";
const char* const kOpenFDs = "process_open_fds";
const char* const kMaxFDs = "process_max_fds";
const char* const kVirtual = "process_virtual_memory_bytes";
const char* const kVirtualMax = "process_virtual_memory_max_bytes";
const char* const kResident = "process_resident_memory_bytes";
const char* const kStart = "process_start_time_seconds";

// The help texts of the Go client library, which the Go exporters serve.
const Desc kDescs[] = {
    {kCPU, "Total user and system CPU time spent in seconds.", MetricType::Counter, {}},
    {kOpenFDs, "Number of open file descriptors.", MetricType::Gauge, {}},
    {kMaxFDs, "Maximum number of open file descriptors.", MetricType::Gauge, {}},
    {kVirtual, "Virtual memory size in bytes.", MetricType::Gauge, {}},
    {kVirtualMax, "Maximum amount of virtual memory available in bytes.", MetricType::Gauge, {}},
    {kResident, "Resident memory size in bytes.", MetricType::Gauge, {}},
    {kStart, "Start time of the process since unix epoch in seconds.", MetricType::Gauge, {}},
};

// Finds the description by name, so a name not in kDescs sends nothing. The single sample carries
// no labels and fills the counter or the gauge according to the type.
void Send(Sink& sink, const char* name, double v) {
  for (const Desc& d : kDescs) {
    if (d.name != name) continue;
    MetricFamily f;
    f.name = d.name;
    f.help = d.help;
    f.type = d.type;
    prometheus::ClientMetric m;
    if (d.type == MetricType::Counter)
      m.counter.value = v;
    else
      m.gauge.value = v;
    f.metric.push_back(std::move(m));
    sink.push_back(std::move(f));
  }
}

bool ParseUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  // from_chars rejects signs, blanks and values above 2^64 - 1, and the end check refuses trailing
  // text such as "2x".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// An unlimited resource reads as the largest 64-bit value, as the client
// libraries give it (they read "unlimited" from /proc/self/limits so).
double Limit(int resource) {
  struct rlimit rl {};
  // A failing getrlimit reports the same as unlimited; 2^64 - 1 as a double rounds to
  // 1.8446744073709552e19.
  if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
    return static_cast<double>(std::numeric_limits<uint64_t>::max());
  return static_cast<double>(rl.rlim_cur);
}

bool OnProcfs(const std::string& path) {
  struct statfs fs {};
  return statfs(path.c_str(), &fs) == 0 && fs.f_type == kProcSuperMagic;
}

}  // namespace

util::Error ParseProcStat(std::string_view text, ProcStat* out) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return util::Error::New("stat: no command name in parentheses");
  // Fields 3 onwards, blank-separated.
  std::vector<std::string_view> f;
  // Fields are read after the last ")", so ")" or blanks in the command name cannot shift them;
  // the first token after it is field 3.
  std::string_view rest = text.substr(close + 1);
  for (size_t i = 0; i < rest.size();) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) f.push_back(rest.substr(i, j - i));
    i = j;
  }
  // Field n of proc(5) is f[n - 3].
  constexpr size_t kLast = 24;
  // Field 24 is f[21], so 22 tokens are needed; a line ending "… 25 20 4 2" has 15 tokens and
  // reports 17 fields.
  if (f.size() < kLast - 2)
    return util::Error::New("stat: " + std::to_string(f.size() + 2) + " fields, want at least " +
                            std::to_string(kLast));
  // Parsing into a local copy leaves *out untouched on any failure, even where ParseUint has
  // already written a partial number.
  ProcStat st;
  struct {
    size_t field;
    uint64_t* into;
  } const wanted[] = {{14, &st.utimeTicks},
                      {15, &st.stimeTicks},
                      {22, &st.startTimeTicks},
                      {23, &st.vsizeBytes},
                      {24, &st.rssPages}};
  for (const auto& w : wanted) {
    std::string_view v = f[w.field - 3];
    if (!ParseUint(v, w.into))
      return util::Error::New("stat: field " + std::to_string(w.field) +
                              " is not a count: " + util::Quote(v));
  }
  *out = st;
  return {};
}

util::Error ParseBootTime(std::string_view text, uint64_t* out) {
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // Only the first line starting with "btime " counts, and the rest of that line must be digits
    // only, so "btime 5 " fails.
    if (line.rfind("btime ", 0) == 0) {
      if (!ParseUint(line.substr(6), out))
        return util::Error::New("btime is not a count: " + util::Quote(line.substr(6)));
      return {};
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return util::Error::New("no btime line");
}

namespace detail {

util::Error CountOpenFDsByListing(const std::string& fdDir, uint64_t* out) {
  int fd = open(fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::PathError("open", fdDir, errno);
  // On success the DIR owns fd and closedir closes it, so only a failed fdopendir needs the
  // explicit close.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    close(fd);
    return util::PathError("open", fdDir, e);
  }
  // In a procfs listing of our own descriptors, the one reading it is there too.
  const std::string self = OnProcfs(fdDir) ? std::to_string(fd) : "";
  uint64_t n = 0;
  // errno is cleared after OnProcfs's statfs call so that a null from readdir can be told apart:
  // the end of the listing leaves errno at 0, while a read error sets it.
  errno = 0;
  while (const struct dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Off procfs self is empty and no entry name is empty, so every entry except "." and ".."
    // counts.
    if (e->d_name == self) continue;
    ++n;
  }
  int e = errno;
  closedir(dir);
  if (e != 0) return util::PathError("read", fdDir, e);
  *out = n;
  return {};
}

}  // namespace detail

util::Error CountOpenFDs(const std::string& fdDir, uint64_t* out) {
  struct stat st {};
  // A size of 0 falls back to the listing, as does any directory that is not on procfs.
  if (OnProcfs(fdDir) && stat(fdDir.c_str(), &st) == 0 && st.st_size > 0) {
    *out = static_cast<uint64_t>(st.st_size);
    return {};
  }
  return detail::CountOpenFDsByListing(fdDir, out);
}

ProcessCollector::ProcessCollector(ProcessSource source)
    : source_(std::move(source)),
      ticksPerSecond_(static_cast<double>(sysconf(_SC_CLK_TCK))),
      pageSize_(static_cast<double>(sysconf(_SC_PAGESIZE))) {
  if (ticksPerSecond_ <= 0) ticksPerSecond_ = 100;  // USER_HZ on every Linux port
}

void ProcessCollector::Describe(DescSink& sink) {
  for (const Desc& d : kDescs) sink.push_back(d);
}

std::optional<double> ProcessCollector::StartTime(const ProcStat& st) {
  std::lock_guard<std::mutex> lock(mu_);
  // A failed read leaves bootTime_ empty, so the next scrape tries again, and the lock stops
  // concurrent calls from racing on bootTime_. For example, btime 1797513068 with 242776 ticks at
  // 100 per second gives 1797515495.76.
  if (!bootTime_) {
    std::string text;
    uint64_t btime = 0;
    if (util::ReadFile(source_.procStat, &text) || ParseBootTime(text, &btime)) return {};
    bootTime_ = btime;
  }
  return static_cast<double>(*bootTime_) + static_cast<double>(st.startTimeTicks) / ticksPerSecond_;
}

void ProcessCollector::Collect(const util::Context&, Sink& sink) {
  if (!enabled_) return;
  std::string text;
  ProcStat st;
  // A stat file that does not read or parse drops the CPU, memory and start families, while
  // descriptor counts and limits are still sent. With 25 and 20 ticks at 100 per second, CPU time
  // is 0.45 s, and 3358 pages of 4096 bytes give 13754368.
  if (!util::ReadFile(source_.stat, &text) && !ParseProcStat(text, &st)) {
    Send(sink, kCPU, static_cast<double>(st.utimeTicks + st.stimeTicks) / ticksPerSecond_);
    Send(sink, kVirtual, static_cast<double>(st.vsizeBytes));
    Send(sink, kResident, static_cast<double>(st.rssPages) * pageSize_);
    if (std::optional<double> start = StartTime(st)) Send(sink, kStart, *start);
  }
  uint64_t fds = 0;
  if (!CountOpenFDs(source_.fdDir, &fds)) Send(sink, kOpenFDs, static_cast<double>(fds));
  Send(sink, kMaxFDs, Limit(RLIMIT_NOFILE));
  Send(sink, kVirtualMax, Limit(RLIMIT_AS));
}

}  // namespace prom
