#include "util/stdlog.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/io.h"
#include "util/repeats.h"
#include "util/timefmt.h"

namespace util::stdlog {
namespace {

// How often the summary writer looks for windows that have ended while
// lines are being left out.
constexpr auto kSummaryPoll = std::chrono::milliseconds(100);

struct State {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
  Clock* clock = nullptr;
  RepeatFilter<std::string> repeats;  // entries: the messages
  bool summaryWriter = false;
  std::condition_variable summaryCv;
};

State& S() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

std::string Format(std::string_view message) {
  std::string line = FormatTime(std::chrono::system_clock::now(), "2006/01/02 15:04:05 ");
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

// REQUIRES: S().mu held.
void WriteLocked(std::string_view message) {
  std::string line = Format(message);
  if (S().sink) {
    S().sink(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

// REQUIRES: S().mu held.
MonoTime NowLocked() { return S().clock ? S().clock->Now() : std::chrono::steady_clock::now(); }

// REQUIRES: S().mu held.
void EndWindowsLocked(MonoTime now) {
  S().repeats.EndWindows(now, [](const std::string& message, int64_t leftOut) {
    std::string_view m = message;
    if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    WriteLocked(std::string(m) + RepeatedSuffix(leftOut));
  });
}

// While lines are being left out, writes each summary soon after its
// window ends, also when no further line comes to do it.
void SummaryWriter() {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    s.summaryCv.wait(lock, [&] { return s.repeats.LeavingOut(); });
    s.summaryCv.wait_for(lock, kSummaryPoll);
    EndWindowsLocked(NowLocked());
  }
}

}  // namespace

void Print(std::string_view message) {
  std::lock_guard<std::mutex> lock(S().mu);
  WriteLocked(message);
}

void PrintSummarised(std::string_view message) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  MonoTime now = NowLocked();
  EndWindowsLocked(now);
  std::string key(message);
  if (s.repeats.Admit(key, now, [&] { return key; })) {
    WriteLocked(message);
    return;
  }
  if (!s.summaryWriter) {
    try {
      std::thread(SummaryWriter).detach();
      s.summaryWriter = true;
    } catch (const std::system_error&) {
      // No thread to spare: the summaries come with the next line instead.
    }
  }
  s.summaryCv.notify_all();
}

void Flush() {
  std::lock_guard<std::mutex> lock(S().mu);
  EndWindowsLocked(MonoTime::max());
}

void Fatal(std::string_view message) {
  Print(message);
  std::fflush(stdout);
  std::_Exit(1);
}

void SetOutputForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().sink = std::move(sink);
}

void SetClockForTesting(Clock* clock) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().clock = clock;
}

}  // namespace util::stdlog
