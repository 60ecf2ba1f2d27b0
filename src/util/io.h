// Reading whole files, and writing to file descriptors without stdio
// buffering.
#ifndef CORVANE_UTIL_IO_H_
#define CORVANE_UTIL_IO_H_

#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Writes all of s, retrying after EINTR and short writes. Gives up silently
// on any other error: callers write diagnostics, which have nowhere else to go.
void WriteAll(int fd, std::string_view s);

// Where ReadFile failed, for callers that word the two cases differently.
enum class ReadStage { kOpen, kRead };

// Appends the whole file at `path` to *out. Errors: "open <path>: <cause>"
// or "read <path>: <cause>" (a directory fails at the read). When `stage` is
// given it tells which step failed.
Error ReadFile(const std::string& path, std::string* out, ReadStage* stage = nullptr);

}  // namespace util

#endif  // CORVANE_UTIL_IO_H_
