// The program's list of collectors. It is itself one unchecked collector of
// the metrics registry: it declares nothing and hands over what its entries send.
#ifndef CORVANE_EXPORTER_REGISTRY_H_
#define CORVANE_EXPORTER_REGISTRY_H_

#include <memory>
#include <shared_mutex>
#include <vector>

#include "prom/collector.h"
#include "prom/registry.h"
#include "util/context.h"
#include "util/error.h"

namespace exporter {

// Anything the Registry can hold. `ctx` is the scrape's.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(const util::Context& ctx, prom::Sink& sink) = 0;
};

class Registry : public prom::Collector {
 public:
  void Register(std::shared_ptr<Metric> metric);
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

  void Describe(prom::DescSink& sink) override;
  // Runs every entry in registration order, without holding the lock.
  void Collect(const util::Context& ctx, prom::Sink& sink) override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_;
};

// The process's one Registry, created empty in the registration phase.
std::shared_ptr<Registry> Default();
void CreateDefault();

// Registers the program's Registry with a metrics registry; the metrics
// registry's refusal comes back as the error.
util::Error RegisterPrometheus(prom::Registry& reg);

}  // namespace exporter

#endif  // CORVANE_EXPORTER_REGISTRY_H_
