// How a collector takes a failed run: the BMC's failure is logged and
// counted as each collector's own rules say; a scrape that its client gave
// up (or a stopping exporter) is no failure at all; the exporter running out
// of descriptors, processes or memory is logged as its own trouble and
// changes nothing that would be read as the BMC's.
#ifndef CORVANE_METRICS_FAILURE_H_
#define CORVANE_METRICS_FAILURE_H_

#include <string_view>

#include "util/error.h"

namespace metrics {

enum class Failure {
  kNone,
  kBMC,       // the command failed: the collector logs and counts it
  kCanceled,  // nobody waits for the result: nothing is logged or counted
  kExporter,  // the exporter's own resources ran out: LogExporterError
};

Failure Classify(const util::Error& err);

// "exporter out of resources, not a BMC failure: <err>" on the plain logger.
void LogExporterError(const util::Error& err);

// Classifies err and logs it on the plain logger as its class says: a BMC
// failure as bmcPrefix followed by the error, the exporter's own trouble
// with LogExporterError, nothing otherwise. Returns the class.
Failure LogFailure(const util::Error& err, std::string_view bmcPrefix);

}  // namespace metrics

#endif  // CORVANE_METRICS_FAILURE_H_
