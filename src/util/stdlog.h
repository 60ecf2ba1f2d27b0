// The plain standard logger: "YYYY/MM/DD hh:mm:ss " in local time, then the
// message, then a line feed unless the message already ends with one. Each
// line is written whole under one lock. Used by the collectors and their
// set-up; the service frame logs through the structured logger instead.
#ifndef CORVANE_UTIL_STDLOG_H_
#define CORVANE_UTIL_STDLOG_H_

#include <functional>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace util::stdlog {

void Print(std::string_view message);
// Prints the line, then ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

// As Print, but the same message more than five times within one second is
// counted instead of printed, and when the second is over one line, the
// message followed by " ... repeated N times", says how many were left out
// (util/repeats.h). For lines a flood of requests can repeat; the designed
// collectors' own lines go through Print, unchanged.
void PrintSummarised(std::string_view message);
// Prints the summaries due for the lines left out so far; the stop
// sequence calls it so that none is lost when the process ends.
void Flush();

// Tests catch the lines: the hook gets each whole line (prefix included).
// An empty function restores standard error.
void SetOutputForTesting(std::function<void(std::string_view)> sink);
// Tests: the clock that times the summaries' windows (nullptr: the real one).
void SetClockForTesting(Clock* clock);

}  // namespace util::stdlog

#endif  // CORVANE_UTIL_STDLOG_H_
