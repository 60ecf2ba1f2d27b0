/*
 * Checks the process collector against stat fixtures, temporary directories and the test process
 * itself. Parser tests feed fixture lines and malformed ones. The descriptor tests compare the
 * size and listing counts on /proc/self/fd and count plain files elsewhere. The collector tests
 * gather through a Registry via Gather and read single values with Value, and one of them lowers
 * the descriptor limit and restores it right after its scrape.
 */
#include "prom/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <limits>
#include <memory>

#include "prom/registry.h"
#include "testing/testutil.h"

namespace prom {
namespace {

using testutil::ReadFixture;

TEST(ParseProcStat, ReadsTheFieldsOfRealLines) {
  ProcStat st;
  ASSERT_FALSE(ParseProcStat(ReadFixture("proc/stat_python.txt"), &st));
  EXPECT_EQ(st.utimeTicks, 25u);
  EXPECT_EQ(st.stimeTicks, 20u);
  EXPECT_EQ(st.startTimeTicks, 242776u);
  EXPECT_EQ(st.vsizeBytes, 16961536u);
  EXPECT_EQ(st.rssPages, 3358u);

  // A command named "x) R (1 2 3": blanks and parentheses inside field 2
  // must not shift the fields after it.
  ASSERT_FALSE(ParseProcStat(ReadFixture("proc/stat_odd_name.txt"), &st));
  EXPECT_EQ(st.startTimeTicks, 240195u);
  EXPECT_EQ(st.vsizeBytes, 3133440u);
  EXPECT_EQ(st.rssPages, 379u);
}

TEST(ParseProcStat, RefusesWhatIsNotAStatLine) {
  const std::string tail = " 0 0 0 0 20 0 1 0 242776 16961536 3358 18446744073709551615\n";
  struct Case {
    std::string text;
    std::string want;
  } const cases[] = {
      {"", "no command name"},
      {"1 (x R 1 1 1 0 -1 4194304 2854 6519 0 0 25 20" + tail, "no command name"},
      {"1 (x) R 1 1 1 0 -1 4194304 2854 6519 0 0 25 20 4 2\n", "17 fields, want at least 24"},
      {"1 (x) R 1 1 1 0 -1 4194304 2854 6519 0 0 -25 20" + tail, "field 14 is not a count"},
      {"1 (x) R 1 1 1 0 -1 4194304 2854 6519 0 0 25 2x" + tail, "field 15 is not a count"},
      {"1 (x) R 1 1 1 0 -1 4194304 2854 6519 0 0 25 20 4 2 20 0 1 0 1 99999999999999999999 1",
       "field 23 is not a count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProcStat st;
    // A value no successful parse would leave here, to show that a failing parse writes nothing
    // into *out. The cases fail on a missing ")", 17 of 24 fields, a sign in field 14, a letter in
    // field 15 and a count above 2^64 - 1 in field 23.
    st.rssPages = 7;
    util::Error err = ParseProcStat(c.text, &st);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), testing::HasSubstr(c.want));
    EXPECT_EQ(st.rssPages, 7u) << "left alone on failure";
  }
}

TEST(ParseBootTime, FindsTheBtimeLine) {
  uint64_t btime = 0;
  ASSERT_FALSE(ParseBootTime(ReadFixture("proc/proc_stat.txt"), &btime));
  EXPECT_EQ(btime, 1797513068u);
  // Each of these fails: no btime line, a value that is not digits, and "btime" not at the start
  // of a line.
  EXPECT_TRUE(ParseBootTime("cpu  1 2 3\nintr 5\n", &btime));
  EXPECT_TRUE(ParseBootTime("btime soon\n", &btime));
  EXPECT_TRUE(ParseBootTime("xbtime 5\n", &btime));
}

// Opens n descriptors for its lifetime.
class OpenFiles {
 public:
  explicit OpenFiles(int n) {
    for (int i = 0; i < n; ++i) fds_.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  ~OpenFiles() {
    for (int fd : fds_) close(fd);
  }

 private:
  std::vector<int> fds_;
};

TEST(CountOpenFDs, CountsOurDescriptorsBothWays) {
  uint64_t before = 0, bySize = 0, byListing = 0;
  // Measured before the 300 opens, so bySize should exceed it by exactly 300.
  ASSERT_FALSE(CountOpenFDs("/proc/self/fd", &before));
  OpenFiles files(300);
  ASSERT_FALSE(CountOpenFDs("/proc/self/fd", &bySize));
  // The listing skips the descriptor that reads it, and stat opens none, so both ways agree; where
  // the directory size is 0, both calls end up listing.
  ASSERT_FALSE(detail::CountOpenFDsByListing("/proc/self/fd", &byListing));
  EXPECT_EQ(bySize, before + 300);
  // The listing leaves out the descriptor that reads it.
  EXPECT_EQ(byListing, bySize);
}

TEST(CountOpenFDs, OutsideProcfsCountsTheEntries) {
  testutil::TempDir dir;
  // Off procfs every name counts whatever it is, so four files give 4, with "." and ".." left out.
  for (const char* name : {"0", "1", "2", "7"}) dir.Write(name, "");
  uint64_t n = 0;
  ASSERT_FALSE(CountOpenFDs(dir.path(), &n));
  EXPECT_EQ(n, 4u);
  // A missing directory fails at open, and the error carries the system's message.
  util::Error err = CountOpenFDs(dir.Path("missing"), &n);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), testing::HasSubstr("no such file or directory"));
}

