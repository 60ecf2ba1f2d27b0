/*
 * Holds the one compiled set of parsing expressions, built by the first call to Patterns. A
 * function-local static is initialised exactly once even when several threads make that first call
 * together.
 */
#include "metrics/patterns.h"

#include "util/regex.h"

namespace metrics {

ScrapePatterns::ScrapePatterns()
    : chassisStatusRegex(R"((?mi)^([\w/\s-]+)\s*:\s*(\w+))"),
      powerReadingRegex(R"((?im)(\w+\s*[\w\s]+):\s*([\d.]+)\s*(\w+))"),
      powerSupplyRegex(R"(Power Supply\s+\|\s+(\w+))"),
      // The backslash only quotes the colon; RE2 takes it as a plain ':'.
      overallHealthRegex(R"(Overall Health\s+\:\s+(\w+))"),
      ipmiVersionRegex(R"((?mi)^IPMI\s+Version\s+: (.+)$)"),
      ipmiInfoRegex(R"((?mi)^([\w\s]+)\s+: (.+)$)"),
      ipAddressRegex(R"(IP Address\s+: (\S+))"),
      gatewayRegex(R"(Default Gateway IP\s+: (\S+))"),
      setStateRegex(R"(Set in Progress\s+: (.+))") {
  // Each of the nine expressions is checked here; a new field must also be added to this list, or
  // a broken pattern in it goes unnoticed until it is used.
  for (const RE2* re :
       {&chassisStatusRegex, &powerReadingRegex, &powerSupplyRegex, &overallHealthRegex,
        &ipmiVersionRegex, &ipmiInfoRegex, &ipAddressRegex, &gatewayRegex, &setStateRegex})
    util::MustCompile(*re);
  // The map points at this object's own members. That stays valid because the set cannot be copied
  // and lives on as one static.
  network = {{"ip", &ipAddressRegex}, {"gateway", &gatewayRegex}, {"set_state", &setStateRegex}};
}

const ScrapePatterns& Patterns() {
  static const ScrapePatterns patterns;
  return patterns;
}

void CompileScrapePatterns() { Patterns(); }

}  // namespace metrics
