// Go-style durations as the settings file and the flags give them. What
// parses must print back to a text that parses to the same value.
#include <cstdlib>

#include "fuzz_util.h"
#include "util/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  util::Duration d{0};
  if (util::ParseDuration(fuzz::Text(data, size), &d)) return 0;
  util::Duration again{0};
  if (util::ParseDuration(util::FormatDuration(d), &again) || again != d) std::abort();
  return 0;
}
