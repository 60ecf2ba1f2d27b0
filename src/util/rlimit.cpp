/*
 * Raises the open-file soft limit to the hard limit unless it is already there.
 */
#include "util/rlimit.h"

#include <sys/resource.h>

namespace util {

void RaiseOpenFileLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace util
