// Error values: an Error is either "no error" (the default) or carries a text
// and a small code. The text is what the user reads; callers that must react
// to one kind of failure test the code, never the text. Errors never travel
// as exceptions between modules.
#ifndef CORVANE_UTIL_ERROR_H_
#define CORVANE_UTIL_ERROR_H_

#include <string>
#include <string_view>
#include <utility>

namespace util {

enum class Code {
  kUnknown,            // any failure no caller tells apart
  kCanceled,           // the operation's context was cancelled
  kDeadlineExceeded,   // the operation's deadline passed
  kServerClosed,       // the HTTP server was shut down
  kResourceExhausted,  // the process ran out of descriptors, processes or memory
  kOutputTooLarge,     // a child printed more than the runner keeps
  kUnavailable,        // no child slot was to be had (the exporter's own bound)
};

class Error {
 public:
  Error() = default;  // no error
  static Error New(std::string text) { return Error(Code::kUnknown, std::move(text)); }
  static Error New(Code code, std::string text) { return Error(code, std::move(text)); }

  // True when this holds an error: `if (err) ...`.
  explicit operator bool() const { return has_; }
  bool ok() const { return !has_; }

  // The error's text; "<nil>" for no error (how a message that prints an
  // absent error reads).
  const std::string& Text() const {
    static const std::string nil = "<nil>";
    return has_ ? text_ : nil;
  }

  // kUnknown for no error as well; use Is to test for a kind.
  Code code() const { return code_; }
  // True when this holds an error of that kind, also through wrapping.
  bool Is(Code code) const { return has_ && code_ == code; }

  // A wrapping error: its own words, then the cause's text ("%w"). It keeps
  // the cause's code.
  Error Wrap(std::string_view prefix) const { return Error(code_, std::string(prefix) + Text()); }

 private:
  Error(Code code, std::string text) : has_(true), code_(code), text_(std::move(text)) {}
  bool has_ = false;
  Code code_ = Code::kUnknown;
  std::string text_;
};

}  // namespace util

#endif  // CORVANE_UTIL_ERROR_H_