// kWanted lists the families in name order, and the fixture test compares Gather's output against
// it index by index. So it expects that order rather than the order in which Collect sends them.
struct Want {
  const char* name;
  MetricType type;
  const char* help;
};
// The names, types and help texts the Go client library serves.
const Want kWanted[] = {
    {"process_cpu_seconds_total", MetricType::Counter,
     "Total user and system CPU time spent in seconds."},
    {"process_max_fds", MetricType::Gauge, "Maximum number of open file descriptors."},
    {"process_open_fds", MetricType::Gauge, "Number of open file descriptors."},
    {"process_resident_memory_bytes", MetricType::Gauge, "Resident memory size in bytes."},
    {"process_start_time_seconds", MetricType::Gauge,
     "Start time of the process since unix epoch in seconds."},
    {"process_virtual_memory_bytes", MetricType::Gauge, "Virtual memory size in bytes."},
    {"process_virtual_memory_max_bytes", MetricType::Gauge,
     "Maximum amount of virtual memory available in bytes."},
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros cannot return from a function that
// returns a value; each call uses a fresh Registry.
std::vector<MetricFamily> Gather(std::shared_ptr<Collector> c) {
  Registry reg;
  EXPECT_FALSE(reg.Register(c));
  std::vector<MetricFamily> got;
  util::Error err = reg.Gather(util::Context::Background(), &got);
  EXPECT_FALSE(err) << err.Text();
  return got;
}

// Reads the counter or the gauge according to the family's type. A missing name, or a family with
// other than one sample, records a failure and yields -1.
double Value(const std::vector<MetricFamily>& fams, std::string_view name) {
  for (const auto& f : fams)
    if (f.name == name && f.metric.size() == 1)
      return f.type == MetricType::Counter ? f.metric[0].counter.value : f.metric[0].gauge.value;
  ADD_FAILURE() << name << " missing";
  return -1;
}

TEST(ProcessCollector, GathersTheClientLibraryFamiliesFromFixtures) {
  testutil::TempDir fds;
  // Five entries in a plain directory make process_open_fds 5 through the listing path.
  for (const char* name : {"0", "1", "2", "3", "5"}) fds.Write(name, "");
  ProcessSource src;
  src.stat = std::string(CORVANE_TESTDATA) + "/proc/stat_python.txt";
  src.procStat = std::string(CORVANE_TESTDATA) + "/proc/proc_stat.txt";
  src.fdDir = fds.path();
  std::vector<MetricFamily> got = Gather(std::make_shared<ProcessCollector>(src));

  ASSERT_EQ(got.size(), std::size(kWanted));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, kWanted[i].name);
    EXPECT_EQ(got[i].type, kWanted[i].type) << got[i].name;
    EXPECT_EQ(got[i].help, kWanted[i].help) << got[i].name;
    ASSERT_EQ(got[i].metric.size(), 1u) << got[i].name;
    EXPECT_TRUE(got[i].metric[0].label.empty());
  }
  // The expectations use the host's tick rate and page size, as the collector does: 45 ticks, 3358
  // pages, and a start at btime plus 242776 ticks.
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_DOUBLE_EQ(Value(got, "process_cpu_seconds_total"), 45 / hz);
  EXPECT_DOUBLE_EQ(Value(got, "process_virtual_memory_bytes"), 16961536);
  EXPECT_DOUBLE_EQ(Value(got, "process_resident_memory_bytes"),
                   3358.0 * static_cast<double>(sysconf(_SC_PAGESIZE)));
  EXPECT_DOUBLE_EQ(Value(got, "process_start_time_seconds"), 1797513068 + 242776 / hz);
  EXPECT_DOUBLE_EQ(Value(got, "process_open_fds"), 5);
}

