// A small cancellation context: an optional deadline on the monotonic clock
// and a cancel signal, both inherited by derived contexts.
#ifndef CORVANE_UTIL_CONTEXT_H_
#define CORVANE_UTIL_CONTEXT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace util {

// The two errors Err() returns: "context canceled" (Code::kCanceled) and
// "context deadline exceeded" (Code::kDeadlineExceeded).
Error ErrCanceled();
Error ErrDeadlineExceeded();

// Copies share one state: cancelling a copy cancels them all. Safe to use
// from several threads at once.
class Context {
 public:
  // Neither deadline nor cancel: never done.
  static Context Background();

  // A child that is done when its own deadline passes, when its Cancel is
  // called, or when this context is done. The earlier deadline wins.
  // A parent keeps only weak links to its children: a child that is
  // dropped costs its parent nothing, and need not be cancelled to be freed.
  Context WithTimeout(Duration d) const;
  Context WithDeadline(MonoTime deadline) const;
  Context WithCancel() const;

  // Cancels this context and every context derived from it. Idempotent;
  // a no-op on Background.
  void Cancel() const;

  std::optional<MonoTime> Deadline() const;
  bool Done() const;
  // "context deadline exceeded", "context canceled", or no error. The first
  // cause sticks: a cancel after the deadline passed still reads as deadline
  // exceeded.
  Error Err() const;

  // A descriptor that turns readable (POLLIN) once this context is
  // cancelled, directly or through an ancestor, so that a poll loop wakes up
  // at once; -1 for Background, which is never cancelled (poll ignores it).
  // The deadline does not make it readable: a poll loop bounds its own
  // timeout by Deadline(). Owned by the context: never read or close it.
  // Created on first use and closed with the last copy of this context.
  // Also -1 if the descriptor cannot be made; a loop then polls Done() in
  // short slices.
  int CancelFd() const;

  struct State;

  // Calls a function once when this context is cancelled, directly or
  // through an ancestor, on the cancelling thread and outside the context's
  // locks; at once, on the caller's thread, when it is cancelled already.
  // Like CancelFd, not when the deadline passes: a waiter bounds its own
  // wait by Deadline(). Once the watch is destroyed no call is under way or
  // starts (its destructor waits for one that runs; the function must not
  // destroy its own watch). Costs no descriptor: a thread that waits on a
  // condition variable wakes at a cancel without looking in slices.
  class CancelWatch {
   public:
    CancelWatch() = default;
    CancelWatch(CancelWatch&& o) noexcept;
    CancelWatch& operator=(CancelWatch&& o) noexcept;
    ~CancelWatch();

    struct Watcher;

   private:
    friend class Context;
    void Reset();
    std::weak_ptr<State> state_;
    std::shared_ptr<Watcher> watcher_;
  };
  [[nodiscard]] CancelWatch OnCancel(std::function<void()> f) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace util

#endif  // CORVANE_UTIL_CONTEXT_H_
