/*
 * Parses and formats durations in Go's notation. ParseDuration builds the magnitude as an unsigned
 * 64-bit count, scales each number by its unit and allows up to 2^63 so that the most negative
 * int64 can be written, then applies the sign at the end. LeadingInt, LeadingFraction and UnitOf
 * read its pieces, and Quote escapes the input for error texts. FormatDuration writes digits
 * backwards from the end of a fixed buffer with FmtFrac and FmtInt, then returns the written tail.
 */
#include "util/duration.h"

#include <cstdint>
#include <limits>

namespace util {
namespace {

// Quotes a text for a duration error: bytes outside printable ASCII become
// \xNN escapes, so a message never carries raw control or partial UTF-8 bytes.
std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // For example, byte 0x85 becomes \x85 and a newline becomes \x0a, while a quote or a backslash
    // gets a backslash in front instead.
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

util::Error Invalid(std::string_view orig) {
  return Error::New("time: invalid duration " + Quote(orig));
}

// Leading decimal digits of s as an integer; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Together with the check below, this keeps v at most 2^63, one past the largest int64, so
    // "-9223372036854775808ns" parses; dividing first keeps the check itself from overflowing.
    if (v > (uint64_t(1) << 63) / 10) return false;
    v = v * 10 + uint64_t(s[i] - '0');
    if (v > (uint64_t(1) << 63)) return false;
  }
  *x = v;
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits: value, scale; overflowing digits are dropped.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Once overflow is set, the remaining digits are consumed but ignored and scale stops growing,
    // so f/scale is still the leading part of the fraction.
    if (overflow) continue;
    if (v > (uint64_t(1) << 63) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + uint64_t(s[i] - '0');
    if (y > (uint64_t(1) << 63)) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  *x = v;
  *scale = sc;
  s.remove_prefix(i);
}

uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  // "us" and both micro-sign spellings, U+00B5 and U+03BC in UTF-8, mean microseconds.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  // 0 marks an unknown unit, since no real unit has that value.
  return 0;
}

}  // namespace

util::Error ParseDuration(std::string_view orig, Duration* out) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", with or without a sign, is the only number accepted without a unit.
  if (s == "0") {
    *out = Duration(0);
    return {};
  }
  if (s.empty()) return Invalid(orig);
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    // Each component must start with a digit or a dot, which rejects "s", "ten" and a second sign.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    size_t pl = s.size();
    if (!LeadingInt(s, &v)) return Invalid(orig);
    // pre and post record whether digits came before and after the dot, so "5." and ".5" pass
    // while "." fails.
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      LeadingFraction(s, &f, &scale);
      post = pl2 != s.size();
    }
    if (!pre && !post) return Invalid(orig);
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) {
      return Error::New("time: missing unit in duration " + Quote(orig));
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitOf(u);
    if (unit == 0) {
      return Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    // 2^63 / 3.6e12 is about 2562047.8, so 2562048h is rejected here without overflowing the
    // multiplication.
    if (v > (uint64_t(1) << 63) / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // The fraction adds f * unit / scale nanoseconds, computed in double and truncated; for
      // "5.6s", f=6 and scale=10 give 6 * 1e9 / 10 = 600000000.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > (uint64_t(1) << 63)) return Invalid(orig);
    }
    d += v;
    // The sum may equal 2^63, which is valid only for a negative duration.
    if (d > (uint64_t(1) << 63)) return Invalid(orig);
  }
  if (neg) {
    *out = Duration(-static_cast<int64_t>(d - 1) - 1);
    return {};
  }
  // A positive 2^63 does not fit, so "9223372036854775808ns" fails here.
  if (d > uint64_t(std::numeric_limits<int64_t>::max())) return Invalid(orig);
  *out = Duration(static_cast<int64_t>(d));
  return {};
}

namespace {

// Formats v/10^prec with trailing zeros of the fraction dropped into buf
// ending at w; returns the new w and v without the fraction.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* nv) {
  // print stays false while only zeros have been seen, so trailing fraction zeros are skipped and
  // the dot appears only after a nonzero digit; 1100 with prec 3 writes ".1" and leaves 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *nv = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration dur) {
  // 32 bytes holds the longest result, "-2562047h47m16.854775808s", which is 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  int64_t d = dur.count();
  // The magnitude is taken in uint64: negating the minimum int64 this way wraps to 2^63, which is
  // the right unsigned value.
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  if (neg) u = -u;
  // Below one second a single unit is used; prec is how many trailing digits fall below that unit.
  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // U+00B5 'µ' is two bytes.
      w--;
      // w was stepped back twice, so the two bytes at w and w+1 sit right before the 's' and form
      // "µs" in UTF-8.
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    w--;
    buf[w] = 's';
    // Nine fraction digits serve seconds; the rest splits into seconds mod 60, minutes mod 60 and
    // hours, so 90s gives "1m30s" and minutes and seconds always follow hours.
    w = FmtFrac(buf, w, u, 9, &u);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      w--;
      buf[w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        w--;
        buf[w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace util
