// The collector table: one row per collector of a BMC's page, in the order
// a page asks them. Adding a collector is one new file and one row here.
#ifndef CORVANE_METRICS_TABLE_H_
#define CORVANE_METRICS_TABLE_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "metrics/collector.h"

namespace metrics {

enum class Pace {
  kScrape,  // runs while the scrape waits, every scrape
  kCache,   // refreshed at the pace of the cache lifetime; a scrape hands over what it left
};

struct Row {
  // The `collector` label of ipmi_up and the status families, and the name
  // a module's `collectors` list uses: the FreeIPMI-based exporter's name
  // for the same data.
  const char* name;
  Pace pace;
  std::unique_ptr<Collector> (*make)(const Env& env);
};

// Every row, in page order.
std::span<const Row> Rows();

// The row named `name`, or none.
const Row* FindRow(std::string_view name);

// "bmc, chassis, dcmi, sel, ipmi", for messages.
std::string RowNames();

}  // namespace metrics

#endif  // CORVANE_METRICS_TABLE_H_
