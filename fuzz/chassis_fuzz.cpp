// "chassis status" output into the seven chassis flags.
#include <cmath>
#include <cstdlib>

#include "fuzz_util.h"
#include "ipmi/parse.h"
#include "metrics/chassis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  std::string_view text = fuzz::Text(data, size);
  metrics::ChassisState state = metrics::parseChassisStatus(ipmi::ParseChassisStatus(text));
  for (double v : state) {
    if (v != 0 && v != 1) std::abort();  // flags are 0 or 1, whatever the text
  }
  return 0;
}
