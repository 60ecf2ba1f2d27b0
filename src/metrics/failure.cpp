#include "metrics/failure.h"

#include "util/stdlog.h"

namespace metrics {

Failure Classify(const util::Error& err) {
  if (!err) return Failure::kNone;
  if (err.Is(util::Code::kCanceled)) return Failure::kCanceled;
  if (err.Is(util::Code::kResourceExhausted)) return Failure::kExporter;
  return Failure::kBMC;
}

void LogExporterError(const util::Error& err) {
  util::stdlog::Print("exporter out of resources, not a BMC failure: " + err.Text());
}

Failure LogFailure(const util::Error& err, std::string_view bmcPrefix) {
  Failure f = Classify(err);
  if (f == Failure::kBMC) util::stdlog::Print(std::string(bmcPrefix) + err.Text());
  if (f == Failure::kExporter) LogExporterError(err);
  return f;
}

}  // namespace metrics
