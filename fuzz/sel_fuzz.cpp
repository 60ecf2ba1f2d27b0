// "sel info" and "sel list" output, event times and event categories.
#include "fuzz_util.h"
#include "ipmi/parse.h"
#include "metrics/sel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  std::string_view text = fuzz::Text(data, size);
  ipmi::ParseSELInfo(text);
  // As the collector does with each entry.
  for (const bmc::SELEntry& e : ipmi::ParseSELList(text)) metrics::classifyEvent(e.event);
  ipmi::ParseSELTime(text);
  metrics::classifyEvent(text);
  return 0;
}
