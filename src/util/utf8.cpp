/*
 * Decodes, encodes and checks UTF-8. DecodeRune reads one sequence, and ValidUTF8 and ToValidUTF8
 * walk a text with it one sequence at a time; ToValidUTF8 also puts U+FFFD in place of invalid
 * bytes. AppendRune encodes in the other direction.
 */
#include "util/utf8.h"

#include <cstdint>

namespace util {

// Decodes the rune at s[i]; returns its length, or 0 for an invalid sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid).
size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t n;
  // Bounds for the second byte: E0 needs A0 or more (lower would be overlong), ED allows at most
  // 9F (higher would be a surrogate), F0 needs 90 or more (overlong), and F4 allows at most 8F
  // (past U+10FFFF). Lead bytes C0, C1 and F5 and above are refused by the ranges below.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t v;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  *r = v;
  return n;
}

void AppendRune(std::string* out, char32_t r) {
  // Invalid values are replaced before encoding, so the output is always valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  auto put = [&](uint32_t b) { out->push_back(static_cast<char>(b)); };
  if (r < 0x80) {
    put(r);
  } else if (r < 0x800) {
    put(0xC0 | (r >> 6));
    put(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    put(0xE0 | (r >> 12));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  } else {
    put(0xF0 | (r >> 18));
    put(0x80 | ((r >> 12) & 0x3F));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  }
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t ValidAt(std::string_view s, size_t i) {
  char32_t r;
  return DecodeRune(s, i, &r);
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidAt(s, i);
    if (n == 0) {
      // Invalid bytes are skipped one at a time, and only the first of a run writes U+FFFD:
      // "\xff\xfe" gives a single replacement character.
      if (!inBad) out.append("\xEF\xBF\xBD");
      inBad = true;
      ++i;
      continue;
    }
    inBad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace util
