/*
 * Implements the shared test helpers: scratch directories created by mkdtemp and removed
 * recursively, fixture reads that throw on failure, capture of both loggers into one mutex-guarded
 * shared state, an in-memory log writer, a clock whose tickers never block, /proc scans for
 * descriptors and children, and look-ups over a collector's sink. LogCatcher installs its three
 * hooks in its constructor and resets them in its destructor, so the loggers write into its state
 * only while it lives.
 */
#include "testing/testutil.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "logger/logger.h"
#include "util/io.h"
#include "util/stdlog.h"

namespace testutil {

TempDir::TempDir() {
  char tmpl[] = "/tmp/corvane-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place and creates the directory; a failure throws, so no
  // TempDir exists without its directory.
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor; it is
  // ignored.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::Write(std::string_view name, std::string_view text) const {
  std::string p = Path(name);
  // Written aside and renamed, so that a reader never sees half of it.
  std::string tmp = p + ".tmp";
  {
    // trunc drops any leftover .tmp from an earlier write, and the stream closes at the end of the
    // block, so the bytes are flushed before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::filesystem::rename(tmp, p);
  return p;
}

std::string ReadFixture(std::string_view rel) {
  std::string text;
  // The path is CORVANE_TESTDATA and rel joined by one slash; any read error becomes an exception
  // carrying the error's text.
  if (util::Error err =
          util::ReadFile(std::string(CORVANE_TESTDATA) + "/" + std::string(rel), &text))
    throw std::runtime_error("fixture: " + err.Text());
  return text;
}

struct LogCatcher::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  std::string stderr_text;
  std::string stdout_text;
};

LogCatcher::LogCatcher() : state_(std::make_shared<State>()) {
  // Each hook holds its own copy of the shared pointer, so the state lives as long as any
  // installed hook does.
  std::shared_ptr<State> st = state_;
  util::stdlog::SetOutputForTesting([st](std::string_view line) {
    // kPrefix is 20; std::min keeps substr in range, so a 5-byte line becomes empty instead of
    // throwing.
    constexpr size_t kPrefix = sizeof("2006/01/02 15:04:05 ") - 1;
    std::string s(line.substr(std::min(kPrefix, line.size())));
    if (!s.empty() && s.back() == '\n') s.pop_back();
    std::lock_guard<std::mutex> lock(st->mu);
    st->lines.push_back(std::move(s));
  });
  logger::SetStderrForTesting([st](std::string_view text) {
    std::lock_guard<std::mutex> lock(st->mu);
    st->stderr_text += text;
  });
  logger::SetStdoutForTesting([st](std::string_view text) {
    std::lock_guard<std::mutex> lock(st->mu);
    st->stdout_text += text;
  });
}

// Every hook is reset to null, whichever catcher installed it.
LogCatcher::~LogCatcher() {
  util::stdlog::SetOutputForTesting(nullptr);
  logger::SetStderrForTesting(nullptr);
  logger::SetStdoutForTesting(nullptr);
}

std::vector<std::string> LogCatcher::Lines() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->lines;
}

std::vector<std::string> LogCatcher::Take() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Returns the lines and leaves an empty vector under one lock, so no line lands between the read
  // and the clear.
  return std::exchange(state_->lines, {});
}

std::string LogCatcher::Stderr() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->stderr_text;
}

std::string LogCatcher::TakeStderr() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return std::exchange(state_->stderr_text, {});
}

std::string LogCatcher::Stdout() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->stdout_text;
}

util::Error LogFile::Write(std::string_view entry, size_t* written) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.emplace_back(entry);
  *written = entry.size();
  return {};
}

std::vector<std::string> LogFile::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

namespace {

class InstantTicker : public util::Ticker {
 public:
  // Returns at once: true until Stop, then false, so a loop on this ticker never waits.
  bool Wait() override {
    std::lock_guard<std::mutex> lock(mu_);
    return !stopped_;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;
};

}  // namespace

util::MonoTime InstantClock::Now() { return std::chrono::steady_clock::now(); }

util::WallTime InstantClock::WallNow() { return std::chrono::system_clock::now(); }

std::unique_ptr<util::Ticker> InstantClock::NewTicker(util::Duration period) {
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded only for Sleeps; the ticker made here ignores the period.
  sleeps_.push_back(period);
  return std::make_unique<InstantTicker>();
}

std::vector<util::Duration> InstantClock::Sleeps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

int CountOpenFds() {
  int n = 0;
  // Linux also lists the descriptor the iterator holds while reading the directory, so compare two
  // counts rather than reading one as absolute.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::vector<std::string> Children() {
  std::vector<std::string> out;
  const std::string self = std::to_string(getpid());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    // Only all-digit names are processes; entries such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read (the read then
    // fails with ESRCH), so read with plain calls and skip what is gone.
    std::string stat;
    {
      int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[1024];
      ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      if (n <= 0) continue;
      stat.assign(buf, static_cast<size_t>(n));
    }
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    // The entry is the pid, the state, then the stat line up to comm, e.g. "42 Z 42 (sleep)".
    if (ppid == self) out.push_back(name + " " + state + " " + stat.substr(0, close + 1));
  }
  return out;
}

prom::Sink Collect(prom::Collector& c, const util::Context& ctx) {
  prom::Sink sink;
  c.Collect(ctx, sink);
  return sink;
}

const prom::MetricFamily* FindFamily(const prom::Sink& sink, std::string_view name) {
  for (const auto& f : sink)
    if (f.name == name) return &f;
  return nullptr;
}

std::vector<std::string> FamilyNames(const prom::Sink& sink) {
  std::vector<std::string> names;
  for (const auto& f : sink) names.push_back(f.name);
  return names;
}

std::optional<double> SeriesValue(const prom::Sink& sink, std::string_view name,
                                  const std::map<std::string, std::string>& labels) {
  const prom::MetricFamily* f = FindFamily(sink, name);
  if (!f) return std::nullopt;
  for (const auto& m : f->metric) {
    std::map<std::string, std::string> got;
    for (const auto& l : m.label) got[l.name] = l.value;
    // Labels must match as a whole: an extra or missing label skips the series, and the default
    // empty map matches only an unlabelled series.
    if (got != labels) continue;
    // Counter families read counter.value; every other type reads gauge.value.
    return f->type == prom::MetricType::Counter ? m.counter.value : m.gauge.value;
  }
  return std::nullopt;
}

size_t SeriesCount(const prom::Sink& sink) {
  size_t n = 0;
  // Counts series across all families; a family without metrics adds zero.
  for (const auto& f : sink) n += f.metric.size();
  return n;
}

}  // namespace testutil
