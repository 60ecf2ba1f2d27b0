// Integer parsing and text quoting. The error texts are those of Go's
// strconv package, which the operators' other tools print.
#ifndef CORVANE_UTIL_STRCONV_H_
#define CORVANE_UTIL_STRCONV_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// The text in double quotes, with \" \\ \n \t ... and \xNN escapes for
// control characters and bytes that are not valid UTF-8.
std::string Quote(std::string_view s);

// Reads a signed 64-bit integer in base 0 (prefixes 0x, 0o, 0b, a leading 0
// for octal, underscores between digits) or 2..36. Errors read
// `strconv.ParseInt: parsing "abc": invalid syntax` or `... value out of range`.
util::Error ParseInt(std::string_view s, int base, int64_t* out);

}  // namespace util

#endif  // CORVANE_UTIL_STRCONV_H_
