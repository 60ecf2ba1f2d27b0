// The background task of the sensor and event-log collectors: a ticker at
// the pace of the cache lifetime and a thread that hands each tick to the
// collector's callback.
#ifndef CORVANE_METRICS_REFRESHER_H_
#define CORVANE_METRICS_REFRESHER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "metrics/shared_run.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/duration.h"

namespace metrics {

class Refresher {
 public:
  // `onTick` runs on the refresher's thread for every tick, with a context
  // that Stop cancels. What a tick does, and what a failure means, is the
  // callback's business.
  using OnTick = std::function<void(const util::Context& ctx)>;

  Refresher(util::Clock& clock, util::Duration period, OnTick onTick);
  // Stops.
  ~Refresher();
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Makes the ticker now, so that the first tick comes one period after
  // this call however late the thread gets going, and starts the thread.
  void Start();
  // No further tick is taken; the work of one in progress is cancelled and
  // waited for. Idempotent. The process itself never calls it.
  void Stop();

  // Returns once the work of the tick under way at the call (if any) has
  // ended (true), or when `ctx` ends first (false).
  bool WaitIdle(const util::Context& ctx);

 private:
  void loop();

  util::Clock& clock_;
  const util::Duration period_;
  const OnTick onTick_;
  const util::Context stopCtx_ = util::Context::Background().WithCancel();

  std::mutex mu_;
  std::shared_ptr<Event> busy_;  // set when the tick under way ends; null when idle

  std::unique_ptr<util::Ticker> ticker_;
  std::thread thread_;
  std::once_flag stopOnce_;
};

}  // namespace metrics

#endif  // CORVANE_METRICS_REFRESHER_H_
