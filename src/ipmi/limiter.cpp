#include "ipmi/limiter.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace ipmi {

ChildLimiter::ChildLimiter(int slots, int queue)
    : slots_(std::max(slots, 1)),
      queue_(std::max(queue, 0)),
      probationSlots_(std::max(slots_ / 2, 1)) {}

util::Error ChildLimiter::Acquire(const util::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (util::Error err = ctx.Err()) return err;
  if (running_ < slots_ && waiting_ == 0) {
    peak_ = std::max(peak_, ++running_);
    return {};
  }
  if (waiting_ >= queue_) {
    return util::Error::New(util::Code::kResourceExhausted,
                            "too many ipmitool runs waiting: " + std::to_string(waiting_));
  }
  ++waiting_;
  // The context has no waitable handle that a condition variable could
  // share, so a waiter looks at it every 20 ms as well as on every release.
  // It looks once more after a slot came free: a waiter whose scrape was
  // cancelled meanwhile (the stop sequence cancels them all at once, while
  // it kills the children that hold the slots) must not start a child.
  for (;;) {
    if (ctx.Done()) {
      --waiting_;
      cv_.notify_one();  // a release may have chosen this waiter
      return ctx.Err();
    }
    if (running_ < slots_) break;
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  --waiting_;
  peak_ = std::max(peak_, ++running_);
  return {};
}

void ChildLimiter::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  --running_;
  cv_.notify_one();
}

util::Error ChildLimiter::TryAcquireProbation() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_ >= slots_ || waiting_ > 0 || probation_ >= probationSlots_) {
    return util::Error::New(
        util::Code::kUnavailable,
        "no ipmitool slot for a target that timed out: " + std::to_string(probation_) + " of " +
            std::to_string(probationSlots_) + " held");
  }
  ++probation_;
  peak_ = std::max(peak_, ++running_);
  return {};
}

void ChildLimiter::ReleaseProbation() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --probation_;
  }
  Release();
}

bool ChildLimiter::Saturated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_ >= slots_ && waiting_ >= queue_;
}

int ChildLimiter::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

int ChildLimiter::Peak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

int ChildLimiter::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

}  // namespace ipmi
