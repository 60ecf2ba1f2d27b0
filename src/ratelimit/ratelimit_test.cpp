#include "ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ratelimit {
namespace {

using std::chrono::seconds;

TEST(NewRateLimiterTest, RefusesBadArguments) {
  struct Case {
    util::Duration interval;
    int64_t size;
    const char* want;
  };
  const Case cases[] = {
      {seconds(0), 0, "limit must be greater than zero"},  // size is checked first
      {seconds(1), 0, "limit must be greater than zero"},
      {seconds(1), -3, "limit must be greater than zero"},
      {seconds(0), 5, "invalid limit"},
      {seconds(-1), 5, "invalid limit"},
  };
  for (const Case& c : cases) {
    util::FakeClock clock;
    util::Error err;
    auto limiter = NewRateLimiter(c.interval, c.size, &err, clock);
    EXPECT_EQ(limiter, nullptr);
    EXPECT_EQ(err.Text(), c.want) << c.interval.count() << " " << c.size;
  }
}

class RateLimiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<RateLimiter> Make(int64_t size) {
    util::Error err;
    auto limiter = NewRateLimiter(seconds(10), size, &err, clock_);
    EXPECT_FALSE(err) << err.Text();
    // The refill thread is parked on its ticker before the test moves time.
    clock_.BlockUntilWaiting(1);
    return limiter;
  }
  // Moves one interval on and waits until the refill thread handled the tick.
  void Tick() {
    clock_.Advance(seconds(10));
    clock_.BlockUntilWaiting(1);
  }
  int Drain(RateLimiter& limiter) {
    int n = 0;
    while (!limiter.Get()) ++n;
    return n;
  }

  util::FakeClock clock_;
};

TEST_F(RateLimiterTest, StartsFullAndRefusesWhenEmpty) {
  auto limiter = Make(2);
  EXPECT_FALSE(limiter->Get());
  EXPECT_FALSE(limiter->Get());
  util::Error err = limiter->Get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "rate limited");
}

TEST_F(RateLimiterTest, EachTickAddsOneToken) {
  auto limiter = Make(2);
  EXPECT_EQ(Drain(*limiter), 2);
  Tick();
  EXPECT_EQ(Drain(*limiter), 1);
  Tick();
  Tick();
  EXPECT_EQ(Drain(*limiter), 2);
}

TEST_F(RateLimiterTest, TicksOnAFullBucketAreDropped) {
  auto limiter = Make(3);
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(Drain(*limiter), 3);
  // Refills that nobody takes pile up only to the bucket size.
  for (int i = 0; i < 10; ++i) Tick();
  EXPECT_EQ(Drain(*limiter), 3);
}

TEST_F(RateLimiterTest, StopEndsTheRefillThread) {
  auto limiter = Make(1);
  EXPECT_EQ(Drain(*limiter), 1);
  limiter->Stop();
  limiter->Stop();  // and is harmless twice
  clock_.Advance(seconds(30));
  EXPECT_TRUE(limiter->Get());
}

// Takers on several threads race each other and the refill thread. The
// bucket is larger than the number of ticks and drained before the first
// one, so no tick is dropped: exactly size + ticks requests may pass. A token
// served twice, or an add lost to a concurrent take, breaks the count.
TEST_F(RateLimiterTest, ConcurrentTakersGetExactlySizePlusTicks) {
  constexpr int kSize = 300;
  constexpr int kTicks = 200;
  constexpr int kThreads = 4;
  auto limiter = Make(kSize);

  std::atomic<bool> done{false};
  std::atomic<int> passed{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < kThreads; ++t) {
    takers.emplace_back([&] {
      while (!done.load()) {
        if (!limiter->Get()) passed.fetch_add(1);
      }
    });
  }
  while (passed.load() < kSize) std::this_thread::yield();
  for (int i = 0; i < kTicks; ++i) Tick();
  done = true;
  for (auto& t : takers) t.join();

  EXPECT_EQ(passed.load() + Drain(*limiter), kSize + kTicks);
}

}  // namespace
}  // namespace ratelimit
