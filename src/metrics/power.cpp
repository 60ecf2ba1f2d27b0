#include "metrics/power.h"

#include <string>

#include "metrics/failure.h"
#include "metrics/patterns.h"
#include "util/regex.h"
#include "util/stdlog.h"
#include "util/strings.h"

namespace metrics {

PowerMetrics::PowerMetrics()
    : currentPower("power_watts", "Current power consumption (watts)"),
      avgPower("power_avg_watts", "Average power consumption (watts)"),
      maxPower("power_max_watts", "Max power consumption (watts)"),
      energyCounter("energy_kwh_total", "Total energy consumption (kWh)"),
      healthStatus("power_health_status", "Power health status (0=OK, 1=Warning, 2=Critical)",
                   {"component"}),
      inputVoltage("power_input_voltage", "Input voltage (volts)"),
      powerHistogram("power_watts_distribution", "Histogram of power consumption distribution",
                     {100, 200, 300, 400, 500}) {}

double powerHealthState(std::string_view word) {
  std::string w = util::ToLowerASCII(word);
  if (w == "ok" || w == "present") return 0;
  if (w == "warning") return 1;
  return 2;  // "critical", "failure", "absent" and every unknown word
}

PowerCollector::PowerCollector(const ipmi::Runner& client, util::Clock& clock)
    : client_(client), clock_(clock) {}

std::unique_ptr<PowerCollector> NewPowerCollector(const ipmi::Runner& client, util::Clock& clock) {
  return std::make_unique<PowerCollector>(client, clock);
}

void PowerCollector::Describe(prom::DescSink& sink) { prom::DescribeAll(metrics_.List(), sink); }

void PowerCollector::Collect(const util::Context& ctx, prom::Sink& sink) {
  mu_.Do(ctx, [this](const util::Context& runCtx) {
    TimedRun run(status_, clock_);
    util::Error err = collect(runCtx);
    run.End(err);
    Failure f = LogFailure(err, "采集失败: ");
    if (f == Failure::kNone) metrics_.healthStatus.WithLabelValues({"collector"}).Set(0);
    if (f == Failure::kBMC) metrics_.healthStatus.WithLabelValues({"collector"}).Set(2);
    return err;
  });
  prom::CollectAll(metrics_.List(), sink);
}

util::Error PowerCollector::collect(const util::Context& ctx) {
  ipmi::Result res = client_.GetPowerMetrics(ctx);
  if (res.err) return res.err.Wrap("failed to collect power metrics: ");
  parseBasicMetrics(res.output);
  parseHealthStatus(res.output);
  return {};
}

util::Error PowerCollector::parseBasicMetrics(std::string_view text) {
  // On the whole text: a label may start after the colon of a line that has
  // no number and run on over the line feed into the next line's label.
  for (const util::Match& m : util::FindAll(Patterns().powerReadingRegex, text)) {
    std::string_view label = util::TrimSpace(m.Group(1));
    std::optional<double> v = util::ParseFloat(m.Group(2));
    if (!v) continue;
    if (util::Contains(label, "Instantaneous")) {
      metrics_.currentPower.Set(*v);
    } else if (util::Contains(label, "Average")) {
      metrics_.avgPower.Set(*v);
    } else if (util::Contains(label, "Maximum")) {
      metrics_.maxPower.Set(*v);
    } else if (util::Contains(label, "Input Voltage")) {
      metrics_.inputVoltage.Set(*v);
      checkVoltageSafety(*v);
    }
  }
  return {};
}

void PowerCollector::checkVoltageSafety(double voltage) {
  double state = 0;
  if (voltage < voltageThreshold_.min) {
    util::stdlog::Print("Low voltage warning: " + util::FormatFixed1(voltage) +
                        "V < minimum threshold" + util::FormatFixed1(voltageThreshold_.min) + "V");
    state = 1;
  } else if (voltage > voltageThreshold_.max) {
    util::stdlog::Print("High voltage critical: " + util::FormatFixed1(voltage) +
                        "V > maximum threshold" + util::FormatFixed1(voltageThreshold_.max) + "V");
    state = 2;
  }
  metrics_.healthStatus.WithLabelValues({"voltage"}).Set(state);
}

util::Error PowerCollector::parseHealthStatus(std::string_view text) {
  const ScrapePatterns& p = Patterns();
  for (const util::Match& m : util::FindAll(p.powerSupplyRegex, text)) {
    std::string word(m.Group(1));
    metrics_.healthStatus.WithLabelValues({"module_" + word}).Set(powerHealthState(word));
  }
  if (auto m = util::FindFirst(p.overallHealthRegex, text))
    metrics_.healthStatus.WithLabelValues({"global"}).Set(powerHealthState(m->Group(1)));
  return {};
}

}  // namespace metrics
