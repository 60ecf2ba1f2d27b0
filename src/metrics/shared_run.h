// Waiting that ends when the waiter's context does: a one-shot Event, and
// SharedRun, which lets concurrent scrapes share one run of a collector's
// work instead of queueing a run each.
#ifndef CORVANE_METRICS_SHARED_RUN_H_
#define CORVANE_METRICS_SHARED_RUN_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "util/context.h"
#include "util/error.h"

namespace metrics {

// Set once, waited for by any number of threads.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  // True once Set; false when `ctx` ended first (its deadline, or a
  // cancel). A waiter sleeps until one of them happens, and holds no
  // descriptor meanwhile.
  bool Wait(const util::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// One run of `fn` at a time. A caller that arrives while a run is under way
// joins it and gets its result; otherwise it starts a new run. The run works
// on a thread of its own under a context of its own, which is cancelled once
// no caller waits for it any more: a run nobody waits for ends early, and a
// caller that leaves does not end a run others still wait for.
class SharedRun {
 public:
  using Fn = std::function<util::Error(const util::Context& ctx)>;

  // `callerDeadline`: a run also ends at the deadline of the caller that
  // started it, so that its children are killed then rather than merely
  // abandoned (fleet scrapes); otherwise a run has no deadline of its own.
  explicit SharedRun(bool callerDeadline = false) : callerDeadline_(callerDeadline) {}
  // Cancels a run in progress and waits for it to end.
  ~SharedRun();
  SharedRun(const SharedRun&) = delete;
  SharedRun& operator=(const SharedRun&) = delete;

  // The run's error, or ctx's error when ctx ends first (then nothing was
  // started by this call if ctx had ended before it, and *left, when
  // given, is set: the caller did not see the run end).
  util::Error Do(const util::Context& ctx, const Fn& fn, bool* left = nullptr);

 private:
  struct Run {
    util::Context ctx = util::Context::Background();  // replaced before the run starts
    Event done;
    util::Error result;
    int waiters = 0;
    bool finished = false;
  };

  const bool callerDeadline_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::shared_ptr<Run> current_;  // the run new callers join, if any
  int running_ = 0;               // runs whose thread has not yet finished
};

}  // namespace metrics

#endif  // CORVANE_METRICS_SHARED_RUN_H_
