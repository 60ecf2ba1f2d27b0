#include "target/slots.h"

#include <gtest/gtest.h>

#include <chrono>

namespace target {
namespace {

using namespace std::chrono_literals;

TEST(TargetSlotsTest, ATargetThatTimedOutHoldsOneSlotAndNeverWaits) {
  ipmi::ChildLimiter limiter(4, 4);
  TargetSlots hung(limiter), healthy(limiter);
  util::Context bg = util::Context::Background();

  hung.SetSuspect(true);
  ASSERT_FALSE(hung.Acquire(bg));
  util::Error err = hung.Acquire(bg);
  EXPECT_TRUE(err.Is(util::Code::kUnavailable)) << err.Text();
  EXPECT_EQ(limiter.Running(), 1);
  // The others' slots are theirs.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(healthy.Acquire(bg));

  // Answering again, it takes slots as any target does; what it gives back
  // keeps the limiter's counts right whichever kind it took.
  hung.SetSuspect(false);
  hung.Release();
  ASSERT_FALSE(hung.Acquire(bg));
  hung.Release();
  for (int i = 0; i < 3; ++i) healthy.Release();
  EXPECT_EQ(limiter.Running(), 0);
  hung.SetSuspect(true);
  ASSERT_FALSE(hung.Acquire(bg));
  hung.Release();
  EXPECT_EQ(limiter.Running(), 0);
}

TEST(TargetSlotsTest, NoSlotIsTheExportersOwnFailure) {
  ipmi::ChildLimiter limiter(1, 0);
  TargetSlots a(limiter), b(limiter);
  util::Context bg = util::Context::Background();
  ASSERT_FALSE(a.Acquire(bg));
  // A full queue, and a wait that lasts until the deadline: no child slot,
  // which is not a BMC's time-out.
  util::Error full = b.Acquire(bg);
  EXPECT_TRUE(full.Is(util::Code::kUnavailable)) << full.Text();
  ipmi::ChildLimiter queued(1, 1);
  TargetSlots c(queued), d(queued);
  ASSERT_FALSE(c.Acquire(bg));
  util::Error late = d.Acquire(bg.WithTimeout(20ms));
  EXPECT_TRUE(late.Is(util::Code::kUnavailable)) << late.Text();
  c.Release();
  a.Release();
}

}  // namespace
}  // namespace target
