/*
 * Tests the saturating time arithmetic and how clocks, contexts and tickers behave when durations
 * reach the ends of the nanosecond range. Each case checks that an operation near a limit lands on
 * the last representable time instead of wrapping into the past. The cases cover the real clock,
 * Context deadlines and the fake clock.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "util/context.h"

namespace util {
namespace {

using namespace std::chrono_literals;

// These are the extremes of the signed 64-bit nanosecond count, the values AddSat and SubSat clamp
// to.
constexpr Duration kMax = Duration::max();
constexpr Duration kMin = Duration::min();

TEST(SaturatingTimeTest, AddAndSubtractHoldAtTheEnds) {
  const MonoTime t(1h);
  EXPECT_EQ(AddSat(t, 30s), MonoTime(1h + 30s));
  EXPECT_EQ(AddSat(t, -30s), MonoTime(1h - 30s));
  EXPECT_EQ(AddSat(t, kMax), MonoTime::max());
  // 2562047h fits in a Duration, but it is only 47 minutes short of the limit, so adding it to 1h
  // overflows and the sum clamps.
  EXPECT_EQ(AddSat(t, 2562047h), MonoTime::max()) << "the largest whole-hour setting";
  EXPECT_EQ(AddSat(MonoTime(-1h), kMin), MonoTime::min());
  EXPECT_EQ(AddSat(WallTime(1h), kMax), WallTime::max());
  EXPECT_EQ(AddSat(WallTime(-1h), kMin), WallTime::min());

  EXPECT_EQ(SubSat(MonoTime(1h), MonoTime(30min)), 30min);
  // max minus a negative time overflows upward and so clamps to kMax; the next lines are the
  // mirror cases downward.
  EXPECT_EQ(SubSat(MonoTime::max(), MonoTime(-1h)), kMax);
  EXPECT_EQ(SubSat(MonoTime(-1h), MonoTime::max()), kMin);
  EXPECT_EQ(SubSat(WallTime::min(), WallTime(1h)), kMin);
  EXPECT_EQ(SubSat(WallTime(1h), WallTime::min()), kMax);
}

TEST(SaturatingTimeTest, HugeTimeoutIsNeverReached) {
  Context never = Context::Background().WithTimeout(kMax);
  EXPECT_FALSE(never.Done());
  EXPECT_EQ(never.Deadline(), MonoTime::max());
  // 2562047h is 47 minutes short of the limit: whether now + 2562047h
  // saturates depends on how long the machine has been up, so only its
  // distance from now is certain.
  MonoTime before = std::chrono::steady_clock::now();
  Context far = Context::Background().WithTimeout(Duration(2562047h));
  EXPECT_FALSE(far.Done());
  ASSERT_TRUE(far.Deadline().has_value());
  EXPECT_GE(*far.Deadline(), AddSat(before, Duration(2562047h)));
  Context past = Context::Background().WithTimeout(kMin);
  // WithTimeout(kMin) clamps the deadline to the earliest time, so the context is expired from the
  // start and Err reports a deadline, not a cancel.
  EXPECT_TRUE(past.Err().Is(Code::kDeadlineExceeded));
}

TEST(SaturatingTimeTest, RealTickerWithHugePeriodDoesNotTick) {
  // If the first tick time, creation plus the period, wrapped into the past, Wait would return
  // true at once; here the stopper thread ends the wait after 100ms instead.
  std::unique_ptr<Ticker> t = RealClock().NewTicker(kMax);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    t->Stop();
  });
  EXPECT_FALSE(t->Wait()) << "ticked at once: the first tick time wrapped into the past";
  stopper.join();
}

TEST(SaturatingTimeTest, FakeClockNearTheLimit) {
  FakeClock clock;
  // The first tick of this ticker lies about kMax - 1s after creation, far beyond the one-hour
  // advance below.
  std::unique_ptr<Ticker> huge = clock.NewTicker(kMax - 1s);
  std::unique_ptr<Ticker> fine = clock.NewTicker(1ns);
  // A period crossed 3.6e12 times is one held tick, found without stepping
  // through each grid point.
  clock.Advance(1h);
  EXPECT_TRUE(fine->Wait());
  huge->Stop();
  EXPECT_FALSE(huge->Wait()) << "a period near the limit ticked";

  WallTime wall = clock.WallNow();
  clock.Advance(kMax);
  // Advance by kMax saturates both readings at their maximum instead of wrapping, and the wall
  // reading still moves forward.
  EXPECT_EQ(clock.Now(), MonoTime::max());
  EXPECT_EQ(clock.WallNow(), WallTime::max());
  EXPECT_GT(clock.WallNow(), wall);
  // Subtracting the clock's start from the earliest time underflows, so SinceStart clamps to kMin.
  EXPECT_EQ(clock.SinceStart(MonoTime::min()), kMin);
}

}  // namespace
}  // namespace util
