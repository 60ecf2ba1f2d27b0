// The fixed patterns of the chassis, power and BMC information collectors,
// compiled once. Collection only reads them, from any number of threads.
#ifndef CORVANE_METRICS_PATTERNS_H_
#define CORVANE_METRICS_PATTERNS_H_

#include <re2/re2.h>

#include <map>
#include <string>

namespace metrics {

struct ScrapePatterns {
  ScrapePatterns();
  ScrapePatterns(const ScrapePatterns&) = delete;
  ScrapePatterns& operator=(const ScrapePatterns&) = delete;

  // "chassis status", run on each line by itself.
  RE2 chassisStatusRegex;
  // "dcmi power reading", run on the whole output.
  RE2 powerReadingRegex;
  RE2 powerSupplyRegex;
  RE2 overallHealthRegex;
  // "mc info", run on the whole output.
  RE2 ipmiVersionRegex;
  RE2 ipmiInfoRegex;
  // "lan print": field name to pattern; the first match of each counts.
  RE2 ipAddressRegex;
  RE2 gatewayRegex;
  RE2 setStateRegex;
  std::map<std::string, const RE2*> network;
};

// The one compiled set, built on first use.
const ScrapePatterns& Patterns();

// Builds the set now, so that start-up rather than the first scrape pays for
// it and a broken pattern stops the process before it serves anything.
void CompileScrapePatterns();

}  // namespace metrics

#endif  // CORVANE_METRICS_PATTERNS_H_
