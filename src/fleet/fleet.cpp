#include "fleet/fleet.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ipmi/parse.h"
#include "logger/logger.h"
#include "metrics/sensor.h"
#include "util/strconv.h"
#include "util/strings.h"
#include "util/uri.h"

namespace fleet {
namespace {

// A value echoed in an answer: quoted and escaped, and only when short.
std::string Shown(std::string_view s) {
  if (s.size() > 64) return "(" + std::to_string(s.size()) + " bytes)";
  return util::Quote(s);
}

}  // namespace

util::Error ParseQuery(std::string_view requestTarget,
                       std::map<std::string, std::vector<std::string>>* out) {
  out->clear();
  size_t q = requestTarget.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = requestTarget.substr(q + 1);
  size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos)
      return util::Error::New("invalid semicolon separator in query");
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!util::QueryUnescape(pair.substr(0, eq), &key) ||
        (eq != std::string_view::npos && !util::QueryUnescape(pair.substr(eq + 1), &value)))
      return util::Error::New("invalid escape in query");
    (*out)[key].push_back(std::move(value));
  }
  return {};
}

Fleet::Fleet(FleetConfig cfg, util::Clock& clock, target::BackendMaker make)
    : cfg_(std::move(cfg)),
      clock_(clock),
      make_(std::move(make)),
      limiter_(cfg_.MaxChildren, cfg_.QueueSize),
      table_(static_cast<size_t>(cfg_.MaxTargets), cfg_.TargetIdle, clock) {}

util::Duration Fleet::Budget(std::string_view timeoutHeader) const {
  util::Duration timeout = cfg_.ScrapeTimeout;
  if (auto secs = util::ParseFloat(util::TrimSpace(timeoutHeader));
      secs && std::isfinite(*secs) && *secs > 0) {
    // An hour is more than any scrape interval Prometheus allows here.
    double s = std::min(*secs, 3600.0);
    timeout = std::chrono::duration_cast<util::Duration>(std::chrono::duration<double>(s));
  }
  util::Duration budget = timeout - cfg_.TimeoutOffset;
  return std::max(budget, timeout / 2);
}

void Fleet::ServeHTTP(const http::Request& req, http::Response& rsp) {
  std::map<std::string, std::vector<std::string>> query;
  if (util::Error err = ParseQuery(req.target, &query)) {
    http::Error(rsp, err.Text(), 400);
    return;
  }
  auto one = [&](const std::string& name, std::string* value) -> util::Error {
    auto it = query.find(name);
    if (it == query.end()) return {};
    if (it->second.size() > 1)
      return util::Error::New("parameter " + name + " given more than once");
    *value = it->second.front();
    return {};
  };
  std::string targetText, moduleName = "default";
  bool hasTarget = query.count("target") > 0;
  if (util::Error err = one("target", &targetText)) {
    http::Error(rsp, err.Text(), 400);
    return;
  }
  if (util::Error err = one("module", &moduleName)) {
    http::Error(rsp, err.Text(), 400);
    return;
  }
  if (!hasTarget || targetText.empty()) {
    http::Error(rsp, "'target' parameter must be specified", 400);
    return;
  }
  auto mod = cfg_.Modules.find(moduleName);
  if (mod == cfg_.Modules.end()) {
    http::Error(rsp, "unknown module " + Shown(moduleName), 400);
    return;
  }
  Address target;
  if (util::Error err = ParseTarget(targetText, &target)) {
    http::Error(rsp, err.Text(), 400);
    return;
  }
  const Module& module = mod->second;
  if (!cfg_.Allow.at(module.Name).Allows(target)) {
    http::Error(rsp,
                "target " + Shown(targetText) + " is not allowed for module " + Shown(moduleName),
                403);
    return;
  }
  if (limiter_.Saturated()) {
    http::Error(rsp, "too many ipmitool runs waiting; try again later", 503);
    return;
  }
  std::shared_ptr<TargetPage> state;
  util::Error err = table_.Get(
      {module.Name, target.Key()},
      [&](std::shared_ptr<TargetPage>* made) {
        return NewTargetPage(target, module, static_cast<size_t>(cfg_.MaxSensors), limiter_, clock_,
                             make_, made);
      },
      &state);
  if (err.Is(util::Code::kResourceExhausted)) {
    http::Error(rsp, err.Text() + "; try again later", 503);
    return;
  }
  if (err) {
    http::Error(rsp, err.Text(), 500);
    return;
  }
  util::Context ctx =
      req.ctx.WithTimeout(Budget(req.Header("X-Prometheus-Scrape-Timeout-Seconds")));
  prom::Answer a = state->Serve(ctx, req.Header("Accept"), req.Header("Accept-Encoding"));
  ctx.Cancel();
  rsp.status = a.status;
  for (auto& [k, v] : a.headers) rsp.Set(k, std::move(v));
  rsp.body = std::move(a.body);
}

util::Error Install(const std::string& configPath, http::Mux& mux) {
  FleetConfig cfg;
  if (util::Error err = LoadFleetConfig(configPath, &cfg)) return err;
  if (!cfg.present) return {};
  for (const auto& [name, m] : cfg.Modules) {
    for (const std::string& w : m.Warnings) logger::Warn("modules." + name + ": " + w);
    // The backend is the factory's to make: a module whose backend it
    // cannot make stops the start rather than every scrape.
    if (util::Error err = target::CheckBackend(m.BMC))
      return err.Wrap("invalid fleet settings: modules." + name + ".backend: ");
  }
  ipmi::CompilePatterns();
  metrics::CompileSensorPatterns();
  size_t modules = cfg.Modules.size();
  int children = cfg.MaxChildren, queue = cfg.QueueSize, targets = cfg.MaxTargets;
  auto f = std::make_shared<Fleet>(std::move(cfg));
  if (util::Error err = mux.Handle(
          kPath, [f](const http::Request& req, http::Response& rsp) { f->ServeHTTP(req, rsp); },
          /*blocking=*/true))
    return err;
  logger::Info("Fleet route " + std::string(kPath) + ": " + std::to_string(modules) +
               " modules, at most " + std::to_string(children) + " ipmitool runs at once (" +
               std::to_string(queue) + " waiting), " + std::to_string(targets) + " targets held");
  return {};
}

}  // namespace fleet
