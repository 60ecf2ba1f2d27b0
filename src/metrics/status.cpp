/*
 * Turns how each collector's runs went into status metrics. CauseOf maps a run's error code to a
 * Cause, and CollectorStatus::Record folds that cause into a CollectorState under its mutex; Get
 * hands back a copy. Callers pair those copies with collector names as NamedState lists, which
 * CollectStatus and CollectUp turn into metric families pushed onto a sink. StatusDescs describes
 * the same families from the same name and help constants, so the descriptions and the emitted
 * families cannot drift apart in name or text.
 */
#include "metrics/status.h"

#include <chrono>

#include "buildinfo/buildinfo.h"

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
constexpr const char* kFailuresName = "corvane_collector_failures_total";
constexpr const char* kFailuresHelp =
    "Runs of the collector that failed, by cause: bmc (the BMC answered with a failure), timeout "
    "(it did not answer in time), deadline (the scrape's deadline cut the run), no_slot and "
    "exporter (the exporter could not start the run: the failure is its own, not the BMC's).";
constexpr const char* kBuildInfoName = "corvane_build_info";
constexpr const char* kBuildInfoHelp =
    "A metric with a constant '1' value labeled by the version, the git revision and the "
    "compiler corvane was built from.";

// The causes that get a failures series. kOK is left out because it never counts as a failure.
// Each collector with an attempt gets one series per entry, so five in all.
constexpr Cause kFailureCauses[] = {Cause::kBMC, Cause::kTimeout, Cause::kDeadline, Cause::kNoSlot,
                                    Cause::kExporter};

prom::MetricFamily Family(const char* name, const char* help,
                          prom::MetricType type = prom::MetricType::Gauge) {
  prom::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// Fills only the gauge value. The failures counter builds its ClientMetric by hand below, because
// it needs the counter field.
prometheus::ClientMetric Series(std::vector<prometheus::ClientMetric::Label> labels, double v) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = v;
  return m;
}

double Seconds(util::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

const char* CauseName(Cause c) {
  switch (c) {
    case Cause::kOK:
      return "ok";
    case Cause::kBMC:
      return "bmc";
    case Cause::kTimeout:
      return "timeout";
    case Cause::kDeadline:
      return "deadline";
    case Cause::kNoSlot:
      return "no_slot";
    case Cause::kExporter:
      return "exporter";
  }
  // Reached only when `c` holds a value outside the enumerators, for example through a cast; such
  // a value is labelled as a BMC failure.
  return "bmc";
}

std::optional<Cause> CauseOf(const util::Error& err) {
  if (!err) return Cause::kOK;
  switch (err.code()) {
    // A cancelled run maps to no cause at all. The error overload of Record then changes nothing:
    // not attempted, not up, and no counter.
    case util::Code::kCanceled:
      return std::nullopt;
    case util::Code::kDeadlineExceeded:
      return Cause::kTimeout;
    case util::Code::kUnavailable:
      return Cause::kNoSlot;
    case util::Code::kResourceExhausted:
      return Cause::kExporter;
    default:
      // Every other code, including ones not listed here, counts as a BMC failure. kDeadline never
      // comes out of this mapping; it is only recorded when a caller passes it to the Cause
      // overload directly.
      return Cause::kBMC;
  }
}

void CollectorStatus::Record(Cause cause, util::Duration took, util::WallTime end) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.attempted = true;
  state_.up = cause == Cause::kOK;
  state_.cause = cause;
  state_.lastDuration = took;
  // The cause's enum value is the counter's index. For example kTimeout is 2, which stays below
  // kCauses (6). kOK never reaches this branch, so its slot stays 0.
  if (state_.up)
    state_.lastSuccess = end;
  else
    ++state_.failures[static_cast<size_t>(cause)];
}

void CollectorStatus::Record(const util::Error& err, util::Duration took, util::WallTime end) {
  if (std::optional<Cause> c = CauseOf(err)) Record(*c, took, end);
}

CollectorState CollectorStatus::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

void CollectUp(const std::vector<NamedState>& states, prom::Sink& sink, bool everyOne) {
  prom::MetricFamily up = Family(kUpName, kUpHelp);
  for (const NamedState& s : states) {
    if (!s.state.attempted && !everyOne) continue;
    // Reads 1 only when the collector was attempted and its last attempt was up. With everyOne, a
    // collector without an attempt reads 0.
    up.metric.push_back(Series({{"collector", s.collector}}, s.state.attempted && s.state.up));
  }
  if (!up.metric.empty()) sink.push_back(std::move(up));
}

void CollectStatus(const std::vector<NamedState>& states, prom::Sink& sink) {
  prom::MetricFamily last = Family(kLastSuccessName, kLastSuccessHelp);
  prom::MetricFamily took = Family(kDurationName, kDurationHelp);
  prom::MetricFamily failed = Family(kFailuresName, kFailuresHelp, prom::MetricType::Counter);
  for (const NamedState& s : states) {
    if (!s.state.attempted) continue;
    std::vector<prometheus::ClientMetric::Label> labels = {{"collector", s.collector}};
    double when = 0;
    // A collector with no success yet reports 0 here, as the help text says.
    if (s.state.lastSuccess) when = Seconds(s.state.lastSuccess->time_since_epoch());
    last.metric.push_back(Series(labels, when));
    took.metric.push_back(Series(labels, Seconds(s.state.lastDuration)));
    // Every cause from the first attempt on, so that increase() sees the
    // first failure of each.
    for (Cause c : kFailureCauses) {
      prometheus::ClientMetric m;
      m.label = {{"cause", CauseName(c)}, {"collector", s.collector}};
      m.counter.value = static_cast<double>(s.state.failures[static_cast<size_t>(c)]);
      failed.metric.push_back(std::move(m));
    }
  }
  // When no collector has had an attempt, nothing at all is pushed, not even ipmi_up. Otherwise
  // CollectUp runs without everyOne, so it covers the same collectors as the families built above.
  if (last.metric.empty()) return;
  CollectUp(states, sink);
  sink.push_back(std::move(last));
  sink.push_back(std::move(took));
  sink.push_back(std::move(failed));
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
      {kFailuresName, kFailuresHelp, prom::MetricType::Counter, {"collector", "cause"}},
      {kBuildInfoName,
       kBuildInfoHelp,
       prom::MetricType::Gauge,
       {"version", "revision", "compiler"}},
  };
}

}  // namespace metrics