TEST(ProcessCollector, LimitsAreTheSoftOnesAndUnlimitedIsTheLargestCount) {
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The hard limit must allow 200 for the soft limit to be set there. The limit is restored right
  // after the scrape, before any check, so the lowered limit does not outlast it.
  ASSERT_GE(saved.rlim_max, 200u);
  struct rlimit lowered = saved;
  lowered.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<MetricFamily> got = Gather(std::make_shared<ProcessCollector>());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_DOUBLE_EQ(Value(got, "process_max_fds"), 200);

  struct rlimit as {};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &as), 0);
  // An unlimited address space is compared with 2^64 - 1 rounded to a double.
  const double wantAS = as.rlim_cur == RLIM_INFINITY ? 1.8446744073709552e19  // what Go serves
                                                     : static_cast<double>(as.rlim_cur);
  EXPECT_DOUBLE_EQ(Value(got, "process_virtual_memory_max_bytes"), wantAS);
}

TEST(ProcessCollector, OwnProcessValuesAreSane) {
  auto c = std::make_shared<ProcessCollector>();
  std::vector<MetricFamily> got = Gather(c);
  ASSERT_EQ(got.size(), std::size(kWanted));
  const double now = static_cast<double>(std::time(nullptr));
  // The start time must fall within the last day and not after now, which a wrong tick rate or
  // boot time would miss.
  EXPECT_GT(Value(got, "process_start_time_seconds"), now - 24 * 3600);
  EXPECT_LE(Value(got, "process_start_time_seconds"), now + 1);
  EXPECT_GT(Value(got, "process_resident_memory_bytes"), 0);
  EXPECT_GE(Value(got, "process_virtual_memory_bytes"),
            Value(got, "process_resident_memory_bytes"));
  EXPECT_GE(Value(got, "process_open_fds"), 3);

  // CPU time only grows, and a second scrape reads the boot time it kept.
  const double cpu = Value(got, "process_cpu_seconds_total");
  // volatile keeps the compiler from dropping the loop, so the process spends CPU time between the
  // two scrapes.
  volatile double spin = 0;
  for (int i = 0; i < 20000000; ++i) spin = spin + i;
  // Same collector, so the second start comes from the cached boot time plus unchanged start
  // ticks.
  std::vector<MetricFamily> again = Gather(c);
  EXPECT_GT(Value(again, "process_cpu_seconds_total"), cpu);
  EXPECT_DOUBLE_EQ(Value(again, "process_start_time_seconds"),
                   Value(got, "process_start_time_seconds"));
}

TEST(ProcessCollector, UnreadableSourcesCostOnlyTheirFamilies) {
  testutil::TempDir dir;
  ProcessSource src;
  src.stat = dir.Write("stat", "not a stat line");
  src.fdDir = dir.Path("no-such-dir");
  src.procStat = dir.Write("proc_stat", "cpu 1 2 3\n");
  // With the stat line unparsable, the fd directory missing and no btime line, only the two
  // getrlimit families remain.
  std::vector<MetricFamily> got = Gather(std::make_shared<ProcessCollector>(src));
  std::vector<std::string> names;
  for (const auto& f : got) names.push_back(f.name);
  EXPECT_THAT(names, testing::ElementsAre("process_max_fds", "process_virtual_memory_max_bytes"));

  // A stat line without a boot time to add to: everything but the start.
  src.stat = std::string(CORVANE_TESTDATA) + "/proc/stat_python.txt";
  names.clear();
  // A valid stat brings back the CPU and memory families, while the start still lacks a boot time
  // and process_open_fds still lacks its directory.
  for (const auto& f : Gather(std::make_shared<ProcessCollector>(src))) names.push_back(f.name);
  EXPECT_THAT(names,
              testing::ElementsAre("process_cpu_seconds_total", "process_max_fds",
                                   "process_resident_memory_bytes", "process_virtual_memory_bytes",
                                   "process_virtual_memory_max_bytes"));
}

}  // namespace
}  // namespace prom
