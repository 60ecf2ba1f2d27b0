/*
 * Formats a wall-clock time by scanning a layout from left to right and putting the matching field
 * of a broken-down time in place of each reference-time element. FormatTime splits the nanosecond
 * count into whole seconds and a fraction that is never negative. It converts the seconds with
 * gmtime_r or localtime_r, then at each position tries the elements in turn. AppendNumber,
 * AppendOffset and AppendFraction write the padded pieces, and a byte that starts no element is
 * copied as it stands.
 */
#include "util/timefmt.h"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace util {
namespace {

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January); the names stay English under any
// locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Pads with zeros only up to `width`: a year of 12345 with width 4 still prints "12345".
void AppendNumber(std::string& out, long value, int width) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*ld", width, value);
  out += buf;
}

// The offset is in seconds east of UTC, and any leftover seconds are dropped. For example, -18000
// gives '-', then 18000/3600 = "05" and (300 % 60) = "00", so "-05:00" with a colon.
void AppendOffset(std::string& out, long gmtoff, bool colon) {
  out.push_back(gmtoff < 0 ? '-' : '+');
  long off = gmtoff < 0 ? -gmtoff : gmtoff;
  AppendNumber(out, off / 3600, 2);
  if (colon) out.push_back(':');
  AppendNumber(out, (off / 60) % 60, 2);
}

// A fraction element at `layout[i]` ('.' then a run of '0' or '9'); its
// length, or 0 when there is none.
size_t FractionLength(std::string_view layout, size_t i) {
  // The length returned counts the dot. For ".999" it is 4, but for ".991" it is 0, because a
  // digit follows the run of 9s.
  if (layout[i] != '.' || i + 1 >= layout.size()) return 0;
  char d = layout[i + 1];
  if (d != '0' && d != '9') return 0;
  size_t j = i + 1;
  while (j < layout.size() && layout[j] == d) ++j;
  // The run is a fraction only when no digit follows it.
  if (j < layout.size() && layout[j] >= '0' && layout[j] <= '9') return 0;
  return j - i;
}

void AppendFraction(std::string& out, int64_t nanos, size_t digits, bool trim) {
  if (digits > 9) digits = 9;
  char buf[16];
  // Zero padding keeps the digits in place: 120000000 ns gives "120000000", so 3 digits give
  // "120", and trimming 9 digits gives "12".
  std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(nanos));
  std::string f(buf, digits);
  if (trim) {
    while (!f.empty() && f.back() == '0') f.pop_back();
    if (f.empty()) return;
  }
  out.push_back('.');
  out += f;
}

}  // namespace

std::string FormatTime(WallTime t, std::string_view layout, Zone zone) {
  int64_t total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so -1 ns gives secs 0 and nanos -1. The fix-up turns that into
  // secs -1 and nanos 999999999, which prints 1969-12-31T23:59:59.999999999.
  int64_t secs = total / 1000000000;
  int64_t nanos = total % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (zone == Zone::kUTC) {
    // gmtime_r leaves an offset of zero, which is why Z07:00 writes "Z" in UTC.
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  long gmtoff = tm.tm_gmtoff;

  std::string out;
  out.reserve(layout.size() + 16);
  size_t i = 0;
  auto at = [&](std::string_view element) { return layout.substr(i, element.size()) == element; };
  while (i < layout.size()) {
    if (at("2006")) {
      AppendNumber(out, tm.tm_year + 1900L, 4);
      i += 4;
    } else if (at("-07:00")) {
      AppendOffset(out, gmtoff, true);
      i += 6;
    } else if (at("-0700")) {
      AppendOffset(out, gmtoff, false);
      i += 5;
    } else if (at("Z07:00")) {
      if (gmtoff == 0) {
        out.push_back('Z');
      } else {
        AppendOffset(out, gmtoff, true);
      }
      i += 6;
    } else if (at("MST")) {
      // Without an abbreviation the offset is written instead, e.g. "-0500".
      if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') {
        out += tm.tm_zone;
      } else {
        AppendOffset(out, gmtoff, false);
      }
      i += 3;
    } else if (at("Mon")) {
      out += kDays[tm.tm_wday];
      i += 3;
    } else if (at("Jan")) {
      out += kMonths[tm.tm_mon];
      i += 3;
    } else if (at("01")) {
      AppendNumber(out, tm.tm_mon + 1L, 2);
      i += 2;
    } else if (at("02")) {
      AppendNumber(out, tm.tm_mday, 2);
      i += 2;
    } else if (at("15")) {
      AppendNumber(out, tm.tm_hour, 2);
      i += 2;
    } else if (at("04")) {
      AppendNumber(out, tm.tm_min, 2);
      i += 2;
    } else if (at("05")) {
      AppendNumber(out, tm.tm_sec, 2);
      i += 2;
    } else if (size_t n = FractionLength(layout, i)) {
      // The fraction length includes the dot, so a layout of ".000" asks for 3 digits. A run of 9s
      // asks for the trailing zeros to be trimmed.
      AppendFraction(out, nanos, n - 1, layout[i + 1] == '9');
      i += n;
    } else {
      out.push_back(layout[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace util
