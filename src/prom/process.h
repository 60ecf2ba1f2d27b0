// The process's own figures under the names, types and help texts of the
// Prometheus client libraries' process collector (process_cpu_seconds_total,
// process_open_fds, ...), so that the dashboards and rules written for other
// exporters read them unchanged. Linux only: they come from /proc and
// getrlimit(2).
#ifndef CORVANE_PROM_PROCESS_H_
#define CORVANE_PROM_PROCESS_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "prom/collector.h"
#include "util/error.h"

namespace prom {

// The fields of /proc/<pid>/stat the collector reads (proc(5) numbering).
struct ProcStat {
  uint64_t utimeTicks = 0;      // 14: user CPU time, in clock ticks
  uint64_t stimeTicks = 0;      // 15: system CPU time, in clock ticks
  uint64_t startTimeTicks = 0;  // 22: start, in clock ticks after boot
  uint64_t vsizeBytes = 0;      // 23: virtual memory size
  uint64_t rssPages = 0;        // 24: resident set size
};

// Reads one line of /proc/<pid>/stat. The command name (field 2) is taken
// as whatever lies between the first "(" and the last ")", since it may
// hold blanks and parentheses of its own.
util::Error ParseProcStat(std::string_view text, ProcStat* out);

// The boot time from /proc/stat (its "btime" line), in seconds since the
// epoch.
util::Error ParseBootTime(std::string_view text, uint64_t* out);

// Where the collector reads; tests point it at fixtures.
struct ProcessSource {
  std::string stat = "/proc/self/stat";
  std::string fdDir = "/proc/self/fd";
  std::string procStat = "/proc/stat";
};

// The number of descriptors the calling process has open, from its fd
// directory: on procfs the directory's size (Linux 6.2 and later report the
// count there, without a listing), else one entry per descriptor, without
// the one used to read the listing. Work and memory do not grow with the
// count beyond the kernel's listing.
util::Error CountOpenFDs(const std::string& fdDir, uint64_t* out);

namespace detail {
// The listing alone, for tests and the benchmark to compare with the size.
util::Error CountOpenFDsByListing(const std::string& fdDir, uint64_t* out);
}  // namespace detail

// Sends process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes and process_start_time_seconds at every
// scrape. A source that cannot be read costs only the families it feeds
// (never the scrape); the limits come from getrlimit(2), an unlimited one
// as 2^64 - 1 as the client libraries give it.
class ProcessCollector : public Collector {
 public:
  explicit ProcessCollector(ProcessSource source = {});
  void Describe(DescSink& sink) override;
  void Collect(const util::Context& ctx, Sink& sink) override;

  // Off: Collect sends nothing (the page as it was without the families).
  // On from the start; safe at any time.
  void SetEnabled(bool on) { enabled_ = on; }

 private:
  // The start time never changes: read once, on the first scrape that can.
  std::optional<double> StartTime(const ProcStat& st);

  ProcessSource source_;
  double ticksPerSecond_;
  double pageSize_;
  std::mutex mu_;
  std::optional<uint64_t> bootTime_;  // guarded by mu_
  std::atomic<bool> enabled_{true};
};

}  // namespace prom

#endif  // CORVANE_PROM_PROCESS_H_
