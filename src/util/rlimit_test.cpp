/*
 * Checks that RaiseOpenFileLimit lifts a lowered soft open-file limit back to the hard limit.
 */
#include "util/rlimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace util {
namespace {

TEST(RaiseOpenFileLimitTest, SoftLimitBecomesTheHardLimit) {
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  // Lowering the soft limit to 64 first makes the raise visible.
  struct rlimit low = {64, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  RaiseOpenFileLimit();
  struct rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // Puts the original limits back for later tests in the same process.
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace util
