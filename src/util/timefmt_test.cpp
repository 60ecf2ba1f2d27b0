#include "util/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>

namespace util {
namespace {

using namespace std::chrono;

WallTime At(int64_t secs, int64_t nanos) { return WallTime(seconds(secs) + nanoseconds(nanos)); }

class TimeFmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "America/New_York", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(TimeFmtTest, Layouts) {
  // 2026-12-17 04:35:40.120 UTC, a Thursday; 23:35:40 EST the day before.
  WallTime t = At(1797482140, 120000000);
  struct Case {
    std::string_view layout;
    Zone zone;
    std::string want;
  } cases[] = {
      {kGoDefaultLayout, Zone::kLocal, "2026-12-16 23:35:40.12 -0500 EST"},
      {kRFC3339, Zone::kLocal, "2026-12-16T23:35:40-05:00"},
      {kRFC3339Nano, Zone::kUTC, "2026-12-17T04:35:40.12Z"},
      {kHTTPDate, Zone::kUTC, "Thu, 17 Dec 2026 04:35:40 GMT"},
      {"2006/01/02 15:04:05 ", Zone::kLocal, "2026/12/16 23:35:40 "},
      {"05.000|05.999999999", Zone::kUTC, "40.120|40.12"},
      // A run of 9s followed by a digit is no fraction; other text stays.
      {"x.99 y.991", Zone::kUTC, "x.12 y.991"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTime(t, c.layout, c.zone), c.want) << c.layout;
  }
  // A whole second drops the fraction and its dot; times before 1970 too.
  EXPECT_EQ(FormatTime(At(0, 0), kRFC3339Nano, Zone::kUTC), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(WallTime(nanoseconds(-1)), kRFC3339Nano, Zone::kUTC),
            "1969-12-31T23:59:59.999999999Z");
}

}  // namespace
}  // namespace util
