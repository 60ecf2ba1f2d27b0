/*
 * Wraps one fleet target in its own metrics registry so that a scrape can serve its page, and
 * builds that target from a module's settings. NewTargetPage copies the module's collectors, cache
 * TTL and extras into the target. The registry's one collector forwards Collect to the target, and
 * Serve renders it under the scrape's context.
 */
#include "fleet/scrape.h"

namespace fleet {

// The registry's one collector: the target's whole page.
class TargetPage::Page : public prom::Collector {
 public:
  explicit Page(target::Target& t) : t_(t) {}
  void Describe(prom::DescSink&) override {}
  void Collect(const util::Context& ctx, prom::Sink& sink) override { t_.Collect(ctx, sink); }

 private:
  target::Target& t_;
};

// registry_ is declared after target_, so it is destroyed first, and the Page reference never
// outlives the target it points to.
TargetPage::TargetPage(std::unique_ptr<target::Target> t) : target_(std::move(t)) {
  (void)registry_.Register(std::make_shared<Page>(*target_));
}

prom::Answer TargetPage::Serve(const util::Context& ctx, std::string_view accept,
                               std::string_view acceptEncoding) {
  return prom::ServeMetrics(registry_, ctx, accept, acceptEncoding);
}

util::Error NewTargetPage(const Address& address, const Module& module, size_t maxSensors,
                          ipmi::ChildLimiter& limiter, util::Clock& clock,
                          const target::BackendMaker& make, std::shared_ptr<TargetPage>* out) {
  target::Options opts;
  opts.collectors = module.Collectors;
  opts.cacheTTL = module.BMC.CacheTTL;
  opts.maxSensors = maxSensors;
  opts.logName = "target=" + address.Key() + " module=" + module.Name;
  std::unique_ptr<target::Target> t;
  if (util::Error err = target::NewFleetTarget(module.BMC, {address.host, address.port}, limiter,
                                               std::move(opts), clock, make, &t))
    return err;
  t->SetExtraMetrics(module.Extras);
  *out = std::make_shared<TargetPage>(std::move(t));
  return {};
}

}  // namespace fleet
