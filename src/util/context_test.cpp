/*
 * Tests Context deadlines, cancellation passing down the chain but never up, the cancel
 * descriptor, OnCancel watches and the release of descriptors. Readable polls with a zero timeout,
 * so checks never block. CountOpenFds counts the entries of /proc/self/fd so a test can see leaked
 * eventfds. The last test races derives against a cancel: a child derived while its parent is
 * being cancelled still ends up cancelled, either by inheriting the cause in Derive or by sitting
 * in the children list that CancelState walks.
 */
#include "util/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace util {
namespace {

using namespace std::chrono_literals;

bool Readable(int fd) {
  // A zero timeout makes poll return immediately; it returns 1 only when an event is present, and
  // the POLLIN check tells readability apart from an error or hangup.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

int CountOpenFds() {
  int n = 0;
  // The count includes the descriptor the iteration itself opens, which cancels out when two
  // counts are compared.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_EQ(bg.Err().Text(), "<nil>");
  EXPECT_FALSE(bg.Deadline());
  // Background has no state, so CancelFd returns -1 and Cancel returns without doing anything.
  EXPECT_EQ(bg.CancelFd(), -1);
  bg.Cancel();  // no-op
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.WithCancel().Done());
}

TEST(ContextTest, DeadlineExceeded) {
  // A zero or negative timeout puts the deadline at or before now, so Err reports it at once even
  // though no cancel ran.
  for (Duration d : {Duration(0), Duration(-1s)}) {
    Context ctx = Context::Background().WithTimeout(d);
    EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
    EXPECT_TRUE(ctx.Err().Is(util::Code::kDeadlineExceeded));
    // The first cause sticks.
    ctx.Cancel();
    // CancelState sees that the deadline has passed and records kDeadline rather than kCanceled.
    EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
    // A wrapping error keeps the code.
    EXPECT_TRUE(ctx.Err().Wrap("run: ").Is(util::Code::kDeadlineExceeded));
  }
  Context later = Context::Background().WithTimeout(1h);
  EXPECT_FALSE(later.Done());
  // The deadline is an hour off, so this cancel is recorded as kCanceled.
  later.Cancel();
  EXPECT_EQ(later.Err().Text(), "context canceled");
  EXPECT_TRUE(later.Err().Is(util::Code::kCanceled));
  EXPECT_FALSE(later.Err().Is(util::Code::kDeadlineExceeded));
}

TEST(ContextTest, EarlierDeadlineWins) {
  Context parent = Context::Background().WithTimeout(1h);
  Context looser = parent.WithTimeout(2h);
  Context tighter = parent.WithTimeout(1min);
  // Derive takes the parent's deadline when it is earlier than the child's own, so the 2h child
  // ends up with exactly the parent's deadline.
  EXPECT_EQ(looser.Deadline(), parent.Deadline());
  EXPECT_LT(*tighter.Deadline(), *parent.Deadline());
  EXPECT_EQ(parent.WithCancel().Deadline(), parent.Deadline());
  // An expired parent makes every child expired, whatever its own limit.
  Context expired = Context::Background().WithTimeout(0s);
  // Derive gives the child the parent's already-passed deadline; the child's cause stays kNone,
  // and Err finds the expiry by comparing that deadline with now.
  EXPECT_EQ(expired.WithTimeout(1h).Err().Text(), "context deadline exceeded");
}

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithTimeout(1h);
  Context grandchild = child.WithCancel();
  Context sibling = root.WithCancel();
  // The descriptor exists before the cancel, so Signal writes to it when the cancel arrives; it
  // must not be readable yet.
  int fd = grandchild.CancelFd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Readable(fd));

  child.Cancel();
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");
  EXPECT_TRUE(Readable(fd));
  // Cancel walks only the children lists downward, so root and the sibling are untouched.
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  // Derived after the cancel: done at once, its descriptor readable at once.
  Context late = root.WithTimeout(1h);
  EXPECT_EQ(late.Err().Text(), "context canceled");
  // CancelFd on an already-cancelled state signals the new eventfd as it creates it.
  EXPECT_TRUE(Readable(late.CancelFd()));
}

