// Durations: a signed 64-bit count of nanoseconds, read and written in the
// "1m30s" notation of the settings file.
#ifndef CORVANE_UTIL_DURATION_H_
#define CORVANE_UTIL_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

using Duration = std::chrono::nanoseconds;

// Reads "1m30s", "-1.5h", "300ms", "2h45m": an optional sign, then numbers
// with optional fractions, each followed by a unit ns, us, µs (U+00B5 or
// U+03BC), ms, s, m or h; "0" alone is allowed. Errors: `time: invalid
// duration "x"`, `time: missing unit in duration "1"`, `time: unknown unit
// "d" in duration "1d"` (the words of Go's time.ParseDuration).
util::Error ParseDuration(std::string_view text, Duration* out);

// Writes hours, minutes and seconds with a fraction where needed ("1h0m0s",
// "1m30s", "1s"), or below one second one unit ("500ms", "1.5µs"); "0s".
std::string FormatDuration(Duration d);

}  // namespace util

#endif  // CORVANE_UTIL_DURATION_H_
