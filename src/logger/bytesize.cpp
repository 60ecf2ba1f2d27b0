/*
 * Turns a size text such as "1.5 kb" or "2 GiB" into a byte count. ParseBytes splits off the
 * leading run of digits, dots and commas, and ParseNumber checks and converts that run. The rest
 * of the text, trimmed and lowercased, picks the multiplier from the suffix table. The product is
 * truncated to a whole count and rejected once it reaches 2^64.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "logger/logger.h"
#include "util/strconv.h"
#include "util/strings.h"

namespace logger {
namespace {

struct Unit {
  const char* name;
  double bytes;
};

// Plain and "b" suffixes scale by powers of 1000, and "i" and "ib" ones by powers of 1024. The
// empty name stands for a bare number, and a suffix must match a name whole.
const Unit kUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", 1e3},
    {"kb", 1e3},
    {"ki", 1024.0},
    {"kib", 1024.0},
    {"m", 1e6},
    {"mb", 1e6},
    {"mi", 1048576.0},
    {"mib", 1048576.0},
    {"g", 1e9},
    {"gb", 1e9},
    {"gi", 1073741824.0},
    {"gib", 1073741824.0},
    {"t", 1e12},
    {"tb", 1e12},
    {"ti", 1099511627776.0},
    {"tib", 1099511627776.0},
    {"p", 1e15},
    {"pb", 1e15},
    {"pi", 1125899906842624.0},
    {"pib", 1125899906842624.0},
    {"e", 1e18},
    {"eb", 1e18},
    {"ei", 1152921504606846976.0},
    {"eib", 1152921504606846976.0},
};

// Reads a text made only of digits and dots as a decimal number: one dot at
// most and at least one digit; errors are worded as strconv.ParseFloat's.
util::Error ParseNumber(const std::string& num, double* out) {
  size_t digits = 0, dots = 0;
  for (char c : num) {
    if (c == '.') {
      ++dots;
    } else {
      ++digits;
    }
  }
  // "1.2.3" fails on its second dot, and "" or "." fail for lack of a digit.
  if (digits == 0 || dots > 1) {
    return util::Error::New("strconv.ParseFloat: parsing " + util::Quote(num) + ": invalid syntax");
  }
  // Cleared first so that an ERANGE left over from an earlier call is not read as this one's.
  errno = 0;
  double v = std::strtod(num.c_str(), nullptr);
  if (errno == ERANGE || std::isinf(v)) {
    return util::Error::New("strconv.ParseFloat: parsing " + util::Quote(num) +
                            ": value out of range");
  }
  *out = v;
  return {};
}

}  // namespace

util::Error ParseBytes(std::string_view text, uint64_t* out) {
  size_t end = 0;
  while (end < text.size() &&
         ((text[end] >= '0' && text[end] <= '9') || text[end] == '.' || text[end] == ',')) {
    ++end;
  }
  std::string num;
  // Commas are dropped wherever they stand, so "1,024" becomes "1024".
  for (char c : text.substr(0, end)) {
    if (c != ',') num.push_back(c);
  }
  double f = 0;
  if (util::Error err = ParseNumber(num, &f)) return err;

  // " GiB " in "2 GiB " becomes "gib", while "10MBs" leaves "mbs", which no entry matches.
  std::string unit = util::ToLowerASCII(util::TrimSpace(text.substr(end)));
  for (const Unit& u : kUnits) {
    if (unit != u.name) continue;
    f *= u.bytes;
    // 2^64 is the first value that no longer fits.
    if (f >= 18446744073709551616.0) {
      return util::Error::New("too large: " + std::string(text));
    }
    *out = static_cast<uint64_t>(f);
    return {};
  }
  return util::Error::New("unhandled size name: " + unit);
}

}  // namespace logger
