// A fleet target's share of the fleet's ipmitool children: normal slots
// from the shared limiter while the BMC answers; once a run of it has timed
// out, one probation slot at most, never waited for, until it answers again.
#ifndef CORVANE_TARGET_SLOTS_H_
#define CORVANE_TARGET_SLOTS_H_

#include <atomic>
#include <mutex>

#include "ipmi/limiter.h"

namespace target {

class TargetSlots : public ipmi::Slots {
 public:
  // The limiter must outlive this.
  explicit TargetSlots(ipmi::ChildLimiter& limiter) : limiter_(limiter) {}

  // A slot, or an error with code kUnavailable: the wait queue is full, or
  // the target is on probation and has its slot already or none is free.
  util::Error Acquire(const util::Context& ctx) override;
  void Release() override;

  // Whether the target's last run timed out.
  void SetSuspect(bool suspect) { suspect_ = suspect; }
  bool Suspect() const { return suspect_; }

 private:
  ipmi::ChildLimiter& limiter_;
  std::atomic<bool> suspect_{false};
  std::mutex mu_;
  int probationHeld_ = 0;  // slots this target holds on probation
};

}  // namespace target

#endif  // CORVANE_TARGET_SLOTS_H_
