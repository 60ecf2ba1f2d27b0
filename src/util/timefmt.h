// Time stamps written from a layout that shows the reference time
// Mon Jan 2 15:04:05 MST 2006 the way it should look (the notation of Go's
// time package), so that every place that prints a time (log lines, the
// standard logger, the HTTP Date header, times in collector messages) says
// what it prints in one form.
#ifndef CORVANE_UTIL_TIMEFMT_H_
#define CORVANE_UTIL_TIMEFMT_H_

#include <string>
#include <string_view>

#include "util/clock.h"

namespace util {

enum class Zone { kLocal, kUTC };

// Writes `t` as `layout` says, in the local zone or in UTC. The layout's
// elements are those of the reference time "Mon Jan 2 15:04:05 MST 2006":
//   2006 year, 01 month, 02 day, 15 hour (24 h), 04 minute, 05 second,
//   Mon weekday, Jan month name (English, whatever the locale),
//   .000... a fraction with that many digits, .999... the same with trailing
//   zeros dropped (and the dot, when nothing is left),
//   -0700 and -07:00 the zone's offset, Z07:00 the same but "Z" for UTC,
//   MST the zone's abbreviation (its offset when there is none).
// Every other byte is copied as it stands.
std::string FormatTime(WallTime t, std::string_view layout, Zone zone = Zone::kLocal);

// A time's default text form: "2006-01-02 15:04:05.999999999 -0700 MST".
inline constexpr std::string_view kGoDefaultLayout = "2006-01-02 15:04:05.999999999 -0700 MST";
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
// An HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT", written in UTC.
inline constexpr std::string_view kHTTPDate = "Mon, 02 Jan 2006 15:04:05 GMT";

}  // namespace util

#endif  // CORVANE_UTIL_TIMEFMT_H_
