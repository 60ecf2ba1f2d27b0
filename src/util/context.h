// A small cancellation context in Go's manner: an optional deadline on the
// monotonic clock and a cancel signal, inherited by derived contexts.
#ifndef CORVANE_UTIL_CONTEXT_H_
#define CORVANE_UTIL_CONTEXT_H_

#include <memory>
#include <optional>

#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace util {

class Context {
 public:
  // Neither deadline nor cancel: never done.
  static Context Background();

  // A child that is done when its own deadline passes, when its Cancel is
  // called, or when this context is done. The earlier deadline wins.
  Context WithTimeout(Duration d) const;
  Context WithDeadline(MonoTime deadline) const;
  Context WithCancel() const;

  // Cancels this context and every context derived from it. Idempotent.
  void Cancel() const;

  std::optional<MonoTime> Deadline() const;
  bool Done() const;
  // "context deadline exceeded", "context canceled", or no error.
  Error Err() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace util

#endif  // CORVANE_UTIL_CONTEXT_H_
