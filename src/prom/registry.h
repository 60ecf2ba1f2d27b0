// The metrics registry: collectors register once; each scrape gathers,
// checks and sorts what they send. The exposition handler answers a scrape
// in the negotiated format and compression.
#ifndef CORVANE_PROM_REGISTRY_H_
#define CORVANE_PROM_REGISTRY_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prom/collector.h"
#include "util/context.h"
#include "util/error.h"

namespace prom {

class Registry {
 public:
  // Accepts a collector that describes nothing (unchecked). Refuses a
  // collector registered twice, or descriptions that clash with earlier ones.
  util::Error Register(std::shared_ptr<Collector> c);

  // Collects from every collector, merges families of the same name, checks
  // them (one help text and type per name; no series twice; valid names and
  // UTF-8 label values), drops families without series, sorts families by
  // name and series by label values. On any error the families are empty.
  // `ctx` is the scrape's, handed to every collector.
  util::Error Gather(const util::Context& ctx, std::vector<MetricFamily>* out) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;  // registration order
  std::vector<Desc> descs_;                             // every description registered
  std::vector<std::string> collectorKeys_;              // per described collector: its sorted names
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One scrape of the exposition handler with default options: gathers from
// the registry, negotiates the format from the Accept header and the
// compression from Accept-Encoding, and encodes. A gathering error gives
// status 500 and "An error has occurred while serving metrics:\n\n" + text.
// `ctx` is the scrape's: done once its client has gone.
Answer ServeMetrics(const Registry& reg, const util::Context& ctx, std::string_view accept,
                    std::string_view acceptEncoding);

}  // namespace prom

#endif  // CORVANE_PROM_REGISTRY_H_
