// "dcmi power reading" output into the power gauges and the health vector.
#include "fuzz_util.h"
#include "ipmi/client.h"
#include "metrics/power.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  // Never asked to run anything: only the parsers are called.
  static const ipmi::Client client;
  std::string_view text = fuzz::Text(data, size);
  metrics::PowerCollector c(client);
  (void)c.parseBasicMetrics(text);
  (void)c.parseHealthStatus(text);
  metrics::powerHealthState(text);
  return 0;
}
