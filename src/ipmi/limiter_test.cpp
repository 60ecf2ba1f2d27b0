#include "ipmi/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace ipmi {
namespace {

using namespace std::chrono_literals;

TEST(ChildLimiterTest, QueueBoundAndRelease) {
  ChildLimiter l(1, 1);
  util::Context bg = util::Context::Background();
  ASSERT_FALSE(l.Acquire(bg));
  EXPECT_FALSE(l.Saturated());

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_FALSE(l.Acquire(bg));
    got = true;
  });
  while (l.Waiting() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(l.Saturated());
  // The queue is full: refused at once, whatever the context allows.
  util::Error err = l.Acquire(bg);
  EXPECT_TRUE(err.Is(util::Code::kResourceExhausted)) << err.Text();

  l.Release();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(l.Running(), 1);
  l.Release();
  EXPECT_EQ(l.Running(), 0);
  EXPECT_EQ(l.Peak(), 1);
}

TEST(ChildLimiterTest, WaiterLeavesWhenItsContextEnds) {
  ChildLimiter l(1, 4);
  util::Context bg = util::Context::Background();
  ASSERT_FALSE(l.Acquire(bg));
  util::Error err = l.Acquire(bg.WithTimeout(50ms));
  EXPECT_TRUE(err.Is(util::Code::kDeadlineExceeded)) << err.Text();
  util::Context cancelled = bg.WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE(l.Acquire(cancelled).Is(util::Code::kCanceled));
  EXPECT_EQ(l.Waiting(), 0);
  l.Release();
}

// The stop sequence cancels every scrape and kills the children that hold
// the slots at about the same moment: a waiter woken by the release must see
// that its own scrape is gone, and pass the slot on rather than take it.
TEST(ChildLimiterTest, CancelledWaiterNeverTakesAFreedSlot) {
  for (int round = 0; round < 50; ++round) {
    ChildLimiter l(1, 2);
    util::Context bg = util::Context::Background();
    ASSERT_FALSE(l.Acquire(bg));
    util::Context doomed = bg.WithCancel();
    util::Error doomed_err, other_err;
    std::thread waiter([&] { doomed_err = l.Acquire(doomed); });
    while (l.Waiting() < 1) std::this_thread::sleep_for(100us);
    // Bounded, so that a slot wrongly taken by the other waiter fails the
    // test instead of hanging it.
    std::thread other([&] { other_err = l.Acquire(bg.WithTimeout(2s)); });
    while (l.Waiting() < 2) std::this_thread::sleep_for(100us);
    doomed.Cancel();
    l.Release();
    waiter.join();
    other.join();
    EXPECT_TRUE(doomed_err.Is(util::Code::kCanceled))
        << "round " << round << ": " << doomed_err.Text();
    EXPECT_FALSE(other_err) << other_err.Text();  // the slot went to the live waiter
    EXPECT_EQ(l.Running(), 1);
    EXPECT_EQ(l.Waiting(), 0);
    if (HasFailure()) break;
    l.Release();
  }
}

TEST(ChildLimiterTest, ManyThreadsNeverExceedSlots) {
  ChildLimiter l(3, 100);
  std::atomic<int> live{0}, worst{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 40; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        ASSERT_FALSE(l.Acquire(util::Context::Background()));
        int n = ++live;
        int w = worst;
        while (n > w && !worst.compare_exchange_weak(w, n)) {
        }
        std::this_thread::sleep_for(100us);
        --live;
        l.Release();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(worst.load(), 3);
  EXPECT_LE(l.Peak(), 3);
}

// Probation slots: never waited for, only while nobody waits, and at most
// half the slots (at least one), so that BMCs that hang leave the rest to
// those that answer.
TEST(ChildLimiterTest, ProbationTakesAtMostHalfAndNeverWaits) {
  ChildLimiter l(4, 8);
  EXPECT_EQ(l.probationSlots(), 2);
  ASSERT_FALSE(l.TryAcquireProbation());
  ASSERT_FALSE(l.TryAcquireProbation());
  util::Error err = l.TryAcquireProbation();
  EXPECT_TRUE(err.Is(util::Code::kUnavailable)) << err.Text();
  EXPECT_EQ(l.Running(), 2);

  // The other half is there for the rest; once it is taken and someone
  // waits, a freed probation slot goes to the waiter.
  util::Context bg = util::Context::Background();
  ASSERT_FALSE(l.Acquire(bg));
  ASSERT_FALSE(l.Acquire(bg));
  // The waiter keeps the slot it gets until the check below is done: were
  // it to give it back at once, the slot would be free again by then.
  std::promise<void> checked;
  std::thread waiter([&, done = checked.get_future()] {
    EXPECT_FALSE(l.Acquire(bg));
    done.wait();
    l.Release();
  });
  while (l.Waiting() == 0) std::this_thread::sleep_for(1ms);
  l.ReleaseProbation();
  EXPECT_TRUE(l.TryAcquireProbation().Is(util::Code::kUnavailable));
  checked.set_value();
  waiter.join();
  ASSERT_FALSE(l.TryAcquireProbation());
  l.ReleaseProbation();
  l.ReleaseProbation();
  l.Release();
  l.Release();
  EXPECT_EQ(l.Running(), 0);
  EXPECT_EQ(ChildLimiter(1, 0).probationSlots(), 1);
}

}  // namespace
}  // namespace ipmi
