// Measures what the process_* families cost per scrape: one collection
// (reading /proc/self/stat, counting descriptors, two getrlimit calls), and
// the two ways of counting descriptors on their own, with `fds` extra
// descriptors open (default 0, 1000 and 4000: the unit's open-file limit is
// 4096). Prints "key value" lines; asserts nothing.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "prom/process.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
void Time(const std::string& key, int runs, F f) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%s_us_median %.1f\n%s_us_p99 %.1f\n", key.c_str(), us[us.size() / 2], key.c_str(),
              us[us.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {0, 1000, 4000};

  struct rlimit rl {};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  prom::ProcessCollector collector;
  std::vector<int> open_fds;
  for (int n : counts) {
    while (static_cast<int>(open_fds.size()) < n) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::fprintf(stderr, "process_bench: cannot open %d descriptors\n", n);
        return 1;
      }
      open_fds.push_back(fd);
    }
    const std::string key = "fds" + std::to_string(n);
    uint64_t count = 0;
    prom::CountOpenFDs("/proc/self/fd", &count);
    std::printf("%s_open %llu\n", key.c_str(), static_cast<unsigned long long>(count));
    Time(key + "_collect", runs, [&] {
      prom::Sink sink;
      collector.Collect(util::Context::Background(), sink);
    });
    Time(key + "_count_size", runs, [&] { prom::CountOpenFDs("/proc/self/fd", &count); });
    Time(key + "_count_listing", runs,
         [&] { prom::detail::CountOpenFDsByListing("/proc/self/fd", &count); });
  }
  for (int fd : open_fds) close(fd);
  return 0;
}
