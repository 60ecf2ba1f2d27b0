// Number parsing and quoting with Go's strconv rules and error texts, for
// messages that must read the way operators of Go tools expect.
#ifndef CORVANE_UTIL_STRCONV_H_
#define CORVANE_UTIL_STRCONV_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// strconv.Quote: double quotes, with \" \\ \n \t ... and \xNN escapes for
// control characters and bytes that are not valid UTF-8.
std::string Quote(std::string_view s);

// strconv.ParseInt(s, base, 64) for base 0 (prefixes 0x, 0o, 0b, a leading
// 0 for octal, underscores between digits) or 2..36. Errors read
// `strconv.ParseInt: parsing "abc": invalid syntax` or `... value out of range`.
util::Error ParseInt(std::string_view s, int base, int64_t* out);

}  // namespace util

#endif  // CORVANE_UTIL_STRCONV_H_
