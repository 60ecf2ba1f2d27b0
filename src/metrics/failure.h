// How a collector takes a failed run: the BMC's failure is logged and
// counted as each collector's own rules say; a scrape that its client gave
// up (or a stopping exporter) is no failure at all; the exporter running out
// of descriptors, processes, memory or child slots is logged as its own
// trouble and changes nothing that would be read as the BMC's.
#ifndef CORVANE_METRICS_FAILURE_H_
#define CORVANE_METRICS_FAILURE_H_

#include <string_view>

#include "metrics/collector.h"
#include "util/error.h"

namespace metrics {

enum class Failure {
  kNone,
  kBMC,       // the command failed: the collector logs and counts it
  kCanceled,  // nobody waits for the result: nothing is logged or counted
  kExporter,  // the exporter could not start the run: LogExporterError
};

Failure Classify(const util::Error& err);

// "exporter out of resources, not a BMC failure: <err>".
void LogExporterError(const Log& log, const util::Error& err);

// Classifies err and logs it as its class says: a BMC failure as bmcPrefix
// followed by the error, the exporter's own trouble with LogExporterError,
// nothing otherwise. Returns the class.
Failure LogFailure(const Log& log, const util::Error& err, std::string_view bmcPrefix);

}  // namespace metrics

#endif  // CORVANE_METRICS_FAILURE_H_
