#include "metrics/chassis.h"

#include <string>

#include "metrics/failure.h"
#include "metrics/patterns.h"
#include "util/regex.h"
#include "util/strings.h"

namespace metrics {

namespace {

struct StatusKey {
  const char* key;
  const char* word;  // the value, lower-cased, that means 1
};

// Same order as ChassisMetrics.
constexpr StatusKey kStatusKeys[] = {
    {"System Power", "on"},          {"Power Overload", "true"},      {"Cooling/Fan Fault", "true"},
    {"Drive Fault", "true"},         {"Chassis Intrusion", "active"}, {"Main Power Fault", "true"},
    {"Power Control Fault", "true"},
};
static_assert(std::size(kStatusKeys) == std::tuple_size_v<ChassisState>);

}  // namespace

ChassisMetrics::ChassisMetrics()
    : powerStatus("chassis_power_status", "Current power status (1=On, 0=Off)"),
      powerOverload("chassis_power_overload", "Power overload status (1=Overload, 0=Normal)"),
      coolingFault("chassis_cooling_fault", "Cooling system fault status (1=Fault, 0=Normal)"),
      driverFault("chassis_drive_fault", "Drive bay fault status (1=Fault, 0=Normal)"),
      chassisIntrusion("chassis_intrusion_status",
                       "Chassis intrusion detection (1=Breached, 0=Normal)"),
      mainPowerFault("chassis_main_power_fault", "Main power fault status (1=Fault, 0=Normal)"),
      powerCtrlFault("chassis_power_ctrl_fault", "Power control fault status (1=Fault, 0=Normal)") {
}

double parseBoolState(std::string_view value, std::string_view word) {
  return util::ToLowerASCII(value) == word ? 1 : 0;
}

ChassisState parseChassisStatus(std::string_view text) {
  ChassisState state{};
  const RE2& re = Patterns().chassisStatusRegex;
  // One line at a time: \s would otherwise let an empty value take the next
  // line's key as its value.
  for (const std::string& line : util::Split(text, "\n")) {
    auto m = util::FindFirst(re, line);
    if (!m) continue;
    std::string_view key = util::TrimSpace(m->Group(1));
    std::string value = util::ToLowerASCII(util::TrimSpace(m->Group(2)));
    for (size_t i = 0; i < state.size(); ++i) {
      if (key == kStatusKeys[i].key) {
        state[i] = parseBoolState(value, kStatusKeys[i].word);
        break;
      }
    }
  }
  return state;
}

ChassisCollector::ChassisCollector(const ipmi::Runner& client, util::Clock& clock)
    : client_(client), clock_(clock) {}

std::unique_ptr<ChassisCollector> NewChassisCollector(const ipmi::Runner& client,
                                                      util::Clock& clock) {
  return std::make_unique<ChassisCollector>(client, clock);
}

void ChassisCollector::Describe(prom::DescSink& sink) { prom::DescribeAll(metrics_.List(), sink); }

void ChassisCollector::Collect(const util::Context& ctx, prom::Sink& sink) {
  mu_.Do(ctx, [this](const util::Context& runCtx) {
    TimedRun run(status_, clock_);
    util::Error err = collect(runCtx);
    run.End(err);
    LogFailure(err, "机箱状态采集失败: ");
    return err;
  });
  prom::CollectAll(metrics_.List(), sink);
}

util::Error ChassisCollector::collect(const util::Context& ctx) {
  ipmi::Result res = client_.Execute(ctx, "chassis status");
  if (res.err) return res.err;
  updateMetrics(parseChassisStatus(res.output));
  return {};
}

void ChassisCollector::updateMetrics(const ChassisState& s) {
  auto gauges = metrics_.All();
  for (size_t i = 0; i < gauges.size(); ++i) gauges[i]->Set(s[i]);
}

}  // namespace metrics
