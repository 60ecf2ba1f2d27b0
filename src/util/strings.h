// Small text helpers (ASCII white space, ASCII case, splitting, numbers).
#ifndef CORVANE_UTIL_STRINGS_H_
#define CORVANE_UTIL_STRINGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// White space: \t \n \v \f \r and blank. The non-ASCII spaces (0x85,
// 0xA0) are not treated: the outputs read are ASCII.
bool IsSpace(char c);
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
// Lower-cases every character by Unicode's simple case mapping ("ÜNKNOWN"
// gives "ünknown", "İNFO" gives "info"), using the C library's table for
// the C.UTF-8 locale whatever the process's own locale is. Bytes that are not
// UTF-8 become U+FFFD. Should that locale be missing, only ASCII letters change.
std::string ToLower(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// strings.Fields: split at runs of white space, no empty words.
std::vector<std::string> Fields(std::string_view s);
// strings.Split: every separator splits, empty pieces kept.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
bool Contains(std::string_view s, std::string_view sub);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The whole text must be a decimal number (optional sign, fraction,
// exponent), or "inf", "infinity" or "nan" in any letter case.
// No white space is allowed. Out-of-range values are refused.
std::optional<double> ParseFloat(std::string_view s);

// The number with one decimal, rounded half to even ("%.1f").
std::string FormatFixed1(double v);

}  // namespace util

#endif  // CORVANE_UTIL_STRINGS_H_
