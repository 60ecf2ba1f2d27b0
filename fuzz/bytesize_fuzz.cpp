// The log size limit ("10MB", "1.5 KiB").
#include "fuzz_util.h"
#include "logger/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t n = 0;
  (void)logger::ParseBytes(fuzz::Text(data, size), &n);
  return 0;
}
