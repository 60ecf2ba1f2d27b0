// What the unit tests of every module share: temporary directories, one
// catcher for both loggers, fixtures from testdata/, a clock whose sleeps
// take no time, and look-ups in what a collector sent.
#ifndef CORVANE_TESTING_TESTUTIL_H_
#define CORVANE_TESTING_TESTUTIL_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "prom/collector.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/duration.h"

namespace testutil {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string Path(std::string_view name) const;
  // Writes `text` to path()/name (replacing it whole) and returns its path.
  std::string Write(std::string_view name, std::string_view text) const;

 private:
  std::string path_;
};

// The contents of testdata/<rel>; fails the test when it cannot be read.
std::string ReadFixture(std::string_view rel);

// For its lifetime, catches the lines of the plain standard logger and what
// the structured logger writes to standard error and standard output,
// instead of printing them.
class LogCatcher {
 public:
  LogCatcher();
  ~LogCatcher();
  LogCatcher(const LogCatcher&) = delete;
  LogCatcher& operator=(const LogCatcher&) = delete;

  // The plain logger's lines so far, without their "YYYY/MM/DD hh:mm:ss "
  // prefix and line feed.
  std::vector<std::string> Lines() const;
  // The same, and forgets them.
  std::vector<std::string> Take();
  // Everything the structured logger wrote to standard error.
  std::string Stderr() const;
  // The same, and forgets it.
  std::string TakeStderr();
  // Everything the structured logger wrote to standard output.
  std::string Stdout() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A log file in memory: given to logger::Init, it keeps every entry that the
// structured logger writes once its settings are loaded.
class LogFile : public logger::Writer {
 public:
  util::Error Write(std::string_view entry, size_t* written) override;
  std::vector<std::string> Entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// A clock whose tickers tick at once: code that sleeps through the clock
// (a ticker's first tick) goes on without waiting, and the sleeps are
// counted. Its time is the real time.
class InstantClock : public util::Clock {
 public:
  util::MonoTime Now() override;
  util::WallTime WallNow() override;
  std::unique_ptr<util::Ticker> NewTicker(util::Duration period) override;
  // The periods of the tickers made so far, in order.
  std::vector<util::Duration> Sleeps() const;

 private:
  mutable std::mutex mu_;
  std::vector<util::Duration> sleeps_;
};

// This process as /proc shows it, to catch leaked descriptors and unreaped
// children: the number of open descriptors, and every process whose parent
// is this one, zombies included, as "pid state (comm)".
int CountOpenFds();
std::vector<std::string> Children();

// What one collection of `c` sends, under `ctx`.
prom::Sink Collect(prom::Collector& c, const util::Context& ctx = util::Context::Background());

// Look-ups in what a collector sent.
const prom::MetricFamily* FindFamily(const prom::Sink& sink, std::string_view name);
std::vector<std::string> FamilyNames(const prom::Sink& sink);
// The value of the series of `name` with exactly these labels (gauge or
// counter), if sent.
std::optional<double> SeriesValue(const prom::Sink& sink, std::string_view name,
                                  const std::map<std::string, std::string>& labels = {});
size_t SeriesCount(const prom::Sink& sink);

}  // namespace testutil

#endif  // CORVANE_TESTING_TESTUTIL_H_
