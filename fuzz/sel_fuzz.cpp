// "sel info" and "sel list" output, event times and event categories.
#include "fuzz_util.h"
#include "metrics/sel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  std::string_view text = fuzz::Text(data, size);
  metrics::parseSELInfo(text);
  for (const metrics::SELEntry& e : metrics::parseSELList(text)) {
    auto get = [&e](const char* key) {
      auto it = e.find(key);
      return it == e.end() ? std::string() : it->second;
    };
    // As the collector does with each entry.
    metrics::parseTimestamp(get("timestamp"));
    metrics::classifyEvent(get("event"));
  }
  metrics::parseTimestamp(text);
  metrics::classifyEvent(text);
  return 0;
}
