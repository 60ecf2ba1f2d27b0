/*
 * String helpers over bytes and UTF-8: whitespace trimming and splitting, case mapping, substring
 * search and replacement, and strict number parsing and formatting. Whitespace tests and the ASCII
 * case functions look only at single bytes. ToLower decodes UTF-8 with DecodeRune and AppendRune
 * and lowers non-ASCII runes through a C.UTF-8 locale.
 */
#include "util/strings.h"

#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "util/utf8.h"

namespace util {

// Only the six ASCII whitespace bytes count; Unicode spaces such as U+00A0 are not space here.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToLower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ToLowerASCII(s);
  // Made on first use and kept: the table is shared, read-only data.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    // An undecodable byte becomes U+FFFD, and the scan advances by one byte.
    if (n == 0) {
      r = 0xFFFD;
      n = 1;
    } else if (r < 0x80) {
      if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    } else if (utf8 != locale_t(0)) {
      r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
    }
    AppendRune(&out, r);
    i += n;
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // Runs of whitespace separate fields and yield no empty ones; an empty or all-space input
    // gives an empty vector.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // An empty separator splits into single bytes, not UTF-8 characters.
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // There is always at least one piece: "a,b," split on "," gives "a", "b" and "", and an
      // empty s gives one empty piece.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern replaces nothing.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // Scanning resumes after the replaced text, so matches never overlap and text taken from `to`
    // is never rescanned.
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // strtod accepts leading blanks, hex floats and "infinity"/"nan(...)"
  // forms that are refused here; check the shape first.
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  // Only inf, infinity and nan are taken as words, in any case and after an optional sign.
  std::string rest = ToLowerASCII(s.substr(i));
  if (rest == "inf" || rest == "infinity") {
    return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  if (rest == "nan") return std::nan("");
  bool digits = false;
  size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
    ++j;
    digits = true;
  }
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      ++j;
      digits = true;
    }
  }
  // At least one digit is needed on either side of the point: "1." and ".5" pass, while "." and
  // "e5" fail.
  if (!digits) return std::nullopt;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    size_t expStart = k;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    // An exponent mark needs digits after its optional sign.
    if (k == expStart) return std::nullopt;
    j = k;
  }
  if (j != s.size()) return std::nullopt;
  std::string text(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // Overflow such as 1e999 is refused, while underflow to zero or to a subnormal value is
  // returned.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

std::string FormatFixed1(double v) {
  char buf[64];
  // One decimal, rounded by printf: 3.14159 gives "3.1".
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace util
