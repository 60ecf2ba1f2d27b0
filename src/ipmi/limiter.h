// A bound on the ipmitool children a set of Clients runs at once, with a
// bounded queue of attempts waiting for a slot.
#ifndef CORVANE_IPMI_LIMITER_H_
#define CORVANE_IPMI_LIMITER_H_

#include <condition_variable>
#include <mutex>

#include "util/context.h"
#include "util/error.h"

namespace ipmi {

// Where an ipmitool attempt takes its child slot: Acquire before the child
// starts, Release once it has been reaped. Safe from several threads.
class Slots {
 public:
  virtual ~Slots() = default;
  virtual util::Error Acquire(const util::Context& ctx) = 0;
  virtual void Release() = 0;
};

// At most `slots` children at once; at most `queue` callers wait for a
// slot, in no fixed order. Safe to use from several threads at once.
class ChildLimiter : public Slots {
 public:
  // Both at least 1 (smaller values are taken as 1 and 0).
  ChildLimiter(int slots, int queue);
  ChildLimiter(const ChildLimiter&) = delete;
  ChildLimiter& operator=(const ChildLimiter&) = delete;

  // Takes a slot, waiting while all are taken. Errors: "too many ipmitool
  // runs waiting: N" (code kResourceExhausted) at once when the queue is
  // full; ctx's error when it ends first. On success the caller must
  // Release once the child has been reaped.
  util::Error Acquire(const util::Context& ctx) override;
  void Release() override;

  // Probation: a slot for a BMC whose last run timed out, which would hold
  // it for a whole time-out again. Taken only at once (never waited for),
  // only while nobody waits for a slot, and only while fewer than half the
  // slots (at least one) are held on probation; so BMCs that hang cannot
  // take every slot from those that answer. Error otherwise: "no ipmitool
  // slot for a target that timed out" (code kUnavailable). Released with
  // ReleaseProbation.
  util::Error TryAcquireProbation();
  void ReleaseProbation();
  int probationSlots() const { return probationSlots_; }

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
  const int probationSlots_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int waiting_ = 0;
  int peak_ = 0;
  int probation_ = 0;  // of running_, the slots held on probation
};

}  // namespace ipmi

#endif  // CORVANE_IPMI_LIMITER_H_
