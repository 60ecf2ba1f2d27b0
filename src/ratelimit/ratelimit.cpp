/*
 * Builds the token bucket and runs its refill loop on a thread of its own, which Stop ends by
 * stopping the ticker and joining the thread.
 */
#include "ratelimit/ratelimit.h"

#include <utility>

namespace ratelimit {

std::shared_ptr<RateLimiter> NewRateLimiter(util::Duration interval, int64_t size, util::Error* err,
                                            util::Clock& clock) {
  if (size <= 0) {
    *err = util::Error::New("limit must be greater than zero");
    return nullptr;
  }
  if (interval <= util::Duration::zero()) {
    *err = util::Error::New("invalid limit");
    return nullptr;
  }
  *err = util::Error();
  // The constructor is private, so std::make_shared cannot reach it; this friend builds the object
  // with new instead.
  std::shared_ptr<RateLimiter> limiter(new RateLimiter(interval, size, clock.NewTicker(interval)));
  // The thread starts only after the object is fully built, and the destructor's Stop joins it
  // before any member is destroyed.
  limiter->refiller_ = std::thread(&RateLimiter::refill, limiter.get());
  return limiter;
}

RateLimiter::RateLimiter(util::Duration limit, int64_t size, std::unique_ptr<util::Ticker> ticker)
    : tokens_(size), size_(size), limit_(limit), ticker_(std::move(ticker)) {}

RateLimiter::~RateLimiter() { Stop(); }

void RateLimiter::Stop() {
  std::call_once(stopped_, [this] {
    ticker_->Stop();
    if (refiller_.joinable()) refiller_.join();
  });
}

util::Error RateLimiter::Get() {
  int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n > 0) {
    // On failure, compare_exchange_weak reloads n, so the loop retries with the current count
    // until it takes a token or finds the bucket empty.
    if (tokens_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
      return util::Error();
    }
  }
  return util::Error::New("rate limited");
}

void RateLimiter::refill() {
  // The loop ends once Wait returns false.
  while (ticker_->Wait()) {
    int64_t n = tokens_.load(std::memory_order_relaxed);
    // A tick that finds the bucket full is dropped, not saved for later.
    while (n < size_ && !tokens_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
    }
  }
}

}  // namespace ratelimit
