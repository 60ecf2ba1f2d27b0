#include "metrics/refresher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "util/clock.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;

// A collection waits for the tick under way, not for the ones that a failing
// BMC keeps queueing right behind it.
TEST(RefresherTest, WaitIdleWaitsForTheTickUnderWayOnly) {
  util::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, released = 0;
  Refresher r(clock, 1s, [&](const util::Context& ctx) {
    std::unique_lock<std::mutex> lock(mu);
    int me = ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return released >= me || ctx.Done(); });
  });
  r.Start();
  clock.Advance(1s);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return started == 1; }));
  }
  auto waiting = std::async(
      std::launch::async, [&] { return r.WaitIdle(util::Context::Background().WithTimeout(10s)); });
  clock.Advance(1s);  // the next tick is due while the first one runs
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(mu);
    released = 1;
    cv.notify_all();
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return started == 2; }));
  }
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());

  // A waiter whose context ends stops waiting.
  util::Context gone = util::Context::Background().WithCancel();
  auto leaving = std::async(std::launch::async, [&] { return r.WaitIdle(gone); });
  gone.Cancel();
  ASSERT_EQ(leaving.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(leaving.get());
  {
    std::lock_guard<std::mutex> lock(mu);
    released = 1 << 20;
    cv.notify_all();
  }
  r.Stop();
}

}  // namespace
}  // namespace metrics
