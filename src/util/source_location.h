// The caller's file and line for log entries. std::source_location needs a
// compiler builtin that clang 14 lacks over libstdc++ 12 (the fuzz build uses
// that pair), so there a stand-in with the same members is made from the
// older builtins that g++ and clang both have.
#ifndef CORVANE_UTIL_SOURCE_LOCATION_H_
#define CORVANE_UTIL_SOURCE_LOCATION_H_

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace util {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    return loc;
  }
  constexpr SourceLocation() noexcept = default;

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

}  // namespace util

#endif  // CORVANE_UTIL_SOURCE_LOCATION_H_
