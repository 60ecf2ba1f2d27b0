// The plain standard logger: "YYYY/MM/DD hh:mm:ss " in local time, then the
// message, then a line feed unless the message already ends with one. Each
// line is written whole under one lock. Used by the collectors and their
// set-up; the service frame logs through the structured logger instead.
#ifndef CORVANE_UTIL_STDLOG_H_
#define CORVANE_UTIL_STDLOG_H_

#include <functional>
#include <string>
#include <string_view>

namespace util::stdlog {

void Print(std::string_view message);
// Prints the line, then ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

// Tests catch the lines: the hook gets each whole line (prefix included).
// An empty function restores standard error.
void SetOutputForTesting(std::function<void(std::string_view)> sink);

}  // namespace util::stdlog

#endif  // CORVANE_UTIL_STDLOG_H_
