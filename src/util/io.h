// Writing to file descriptors without stdio buffering.
#ifndef CORVANE_UTIL_IO_H_
#define CORVANE_UTIL_IO_H_

#include <string_view>

namespace util {

// Writes all of s, retrying after EINTR and short writes. Gives up silently
// on any other error: callers write diagnostics, which have nowhere else to go.
void WriteAll(int fd, std::string_view s);

}  // namespace util

#endif  // CORVANE_UTIL_IO_H_
