#include "metrics/table.h"

#include "metrics/basic_info.h"
#include "metrics/chassis.h"
#include "metrics/power.h"
#include "metrics/sel.h"
#include "metrics/sensor.h"

namespace metrics {
namespace {

constexpr Row kRows[] = {
    {"bmc", Pace::kScrape, NewBMCInfoCollector},  // "mc info", "lan print"
    {"chassis", Pace::kScrape, NewChassisCollector},
    {"dcmi", Pace::kScrape, NewPowerCollector},  // "dcmi power reading"
    {"sel", Pace::kCache, NewSELCollector},      // "sel info", "sel list"
    {"ipmi", Pace::kCache, NewSensorCollector},  // "sdr elist full"
};

}  // namespace

std::span<const Row> Rows() { return kRows; }

const Row* FindRow(std::string_view name) {
  for (const Row& r : kRows)
    if (name == r.name) return &r;
  return nullptr;
}

std::string RowNames() {
  std::string s;
  for (const Row& r : kRows) s += (s.empty() ? "" : ", ") + std::string(r.name);
  return s;
}

}  // namespace metrics
