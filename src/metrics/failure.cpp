/*
 * Sorts a run's error into four kinds: none, canceled, the exporter's own lack of resources, or a
 * BMC failure. It logs only the last two, a BMC failure after the caller's prefix.
 */
#include "metrics/failure.h"

#include <string>

namespace metrics {

Failure Classify(const util::Error& err) {
  if (!err) return Failure::kNone;
  if (err.Is(util::Code::kCanceled)) return Failure::kCanceled;
  // Cancellation is tested first. Every code other than these three, including an unknown one, is
  // taken as the BMC's failure.
  if (err.Is(util::Code::kResourceExhausted) || err.Is(util::Code::kUnavailable))
    return Failure::kExporter;
  return Failure::kBMC;
}

void LogExporterError(const Log& log, const util::Error& err) {
  log.Print("exporter out of resources, not a BMC failure: " + err.Text());
}

Failure LogFailure(const Log& log, const util::Error& err, std::string_view bmcPrefix) {
  Failure f = Classify(err);
  if (f == Failure::kBMC) log.Print(std::string(bmcPrefix) + err.Text());
  if (f == Failure::kExporter) LogExporterError(log, err);
  return f;
}

}  // namespace metrics
