// Durations as Go writes them: a signed 64-bit count of nanoseconds.
#ifndef CORVANE_UTIL_DURATION_H_
#define CORVANE_UTIL_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

using Duration = std::chrono::nanoseconds;

// Go's time.ParseDuration: "1m30s", "-1.5h", "300ms", "2h45m", units ns, us,
// µs (U+00B5 or U+03BC), ms, s, m, h; "0" alone is allowed. Errors read as
// Go's: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
util::Error ParseDuration(std::string_view text, Duration* out);

// Go's Duration.String: "1h0m0s", "1m30s", "1s", "500ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

}  // namespace util

#endif  // CORVANE_UTIL_DURATION_H_
