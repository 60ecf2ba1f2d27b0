// One fleet target under one module, as the fleet's table holds it: the
// target (its backend, collectors and their state, driven by the scrapes
// that ask for it) and the registry that serves its page.
#ifndef CORVANE_FLEET_SCRAPE_H_
#define CORVANE_FLEET_SCRAPE_H_

#include <memory>
#include <string_view>

#include "fleet/address.h"
#include "fleet/modules.h"
#include "ipmi/limiter.h"
#include "prom/registry.h"
#include "target/target.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace fleet {

class TargetPage {
 public:
  explicit TargetPage(std::unique_ptr<target::Target> t);
  TargetPage(const TargetPage&) = delete;
  TargetPage& operator=(const TargetPage&) = delete;

  // One scrape of this target, bounded by ctx: the page in the negotiated
  // format. What has not finished when ctx ends is left out and its
  // collector reads ipmi_up 0.
  prom::Answer Serve(const util::Context& ctx, std::string_view accept,
                     std::string_view acceptEncoding);

  target::Target& target() { return *target_; }

 private:
  class Page;
  std::unique_ptr<target::Target> target_;
  prom::Registry registry_;
};

// The target at `address` under `module`, its children bounded by
// `limiter` (which must outlive it), at most `maxSensors` sensors a
// refresh. Runs nothing.
util::Error NewTargetPage(const Address& address, const Module& module, size_t maxSensors,
                          ipmi::ChildLimiter& limiter, util::Clock& clock,
                          const target::BackendMaker& make, std::shared_ptr<TargetPage>* out);

}  // namespace fleet

#endif  // CORVANE_FLEET_SCRAPE_H_
