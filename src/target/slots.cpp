#include "target/slots.h"

namespace target {

util::Error TargetSlots::Acquire(const util::Context& ctx) {
  if (suspect_) {
    std::lock_guard<std::mutex> lock(mu_);
    if (probationHeld_ > 0) {
      return util::Error::New(util::Code::kUnavailable,
                              "no ipmitool slot for a target that timed out: it holds one already");
    }
    if (util::Error err = limiter_.TryAcquireProbation()) return err;
    ++probationHeld_;
    return {};
  }
  util::Error err = limiter_.Acquire(ctx);
  // A full wait queue, or a wait that lasted until the deadline, is the
  // exporter's own bound: neither a shortage of descriptors or memory nor
  // a BMC that did not answer in time.
  if (err.Is(util::Code::kResourceExhausted))
    return util::Error::New(util::Code::kUnavailable, err.Text());
  if (err.Is(util::Code::kDeadlineExceeded))
    return util::Error::New(util::Code::kUnavailable, "no ipmitool slot before the deadline");
  return err;
}

void TargetSlots::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Which run took which kind does not matter: the limiter's counts stay
    // right as long as this target gives back as many of each as it took.
    if (probationHeld_ > 0) {
      --probationHeld_;
      limiter_.ReleaseProbation();
      return;
    }
  }
  limiter_.Release();
}

}  // namespace target
