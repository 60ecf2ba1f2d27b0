// What a collector test needs: a BMC answering through the ipmitool backend
// over a scripted runner, a clock the test moves, and the plain logger.
#ifndef CORVANE_TESTING_COLLECTOR_ENV_H_
#define CORVANE_TESTING_COLLECTOR_ENV_H_

#include <chrono>

#include "ipmi/backend.h"
#include "metrics/collector.h"
#include "metrics/sdr.h"
#include "testing/scripted_runner.h"
#include "util/clock.h"

namespace testutil {

struct CollectorEnv {
  ScriptedRunner runner;
  ipmi::IpmitoolBackend backend{runner};
  util::FakeClock clock;

  metrics::Env Env(util::Duration cacheTTL = std::chrono::seconds(30)) {
    return {backend, clock, metrics::PlainLog(), cacheTTL, metrics::kMaxSDRSensors};
  }
};

// One run of `c` (when it is due), then what it hands over.
inline prom::Sink RunAndCollect(metrics::Collector& c,
                                const util::Context& ctx = util::Context::Background()) {
  bool ran = false;
  (void)c.Run(ctx, &ran);
  prom::Sink sink;
  c.Collect(sink);
  return sink;
}

}  // namespace testutil

#endif  // CORVANE_TESTING_COLLECTOR_ENV_H_
