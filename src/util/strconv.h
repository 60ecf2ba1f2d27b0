// Integer parsing and text quoting. The error texts are those of Go's
// strconv package, which the operators' other tools print.
#ifndef CORVANE_UTIL_STRCONV_H_
#define CORVANE_UTIL_STRCONV_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// The text in double quotes. Quotes and backslashes get a backslash;
// \a \b \f \n \r \t \v stand for those controls; other ASCII controls and
// bytes that are not valid UTF-8 become \xNN; every other character that is
// not printable becomes \uNNNN (\UNNNNNNNN above U+FFFF), so that no
// invisible or line-breaking character reaches a log line raw.
std::string Quote(std::string_view s);

// Printable characters: letters, marks, numbers, punctuation, symbols and
// the ASCII space (Unicode's general categories L, M, N, P and S; Go's
// unicode.IsPrint). Not printable: controls, format characters such as
// U+200B, separators other than the ASCII space (U+00A0, U+2028), private
// use (U+E000), surrogates and unassigned code points.
bool IsPrint(char32_t r);

// Reads a signed 64-bit integer in base 0 (prefixes 0x, 0o, 0b, a leading 0
// for octal, underscores between digits) or 2..36. Errors read
// `strconv.ParseInt: parsing "abc": invalid syntax` or `... value out of range`.
util::Error ParseInt(std::string_view s, int base, int64_t* out);

}  // namespace util

#endif  // CORVANE_UTIL_STRCONV_H_
