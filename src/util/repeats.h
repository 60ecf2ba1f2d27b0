// Floods of one log line: an entry identical to one already written `burst`
// times within the current window (one second) is counted instead of
// written, and once the window is over one summary says how many were left
// out (" ... repeated N times"). A client that makes the service log the
// same line thousands of times a second then costs a few lines a second.
// Both loggers, the structured one and the plain one, use this rule.
#ifndef CORVANE_UTIL_REPEATS_H_
#define CORVANE_UTIL_REPEATS_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/clock.h"
#include "util/duration.h"

namespace util {

inline constexpr int kRepeatBurst = 5;
inline constexpr Duration kRepeatWindow = std::chrono::seconds(1);
// Kinds of entry tracked at once. Windows end after a second, so this is
// only reached by more than this many different entries within one second;
// entries of further kinds are then written as they come.
inline constexpr size_t kRepeatKinds = 1024;

// What a summary says after the entry's own text.
std::string RepeatedSuffix(int64_t leftOut);

// `Entry` is what a summary is written from (kept once one was left out).
// REQUIRES: external synchronization.
template <typename Entry>
class RepeatFilter {
 public:
  // Whether the entry of kind `key`, logged at `now`, is to be written.
  // When it is left out and is the first of its window to be, entry() is
  // kept for the summary.
  template <typename MakeEntry>
  bool Admit(const std::string& key, MonoTime now, MakeEntry entry) {
    auto it = windows_.find(key);
    if (it == windows_.end()) {
      if (windows_.size() < kRepeatKinds) {
        Window& w = windows_[key];
        w.start = now;
        w.written = 1;
        order_.push_back(key);
      }
      return true;
    }
    Window& w = it->second;
    if (w.written < kRepeatBurst) {
      ++w.written;
      return true;
    }
    if (w.leftOut++ == 0) {
      w.entry = entry();
      ++leaving_;
    }
    return false;
  }

  // Ends the windows that are over at `now`, oldest first; calls
  // summary(entry, leftOut) for each that left entries out.
  template <typename F>
  void EndWindows(MonoTime now, F summary) {
    while (!order_.empty()) {
      auto it = windows_.find(order_.front());
      if (it != windows_.end()) {
        if (SubSat(now, it->second.start) < kRepeatWindow) break;
        if (it->second.leftOut > 0) {
          summary(it->second.entry, it->second.leftOut);
          --leaving_;
        }
        windows_.erase(it);
      }
      order_.pop_front();
    }
  }

  // Some window has left entries out: a summary is due when it ends.
  bool LeavingOut() const { return leaving_ > 0; }

 private:
  struct Window {
    MonoTime start;
    int written = 0;
    int64_t leftOut = 0;
    Entry entry;
  };
  std::unordered_map<std::string, Window> windows_;
  std::deque<std::string> order_;  // keys in the order their windows started
  int leaving_ = 0;                // windows whose leftOut > 0
};

}  // namespace util

#endif  // CORVANE_UTIL_REPEATS_H_
