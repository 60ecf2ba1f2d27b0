// A token bucket that bounds how often the metrics path may be scraped.
#ifndef CORVANE_RATELIMIT_RATELIMIT_H_
#define CORVANE_RATELIMIT_RATELIMIT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace ratelimit {

// The bucket starts full with `size` tokens; a refill thread adds one token
// per tick of a ticker with period `limit` while there is room. Get never
// waits. Get is safe to call from any number of threads at once; a token is
// taken by exactly one caller.
class RateLimiter {
 public:
  // Stops the refill thread.
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token; "rate limited" when the bucket is empty.
  util::Error Get();

  // Ends the refill thread and waits for it. The service never calls this
  // (the limiter lives as long as the process); tests and the destructor do.
  void Stop();

  int64_t Size() const { return size_; }
  util::Duration Limit() const { return limit_; }

 private:
  friend std::shared_ptr<RateLimiter> NewRateLimiter(util::Duration, int64_t, util::Error*,
                                                     util::Clock&);
  RateLimiter(util::Duration limit, int64_t size, std::unique_ptr<util::Ticker> ticker);
  void refill();

  // The bucket. Both sides move it with compare-and-swap only, so a refused
  // Get and a full bucket at a tick never wait for the other side.
  std::atomic<int64_t> tokens_;
  const int64_t size_;
  const util::Duration limit_;
  std::unique_ptr<util::Ticker> ticker_;
  std::thread refiller_;
  std::once_flag stopped_;
};

// Builds a limiter, or returns nullptr with *err set: "limit must be greater
// than zero" when size <= 0 (checked first), else "invalid limit" when
// interval <= 0. The first refill comes one interval after creation.
std::shared_ptr<RateLimiter> NewRateLimiter(util::Duration interval, int64_t size, util::Error* err,
                                            util::Clock& clock = util::RealClock());

}  // namespace ratelimit

#endif  // CORVANE_RATELIMIT_RATELIMIT_H_
