#include "metrics/status.h"

#include <chrono>

#include "buildinfo/buildinfo.h"
#include "metrics/failure.h"

namespace metrics {
namespace {

constexpr const char* kUpName = "ipmi_up";
// The FreeIPMI-based exporter's help text, word for word.
constexpr const char* kUpHelp = "'1' if a scrape of the IPMI device was successful, '0' otherwise.";
constexpr const char* kLastSuccessName = "corvane_collector_last_success_timestamp_seconds";
constexpr const char* kLastSuccessHelp =
    "Time of the collector's last successful run in seconds since the Unix epoch (0 before the "
    "first); for the sensor and event-log collectors, of their last background refresh.";
constexpr const char* kDurationName = "corvane_collector_duration_seconds";
constexpr const char* kDurationHelp =
    "How long the collector's last run took, in seconds; for the sensor and event-log "
    "collectors, their last background refresh.";
constexpr const char* kBuildInfoName = "corvane_build_info";
constexpr const char* kBuildInfoHelp =
    "A metric with a constant '1' value labeled by the version, the git revision and the "
    "compiler corvane was built from.";

prom::MetricFamily Family(const char* name, const char* help) {
  prom::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = prom::MetricType::Gauge;
  return f;
}

prometheus::ClientMetric Series(std::vector<prometheus::ClientMetric::Label> labels, double v) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = v;
  return m;
}

double Seconds(util::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void CollectorStatus::Record(const util::Error& err, util::Duration took, util::WallTime end) {
  Failure f = Classify(err);
  if (f == Failure::kCanceled || f == Failure::kExporter) return;
  std::lock_guard<std::mutex> lock(mu_);
  state_.attempted = true;
  state_.up = f == Failure::kNone;
  state_.lastDuration = took;
  if (state_.up) state_.lastSuccess = end;
}

CollectorState CollectorStatus::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

void CollectStatus(const std::vector<NamedState>& states, prom::Sink& sink) {
  prom::MetricFamily up = Family(kUpName, kUpHelp);
  prom::MetricFamily last = Family(kLastSuccessName, kLastSuccessHelp);
  prom::MetricFamily took = Family(kDurationName, kDurationHelp);
  for (const NamedState& s : states) {
    if (!s.state.attempted) continue;
    std::vector<prometheus::ClientMetric::Label> labels = {{"collector", s.collector}};
    up.metric.push_back(Series(labels, s.state.up ? 1 : 0));
    double when = 0;
    if (s.state.lastSuccess) when = Seconds(s.state.lastSuccess->time_since_epoch());
    last.metric.push_back(Series(labels, when));
    took.metric.push_back(Series(labels, Seconds(s.state.lastDuration)));
  }
  if (up.metric.empty()) return;
  sink.push_back(std::move(up));
  sink.push_back(std::move(last));
  sink.push_back(std::move(took));
}

void CollectBuildInfo(prom::Sink& sink) {
  prom::MetricFamily f = Family(kBuildInfoName, kBuildInfoHelp);
  f.metric.push_back(Series({{"compiler", buildinfo::Compiler()},
                             {"revision", buildinfo::Revision()},
                             {"version", buildinfo::Version()}},
                            1));
  sink.push_back(std::move(f));
}

std::vector<prom::Desc> StatusDescs() {
  return {
      {kUpName, kUpHelp, prom::MetricType::Gauge, {"collector"}},
      {kLastSuccessName, kLastSuccessHelp, prom::MetricType::Gauge, {"collector"}},
      {kDurationName, kDurationHelp, prom::MetricType::Gauge, {"collector"}},
      {kBuildInfoName,
       kBuildInfoHelp,
       prom::MetricType::Gauge,
       {"version", "revision", "compiler"}},
  };
}

}  // namespace metrics