TEST(ContextTest, CancelPassesThroughDroppedIntermediates) {
  Context root = Context::Background().WithCancel();
  // Only leaf is kept and the intermediate contexts are temporaries, but each child holds its
  // parent, so the chain from root's weak children links still reaches leaf.
  Context leaf = root.WithCancel().WithTimeout(1h).WithCancel();
  root.Cancel();
  EXPECT_EQ(leaf.Err().Text(), "context canceled");
}

TEST(ContextTest, CopiesShareState) {
  Context a = Context::Background().WithCancel();
  Context b = a;
  b.Cancel();
  EXPECT_TRUE(a.Done());
  // Copies share one State, so both see the same descriptor.
  EXPECT_EQ(a.CancelFd(), b.CancelFd());
}

TEST(ContextTest, CancelFdWakesAPollInAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  Context child = ctx.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  // The descriptor may be made before or after the cancel; either way it ends up readable, because
  // CancelFd signals on creation when the cancel came first.
  pollfd p{child.CancelFd(), POLLIN, 0};
  int n = poll(&p, 1, 10000);  // a bound only so a fault cannot hang the test
  canceller.join();
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(child.Done());
}

// OnCancel: once, through ancestors, at once when already cancelled, never
// after its watch is gone, and never for a deadline.
TEST(ContextTest, OnCancelCallsOnceUnlessTheWatchIsGone) {
  Context root = Context::Background().WithCancel();
  // The 1ms deadline passes during the sleep below; a deadline alone never runs OnCancel
  // functions, so calls stays 0 until root is cancelled.
  Context child = root.WithTimeout(std::chrono::milliseconds(1));
  int calls = 0, dropped = 0;
  Context::CancelWatch watch = child.OnCancel([&] { ++calls; });
  {
    // The watch is destroyed at the end of this block, which removes its watcher, so the later
    // cancel does not call it.
    Context::CancelWatch gone = child.OnCancel([&] { ++dropped; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls, 0);  // the deadline passed: no call
  root.Cancel();
  // The second Cancel returns early because the cause is already set, so calls stays 1.
  root.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // root is already cancelled, so OnCancel runs the function at once on this thread and returns an
  // empty watch.
  Context::CancelWatch after = root.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  // Background has no state, so the function is never called.
  Context::CancelWatch never = Context::Background().OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, DescriptorsAreReleased) {
  const int before = CountOpenFds();
  Context root = Context::Background().WithCancel();
  // Each pass makes a child, opens its eventfd and drops the child; root keeps only weak links, so
  // the State is freed and its destructor closes the descriptor.
  for (int i = 0; i < 100; ++i) {
    Context c = root.WithTimeout(1h);
    EXPECT_GE(c.CancelFd(), 0);
  }
  // Each child's eventfd closed with its last copy.
  EXPECT_EQ(CountOpenFds(), before);
  root.Cancel();
}

TEST(ContextTest, ConcurrentDeriveAndCancel) {
  // Meant for the thread sanitizer: derives racing with a cancel must all
  // end up cancelled.
  for (int round = 0; round < 20; ++round) {
    Context root = Context::Background().WithCancel();
    std::vector<std::thread> threads;
    // Context declares no public default constructor, so the slots start as Background copies that
    // the threads replace.
    std::vector<Context> kids(4, Context::Background());
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] { kids[t] = root.WithCancel().WithTimeout(1h); });
    threads.emplace_back([&] { root.Cancel(); });
    for (auto& th : threads) th.join();
    // A derive that ran before the cancel is in root's children and is reached by CancelState; one
    // that ran after inherits the cause in Derive.
    for (const Context& k : kids) EXPECT_EQ(k.Err().Text(), "context canceled");
  }
}

}  // namespace
}  // namespace util
