// Shared pieces of the fuzz targets: quiet loggers, input as text, lines.
#ifndef CORVANE_FUZZ_FUZZ_UTIL_H_
#define CORVANE_FUZZ_FUZZ_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "util/stdlog.h"

namespace fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Log lines are still formatted (that code sees the fuzzed text too) but go
// nowhere, so that a run's output holds only what libFuzzer says.
inline void Quiet() {
  static const bool done = [] {
    util::stdlog::SetOutputForTesting([](std::string_view) {});
    logger::SetStderrForTesting([](std::string_view) {});
    logger::SetStdoutForTesting([](std::string_view) {});
    return true;
  }();
  (void)done;
}

// Splits at `sep`; the pieces keep everything else, empty ones included.
inline std::vector<std::string> SplitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace fuzz

#endif  // CORVANE_FUZZ_FUZZ_UTIL_H_
