// A bound on the ipmitool children a set of Clients runs at once, with a
// bounded queue of attempts waiting for a slot.
#ifndef CORVANE_IPMI_LIMITER_H_
#define CORVANE_IPMI_LIMITER_H_

#include <condition_variable>
#include <mutex>

#include "util/context.h"
#include "util/error.h"

namespace ipmi {

// At most `slots` children at once; at most `queue` callers wait for a
// slot, in no fixed order. Safe to use from several threads at once.
class ChildLimiter {
 public:
  // Both at least 1 (smaller values are taken as 1 and 0).
  ChildLimiter(int slots, int queue);
  ChildLimiter(const ChildLimiter&) = delete;
  ChildLimiter& operator=(const ChildLimiter&) = delete;

  // Takes a slot, waiting while all are taken. Errors: "too many ipmitool
  // runs waiting: N" (code kResourceExhausted) at once when the queue is
  // full; ctx's error when it ends first. On success the caller must
  // Release once the child has been reaped.
  util::Error Acquire(const util::Context& ctx);
  void Release();

  // True while the wait queue is full: a new caller would be refused.
  bool Saturated() const;

  int slots() const { return slots_; }
  int queue() const { return queue_; }
  // Children running now, and their most since the limiter was made.
  int Running() const;
  int Peak() const;
  int Waiting() const;

 private:
  const int slots_;
  const int queue_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int waiting_ = 0;
  int peak_ = 0;
};

}  // namespace ipmi

#endif  // CORVANE_IPMI_LIMITER_H_
