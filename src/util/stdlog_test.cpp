/*
 * Tests the plain logger through its hooks: a fake clock times the repeat windows and a sink
 * collects each line without its timestamp.
 */
#include "util/stdlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util::stdlog {
namespace {

class StdlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTesting(&clock_);
    SetOutputForTesting([this](std::string_view line) {
      // Without the "YYYY/MM/DD hh:mm:ss " prefix.
      lines_.emplace_back(line.substr(20));
    });
  }
  void TearDown() override {
    // Flush ends every window, so no summary leaks into the next test.
    Flush();
    SetOutputForTesting(nullptr);
    SetClockForTesting(nullptr);
  }

  FakeClock clock_;
  std::vector<std::string> lines_;
};

TEST_F(StdlogTest, PrintWritesEveryLine) {
  for (int i = 0; i < 20; ++i) Print("采集失败: x");
  EXPECT_EQ(lines_.size(), 20u);
}

TEST_F(StdlogTest, AFloodOfOneLineIsSummarisedEachSecond) {
  for (int i = 0; i < 1000; ++i) PrintSummarised("target=10.0.3.7 module=default: 采集失败: x");
  PrintSummarised("another line");
  ASSERT_EQ(lines_.size(), 6u) << "five of the flood, then the other line";
  clock_.Advance(std::chrono::seconds(1));
  PrintSummarised("another line");
  ASSERT_EQ(lines_.size(), 8u);
  EXPECT_EQ(lines_[6], "target=10.0.3.7 module=default: 采集失败: x ... repeated 995 times\n");
  EXPECT_EQ(lines_[7], "another line\n");
  // At the end of the process nothing left out goes unreported.
  for (int i = 0; i < 8; ++i) PrintSummarised("another line");
  Flush();
  EXPECT_EQ(lines_.back(), "another line ... repeated 4 times\n");
}

}  // namespace
}  // namespace util::stdlog
