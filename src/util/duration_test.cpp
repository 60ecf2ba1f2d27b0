/*
 * Table tests for ParseDuration and FormatDuration that check values and error texts against the
 * forms Go's time package accepts and writes. Each parse case starts the output at a value the
 * parser must overwrite. Each reject case compares the full error text, including the escaped
 * quoting of bytes outside printable ASCII.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace util {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct ParseCase {
  const char* text;
  Duration want;
};

TEST(ParseDurationTest, AcceptsGoForms) {
  // The magnitude of kMin is one more than kMax; the parser can hold it because it counts up to
  // 2^63 before applying the sign.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // The fractional cases test the double arithmetic: "0.3333333333333333333h" must come out as
  // exactly 20 minutes, and the long "0.8301..." case keeps only the fraction digits that fit
  // under 2^63. Both extremes are also written three ways: in ns, with a us fraction, and split
  // over units.
  const ParseCase cases[] = {
      {"0", Duration(0)},
      {"5s", seconds(5)},
      {"30s", seconds(30)},
      {"1478s", seconds(1478)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xC2\xB5s", microseconds(12)},  // U+00B5
      {"12\xCE\xBCs", microseconds(12)},  // U+03BC
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"168h", hours(168)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"0.3333333333333333333h", minutes(20)},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036854775.808us", Duration(kMin)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
  };
  for (const ParseCase& c : cases) {
    // No accepted case expects -1ns, so a parse that returned without writing would fail the
    // comparison.
    Duration got{-1};
    Error err = ParseDuration(c.text, &got);
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(got.count(), c.want.count()) << c.text;
  }
}

TEST(ParseDurationTest, RejectsWithGoTexts) {
  // The overflow cases sit one past each limit: 2^63 ns is too big when positive, 2^63+1 ns too
  // big when negative, and the ".808us" form fails only without a minus sign.
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"ten", "time: invalid duration \"ten\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      // Bytes outside printable ASCII are shown escaped, not raw.
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"1\xC3\xA9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
      {"1s\n", "time: unknown unit \"s\\x0a\" in duration \"1s\\x0a\""},
  };
  for (const auto& [text, want] : cases) {
    Duration got{0};
    // Every error path returns before writing the output, so only the text is checked.
    Error err = ParseDuration(text, &got);
    EXPECT_EQ(err.Text(), want) << text;
  }
}

TEST(FormatDurationTest, WritesGoForms) {
  // Below one second a single unit is written with trailing fraction zeros dropped. From one
  // second up, hours appear only when nonzero, but once minutes or hours appear, zero seconds are
  // still written, as in "1h0m0s".
  const std::pair<Duration, const char*> cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(3300), "3.3s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {seconds(90), "1m30s"},
      {milliseconds(500), "500ms"},
      {hours(168), "168h0m0s"},
      {nanoseconds(-1), "-1ns"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // The last two cases are the longest outputs; the minimum checks that its magnitude is read as
  // 2^63 rather than wrapping.
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(FormatDuration(d), want) << d.count();
  }
}

}  // namespace
}  // namespace util
