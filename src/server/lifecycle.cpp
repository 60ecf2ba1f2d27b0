/*
 * Implements the flag behind --web.enable-lifecycle and the Reloader, which runs its registered
 * steps in two phases. Reload calls every Prepare under reloadMu_, keeps the non-empty commits,
 * and runs them only when no step failed; the failures are joined into one error. The outcome is
 * recorded under a separate stateMu_, so Collect reports the two gauges without waiting behind a
 * reload. ServeHTTP maps POST and PUT to Reload and turns its error into a 500.
 */
#include "server/lifecycle.h"

#include <chrono>

#include "logger/logger.h"

namespace server {
namespace {

// A function-local static, so the storage exists before any registration call, whatever the order
// of static initialization.
bool& LifecycleFlag() {
  static bool v = false;
  return v;
}

// Prometheus' own names for these, with corvane's prefix.
constexpr const char* kSuccessfulName = "corvane_config_last_reload_successful";
constexpr const char* kSuccessfulHelp =
    "Whether the last configuration reload attempt was successful.";
constexpr const char* kTimestampName = "corvane_config_last_reload_success_timestamp_seconds";
constexpr const char* kTimestampHelp = "Timestamp of the last successful configuration reload.";

double Seconds(util::WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

prom::MetricFamily Gauge(const char* name, const char* help, double v) {
  prom::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = prom::MetricType::Gauge;
  prometheus::ClientMetric m;
  m.gauge.value = v;
  f.metric.push_back(m);
  return f;
}

}  // namespace

void RegisterLifecycleFlag(cli::App& app) {
  app.Flag("web.enable-lifecycle",
           "Enable reloading the modules, their targets and the web configuration file on SIGHUP "
           "and on POST or PUT to /-/reload.")
      .Bool(&LifecycleFlag());
}

bool FlagEnableLifecycle() { return LifecycleFlag(); }

// lastSuccess_ starts at construction time, so the timestamp gauge shows start-up's load as the
// first success.
Reloader::Reloader(util::Clock& clock) : clock_(clock), lastSuccess_(Seconds(clock.WallNow())) {}

void Reloader::Add(std::string what, Prepare prepare) {
  std::lock_guard<std::mutex> lock(reloadMu_);
  steps_.push_back({std::move(what), std::move(prepare)});
}

util::Error Reloader::Reload() {
  std::lock_guard<std::mutex> lock(reloadMu_);
  logger::Info("Reloading the settings");
  std::vector<Commit> commits;
  std::string problems;
  for (const Step& step : steps_) {
    Commit commit;
    if (util::Error err = step.prepare(&commit)) {
      // The remaining steps are still prepared, so one error names every failing step, e.g. "a: x;
      // b: y".
      problems += (problems.empty() ? "" : "; ") + step.what + ": " + err.Text();
      continue;
    }
    // An empty commit means the step has nothing to change, and it is not kept.
    if (commit) commits.push_back(std::move(commit));
  }
  if (!problems.empty()) {
    std::lock_guard<std::mutex> state(stateMu_);
    // lastSuccess_ is left alone, so the timestamp keeps naming the last good reload.
    lastOK_ = false;
    logger::Error("Failed to reload the settings, keeping the previous ones: " + problems);
    return util::Error::New(problems);
  }
  // Commits run in the order the steps were added, still under reloadMu_, so no other reload can
  // interleave.
  for (const Commit& commit : commits) commit();
  {
    std::lock_guard<std::mutex> state(stateMu_);
    lastOK_ = true;
    lastSuccess_ = Seconds(clock_.WallNow());
  }
  logger::Info("Reloaded the settings");
  return {};
}

void Reloader::ServeHTTP(const http::Request& req, http::Response& rsp) {
  if (req.method != "POST" && req.method != "PUT") {
    rsp.status = 405;
    rsp.Set("Content-Type", "text/plain; charset=utf-8");
    rsp.body = "Only POST or PUT requests allowed";
    return;
  }
  if (util::Error err = Reload()) {
    http::Error(rsp, "failed to reload config: " + err.Text(), 500);
    return;
  }
  rsp.status = 200;
}

void Reloader::Describe(prom::DescSink& sink) {
  sink.push_back({kSuccessfulName, kSuccessfulHelp, prom::MetricType::Gauge, {}});
  sink.push_back({kTimestampName, kTimestampHelp, prom::MetricType::Gauge, {}});
}

void Reloader::Collect(const util::Context&, prom::Sink& sink) {
  std::lock_guard<std::mutex> lock(stateMu_);
  sink.push_back(Gauge(kSuccessfulName, kSuccessfulHelp, lastOK_ ? 1 : 0));
  sink.push_back(Gauge(kTimestampName, kTimestampHelp, lastSuccess_));
}

}  // namespace server
