/*
 * Quotes text and parses integers in the manner of Go's strconv. Quote decodes one UTF-8 sequence
 * at a time with RuneLen and escapes bytes that do not decode and runes that IsPrint rejects.
 * ParseInt strips the sign and any base prefix, accumulates digits in unsigned 64 bits with
 * overflow checks, and applies the sign and the int64 bounds only at the end. Every error text
 * comes from NumError or names the bad base.
 */
#include "util/strconv.h"

#include <cstdio>
#include <limits>

namespace util {
namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not valid UTF-8.
size_t RuneLen(std::string_view s, size_t i, uint32_t* rune) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t r;
  if (c < 0x80) {
    *rune = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    r = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    r = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    r = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), surrogates and
  // values above U+10FFFF.
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

util::Error NumError(std::string_view s, const char* what) {
  return Error::New("strconv.ParseInt: parsing " + Quote(s) + ": " + what);
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 exceeds every allowed base, so any non-alphanumeric byte fails the d >= base test.
  return 99;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    size_t n = RuneLen(s, i, &r);
    // Each undecodable byte is escaped on its own, and the scan moves on by one byte.
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", r);
            out += buf;
          } else {
            out.push_back(c);
          }
      }
    } else if (!IsPrint(r)) {
      char buf[16];
      // Runes up to U+FFFF take four hex digits and higher ones eight: U+E0001 becomes \U000e0001.
      if (r <= 0xFFFF) {
        std::snprintf(buf, sizeof buf, "\\u%04x", r);
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", r);
      }
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

util::Error ParseInt(std::string_view orig, int base, int64_t* out) {
  std::string_view s = orig;
  if (s.empty()) return NumError(orig, "invalid syntax");
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s.size() >= 1 && s[0] == '0') {
      // A prefix needs at least one character after it; "0x" alone falls to the octal branch and
      // fails on the x.
      if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
        // A lone "0", or "-0", is zero in base 0.
        if (s.empty()) {
          *out = 0;
          return {};
        }
      }
    }
  } else if (base < 2 || base > 36) {
    return Error::New("strconv.ParseInt: parsing " + Quote(orig) + ": invalid base " +
                      std::to_string(base));
  }
  if (s.empty()) return NumError(orig, "invalid syntax");

  // Underscores may only stand between digits (or after a base prefix).
  bool prev_digit = base0 && base != 10;
  // Any n at or above cutoff would overflow when multiplied by base; for base 10, cutoff is
  // 1844674407370955162.
  uint64_t cutoff = std::numeric_limits<uint64_t>::max() / uint64_t(base) + 1;
  uint64_t n = 0;
  bool range_err = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Underscores are allowed only in base 0, and prev_digit starts true after an explicit or
    // implied prefix, so "0x_1" passes while "_1" and "1__2" fail.
    if (c == '_' && base0) {
      if (!prev_digit) return NumError(orig, "invalid syntax");
      prev_digit = false;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return NumError(orig, "invalid syntax");
    prev_digit = true;
    // After an overflow the remaining digits are still checked, so a bad digit reports invalid
    // syntax rather than out of range.
    if (range_err) continue;
    if (n >= cutoff) {
      range_err = true;
      continue;
    }
    n *= uint64_t(base);
    uint64_t n1 = n + uint64_t(d);
    if (n1 < n) {
      range_err = true;
      continue;
    }
    n = n1;
  }
  // A trailing underscore is invalid syntax.
  if (base0 && !prev_digit) return NumError(orig, "invalid syntax");
  uint64_t limit = uint64_t(1) << 63;
  // Negative values may reach 2^63, while positive ones stop at 2^63-1.
  if (range_err || (!neg && n >= limit) || (neg && n > limit)) {
    *out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return NumError(orig, "value out of range");
  }
  *out = neg ? static_cast<int64_t>(-(n - 1)) - 1 : static_cast<int64_t>(n);
  if (neg && n == 0) *out = 0;
  return {};
}

}  // namespace util
