// Process resource limits.
#ifndef CORVANE_UTIL_RLIMIT_H_
#define CORVANE_UTIL_RLIMIT_H_

namespace util {

// Raises the soft limit on open files to the hard limit, as the Go runtime
// does for every Go program at start. Idle connections then do not take the
// last descriptors that the collectors' pipes and the log file need while the
// hard limit still allows more. Failures leave the limit as it was. Child
// processes inherit the raised limit; they start with three descriptors and
// get the lowest free ones, so select() in a child is not affected.
void RaiseOpenFileLimit();

}  // namespace util

#endif  // CORVANE_UTIL_RLIMIT_H_
