// UTF-8 checks for texts that come from outside (ipmitool output).
#ifndef CORVANE_UTIL_UTF8_H_
#define CORVANE_UTIL_UTF8_H_

#include <string>
#include <string_view>

namespace util {

// Decodes the rune at s[i]; returns its length, or 0 for an invalid sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid).
// REQUIRES: i < s.size().
size_t DecodeRune(std::string_view s, size_t i, char32_t* r);

// Appends the UTF-8 form of r (U+FFFD for a surrogate or a value past
// U+10FFFF).
void AppendRune(std::string* out, char32_t r);

bool ValidUTF8(std::string_view s);
// Replaces each run of invalid bytes with one U+FFFD replacement character.
std::string ToValidUTF8(std::string_view s);

}  // namespace util

#endif  // CORVANE_UTIL_UTF8_H_
