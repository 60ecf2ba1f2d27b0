// Error values in the Go manner: an Error is either "no error" (the default)
// or carries one text. Errors never travel as exceptions between modules.
#ifndef CORVANE_UTIL_ERROR_H_
#define CORVANE_UTIL_ERROR_H_

#include <string>
#include <string_view>
#include <utility>

namespace util {

class Error {
 public:
  Error() = default;  // no error
  static Error New(std::string text) { return Error(std::move(text)); }

  // True when this holds an error: `if (err) ...`.
  explicit operator bool() const { return has_; }
  bool ok() const { return !has_; }

  // The error's text; "<nil>" for no error, as Go's %v prints a nil error.
  const std::string& Text() const {
    static const std::string nil = "<nil>";
    return has_ ? text_ : nil;
  }

  // A wrapping error: its own words, then the cause's text ("%w").
  Error Wrap(std::string_view prefix) const { return Error(std::string(prefix) + Text()); }

 private:
  explicit Error(std::string text) : has_(true), text_(std::move(text)) {}
  bool has_ = false;
  std::string text_;
};

}  // namespace util

#endif  // CORVANE_UTIL_ERROR_H_
