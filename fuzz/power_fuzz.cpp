// "dcmi power reading" output into the power gauges and the health vector.
#include "fuzz_util.h"
#include "ipmi/backend.h"
#include "ipmi/client.h"
#include "metrics/power.h"
#include "util/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  // Never asked to run anything: only the parsers are called.
  static const ipmi::Client client;
  static ipmi::IpmitoolBackend backend(client);
  std::string_view text = fuzz::Text(data, size);
  metrics::PowerCollector c(
      {backend, util::RealClock(), metrics::PlainLog(), std::chrono::seconds(30), 1});
  bmc::PowerReading r = ipmi::ParseDCMIPowerReading(text);
  c.parseBasicMetrics(r);
  c.parseHealthStatus(r);
  metrics::powerHealthState(text);
  return 0;
}
