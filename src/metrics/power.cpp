/*
 * Takes one DCMI power reading per run and spreads it over the gauges and the "component" health
 * vector, mirroring it into the exporter families when they are switched on. Run calls collect,
 * which asks the backend. It then runs parseBasicMetrics, which checks each input voltage, then
 * parseHealthStatus, then hands the same reading to the peer families. Run finally sets the
 * "collector" series from the failure class. A value that a reading lacks keeps its last setting.
 */
#include "metrics/power.h"

#include <string>

#include "metrics/failure.h"
#include "util/strings.h"
#include "util/utf8.h"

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
  // Case is ignored: "OK" and "Present" give 0, "Warning" gives 1, and "Critical" or an empty word
  // gives 2.
  if (w == "ok" || w == "present") return 0;
  if (w == "warning") return 1;
  return 2;  // "critical", "failure", "absent" and every unknown word
}

PowerCollector::PowerCollector(const Env& env) : backend_(env.backend), log_(env.log) {
  // Only the health vector is bounded, because its module_ labels are made from words the BMC
  // sends.
  metrics_.healthStatus.SetMaxSeries(env.maxSeries);
}

std::unique_ptr<Collector> NewPowerCollector(const Env& env) {
  return std::make_unique<PowerCollector>(env);
}

void PowerCollector::Describe(prom::DescSink& sink) {
  prom::DescribeAll(metrics_.List(), sink);
  peer_.Describe(sink);
}

util::Error PowerCollector::Run(const util::Context& ctx, bool* ran) {
  *ran = true;
  util::Error err = collect(ctx);
  // A canceled run or the exporter's own trouble leaves the "collector" series unchanged.
  Failure f = LogFailure(log_, err, "采集失败: ");
  if (f == Failure::kNone) metrics_.healthStatus.WithLabelValues({"collector"}).Set(0);
  if (f == Failure::kBMC) metrics_.healthStatus.WithLabelValues({"collector"}).Set(2);
  return err;
}

void PowerCollector::Collect(prom::Sink& sink) {
  prom::CollectAll(metrics_.List(), sink);
  peer_.Collect(sink);
}

util::Error PowerCollector::collect(const util::Context& ctx) {
  bmc::PowerReading reading;
  if (util::Error err = backend_.GetPowerReading(ctx, &reading))
    return err.Wrap("failed to collect power metrics: ");
  parseBasicMetrics(reading);
  parseHealthStatus(reading);
  // When the families are switched on after a reading, they stay empty until the next successful
  // run.
  if (peer_.On()) peer_.Replace(DCMIFamilies(reading));
  return {};
}

void PowerCollector::parseBasicMetrics(const bmc::PowerReading& r) {
  if (r.current) metrics_.currentPower.Set(*r.current);
  if (r.average) metrics_.avgPower.Set(*r.average);
  if (r.maximum) metrics_.maxPower.Set(*r.maximum);
  // Every voltage overwrites the one gauge and the one "voltage" series. With 230 then 190, the
  // gauge ends at 190 and the state at 1.
  for (double v : r.inputVoltages) {
    metrics_.inputVoltage.Set(v);
    checkVoltageSafety(v);
  }
}

void PowerCollector::checkVoltageSafety(double voltage) {
  double state = 0;
  // The limits are inclusive: 200.0 and 240.0 give 0, 199.9 gives 1 and 240.1 gives 2.
  if (voltage < voltageThreshold_.min) {
    log_.Print("Low voltage warning: " + util::FormatFixed1(voltage) + "V < minimum threshold" +
               util::FormatFixed1(voltageThreshold_.min) + "V");
    state = 1;
  } else if (voltage > voltageThreshold_.max) {
    log_.Print("High voltage critical: " + util::FormatFixed1(voltage) + "V > maximum threshold" +
               util::FormatFixed1(voltageThreshold_.max) + "V");
    state = 2;
  }
  metrics_.healthStatus.WithLabelValues({"voltage"}).Set(state);
}

void PowerCollector::parseHealthStatus(const bmc::PowerReading& r) {
  // Label values must be UTF-8; ipmitool's words are ASCII already.
  for (const std::string& word : r.supplyStates)
    metrics_.healthStatus.WithLabelValues({"module_" + util::ToValidUTF8(word)})
        .Set(powerHealthState(word));
  // The "global" series is set only when the reading carries an overall health word; otherwise it
  // keeps its last value.
  if (r.overallHealth)
    metrics_.healthStatus.WithLabelValues({"global"}).Set(powerHealthState(*r.overallHealth));
}

}  // namespace metrics
