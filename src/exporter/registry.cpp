/*
 * Keeps a list of Metric entries behind a shared mutex and serves as a prom::Collector forwarding
 * each collection to them; a process-wide slot holds the default Registry.
 */
#include "exporter/registry.h"

#include <mutex>

namespace exporter {

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Describe(prom::DescSink&) {}

void Registry::Collect(const util::Context& ctx, prom::Sink& sink) {
  // Runs over the copy from GetMetrics, so entries collect without the lock held and entries
  // registered meanwhile appear only on the next collection.
  for (const auto& m : GetMetrics()) m->Collect(ctx, sink);
}

namespace {
std::shared_ptr<Registry>& Slot() {
  static std::shared_ptr<Registry> reg;
  return reg;
}
}  // namespace

// Null until CreateDefault runs; CreateDefault replaces any earlier Registry.
std::shared_ptr<Registry> Default() { return Slot(); }

void CreateDefault() { Slot() = std::make_shared<Registry>(); }

util::Error RegisterPrometheus(prom::Registry& reg) { return reg.Register(Default()); }

}  // namespace exporter
