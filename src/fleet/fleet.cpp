/*
 * Serves the multi-target route and keeps its settings current across reloads. A request's query
 * is read by ParseQuery. Its module is looked up and its target parsed and checked against that
 * module's allow-list, all under a shared lock on the settings in force. The target's state is
 * then fetched or made in the TargetTable and served within a budget taken from the scrape
 * time-out header. Apply swaps in new settings under the exclusive lock and forgets the states
 * that no longer fit them. Install adds the route either bound to one Fleet or to a Route whose
 * Fleet a reload replaces.
 */
#include "fleet/fleet.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "config/yamlutil.h"
#include "ipmi/parse.h"
#include "logger/logger.h"
#include "metrics/sensor.h"
#include "util/io.h"
#include "util/strconv.h"
#include "util/strings.h"
#include "util/uri.h"

namespace fleet {
namespace {

// A value echoed in an answer: quoted and escaped, and only when short.
std::string Shown(std::string_view s) {
  // Long values are reported by size only: a 5000-byte module name becomes "(5000 bytes)", which
  // keeps error bodies short.
  if (s.size() > 64) return "(" + std::to_string(s.size()) + " bytes)";
  return util::Quote(s);
}

}  // namespace

util::Error ParseQuery(std::string_view requestTarget,
                       std::map<std::string, std::vector<std::string>>* out) {
  // The map is cleared first, so a caller that reuses it never sees keys from an earlier call,
  // including when this query is absent.
  out->clear();
  size_t q = requestTarget.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = requestTarget.substr(q + 1);
  size_t hash = query.find('#');
  // The fragment is dropped before splitting, so "target=c#frag" yields "c".
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // With no '&' left, the rest is the last pair and the loop ends on the empty view.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // This check comes before the skip of empty pairs, and a semicolon fails the whole query
    // rather than only its pair.
    if (pair.find(';') != std::string_view::npos)
      return util::Error::New("invalid semicolon separator in query");
    // Empty pairs from "&&" or a trailing '&' are skipped. A pair without '=' is kept with an
    // empty value: "flag" gives {""}.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    // Key and value are unescaped separately, so an escaped '=' or '&' stays part of its key or
    // value. Repeated keys collect their values in order.
    if (!util::QueryUnescape(pair.substr(0, eq), &key) ||
        (eq != std::string_view::npos && !util::QueryUnescape(pair.substr(eq + 1), &value)))
      return util::Error::New("invalid escape in query");
    (*out)[key].push_back(std::move(value));
  }
  return {};
}

// The initialisers read cfg_, not the moved-from cfg; this works because cfg_ is declared before
// them. cfg_ sets the limiter and table sizes for the Fleet's life, while current_ is the copy
// that Apply replaces.
Fleet::Fleet(FleetConfig cfg, util::Clock& clock, target::BackendMaker make)
    : cfg_(std::move(cfg)),
      current_(std::make_shared<const FleetConfig>(cfg_)),
      clock_(clock),
      make_(std::move(make)),
      limiter_(cfg_.MaxChildren, cfg_.QueueSize),
      table_(static_cast<size_t>(cfg_.MaxTargets), cfg_.TargetIdle, clock) {}

util::Duration Fleet::Budget(std::string_view timeoutHeader) const {
  util::Duration timeout = cfg_.ScrapeTimeout;
  // A header that does not parse, or is not finite and positive, leaves the configured default in
  // force.
  if (auto secs = util::ParseFloat(util::TrimSpace(timeoutHeader));
      secs && std::isfinite(*secs) && *secs > 0) {
    // An hour is more than any scrape interval Prometheus allows here.
    double s = std::min(*secs, 3600.0);
    timeout = std::chrono::duration_cast<util::Duration>(std::chrono::duration<double>(s));
  }
  util::Duration budget = timeout - cfg_.TimeoutOffset;
  // The floor at half keeps the offset from eating a short time-out. With a 500 ms offset, "10"
  // gives 9.5 s, while "0.6" would leave 100 ms, so the half, 300 ms, is returned instead.
  return std::max(budget, timeout / 2);
}

void Fleet::ServeHTTP(const http::Request& req, http::Response& rsp) {
  std::map<std::string, std::vector<std::string>> query;
  if (util::Error err = ParseQuery(req.target, &query)) {
    http::Error(rsp, err.Text(), 400);
    return;
  }
  // Reads a parameter allowed at most once; an absent one leaves the caller's default, such as
  // "default" for module.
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
  // A target that is present but empty counts as missing, so "target=" gets the same 400.
  if (!hasTarget || targetText.empty()) {
    http::Error(rsp, "'target' parameter must be specified", 400);
    return;
  }
  // The shared lock spans everything up to table_.Get, so Apply cannot replace current_ between
  // reading a module and storing a state made from it.
  std::shared_lock<std::shared_mutex> lock(mu_);
  const std::shared_ptr<const FleetConfig> cfg = current_;
  auto mod = cfg->Modules.find(moduleName);
  if (mod == cfg->Modules.end()) {
    http::Error(rsp, "unknown module " + Shown(moduleName), 400);
    return;
  }
  Address target;
  if (util::Error err = ParseTarget(targetText, &target)) {
    http::Error(rsp, err.Text(), 400);
    return;
  }
  const Module& module = mod->second;
  // Checked before the table is touched, so a refused target neither makes a state nor contacts
  // anything.
  if (!cfg->Allow.at(module.Name).Allows(target)) {
    http::Error(rsp,
                "target " + Shown(targetText) + " is not allowed for module " + Shown(moduleName),
                403);
    return;
  }
  // Checked before the table, so a full wait queue is refused at once instead of making a state
  // that could not run.
  if (limiter_.Saturated()) {
    http::Error(rsp, "too many ipmitool runs waiting; try again later", 503);
    return;
  }
  std::shared_ptr<TargetPage> state;
  // The key pairs the module name with the canonical Key. One host under two modules is therefore
  // two states, and two spellings of one address are one.
  util::Error err = table_.Get(
      {module.Name, target.Key()},
      [&](std::shared_ptr<TargetPage>* made) {
        // Fleet-wide sizes come from cfg_, the start-up settings, while the module comes from the
        // settings in force.
        return NewTargetPage(target, module, static_cast<size_t>(cfg_.MaxSensors), limiter_, clock_,
                             make_, made);
      },
      &state);
  // Unlocked before serving, so a long scrape never holds up Apply. The shared_ptr keeps the state
  // alive even if Apply forgets it meanwhile.
  lock.unlock();
  // kResourceExhausted means every held target is in use at the limit, so the client is told to
  // retry. Any other failure to make the state is a 500.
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
  // Cancelled right after Serve, so any run still tied to this context is told to stop once the
  // page is built.
  ctx.Cancel();
  rsp.status = a.status;
  for (auto& [k, v] : a.headers) rsp.Set(k, std::move(v));
  rsp.body = std::move(a.body);
}

namespace {

// Only BMC, Collectors and Extras are compared. A change to a module's targets alone therefore
// keeps the states of targets it still allows.
bool SameModule(const Module& a, const Module& b) {
  return a.BMC == b.BMC && a.Collectors == b.Collectors && a.Extras == b.Extras;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// What start-up checks beyond the reader, and the warnings it logs.
util::Error CheckModules(const FleetConfig& cfg) {
  for (const auto& [name, m] : cfg.Modules) {
    // The backend is the factory's to make: a module whose backend it
    // cannot make stops the start rather than every scrape.
    if (util::Error err = target::CheckBackend(m.BMC))
      return err.Wrap("invalid fleet settings: modules." + name + ".backend: ");
  }
  return {};
}

void LogWarnings(const FleetConfig& cfg) {
  for (const auto& [name, m] : cfg.Modules)
    for (const std::string& w : m.Warnings) logger::Warn("modules." + name + ": " + w);
}

void LogRoute(const FleetConfig& cfg) {
  logger::Info("Fleet route " + std::string(kPath) + ": " + std::to_string(cfg.Modules.size()) +
               " modules, at most " + std::to_string(cfg.MaxChildren) + " ipmitool runs at once (" +
               std::to_string(cfg.QueueSize) + " waiting), " + std::to_string(cfg.MaxTargets) +
               " targets held");
}

// The `fleet` keys whose values differ.
std::vector<std::string> LimitChanges(const FleetConfig& a, const FleetConfig& b) {
  // Compares only the fleet-wide keys, which a running Fleet does not change; Commit logs the
  // names as a warning.
  std::vector<std::string> out;
  if (a.MaxChildren != b.MaxChildren) out.push_back("max_children");
  if (a.QueueSize != b.QueueSize) out.push_back("queue_size");
  if (a.MaxTargets != b.MaxTargets) out.push_back("max_targets");
  if (a.MaxSensors != b.MaxSensors) out.push_back("max_sensors");
  if (a.TargetIdle != b.TargetIdle) out.push_back("target_idle");
  if (a.TimeoutOffset != b.TimeoutOffset) out.push_back("timeout_offset");
  if (a.ScrapeTimeout != b.ScrapeTimeout) out.push_back("scrape_timeout");
  return out;
}

// The route's Fleet: none while the file has no modules.
class Route {
 public:
  std::shared_ptr<Fleet> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fleet_;
  }
  // Swap returns the Fleet it replaced. The mutex guards only the pointer: requests that already
  // copied a Fleet keep using it.
  std::shared_ptr<Fleet> Swap(std::shared_ptr<Fleet> f) {
    std::lock_guard<std::mutex> lock(mu_);
    fleet_.swap(f);
    return f;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Fleet> fleet_;
};

// Puts a checked reading in force. No modules drops the Fleet. The first modules make a Fleet,
// after compiling the parse patterns as start-up does. Later readings go through Apply on the
// existing Fleet, which keeps its fleet section.
void Commit(Route& route, FleetConfig next) {
  LogWarnings(next);
  std::shared_ptr<Fleet> cur = route.Get();
  if (!next.present) {
    if (cur) {
      // Requests holding the old Fleet finish on it; it is destroyed when the last of them lets
      // go.
      route.Swap(nullptr);
      logger::Info("Fleet route " + std::string(kPath) + ": no modules any more");
    }
    return;
  }
  if (!cur) {
    ipmi::CompilePatterns();
    metrics::CompileSensorPatterns();
    LogRoute(next);
    route.Swap(std::make_shared<Fleet>(std::move(next)));
    return;
  }
  if (std::vector<std::string> keys = LimitChanges(cur->config(), next); !keys.empty())
    logger::Warn("fleet." + Joined(keys) + " changed: takes effect at the next start");
  const size_t modules = next.Modules.size();
  const size_t forgotten = cur->Apply(std::move(next));
  logger::Info("Fleet route " + std::string(kPath) + ": " + std::to_string(modules) + " modules; " +
               std::to_string(forgotten) + " target states forgotten");
}

}  // namespace

// A module present in both readings that differs only in its targets appears in no list.
ModuleChanges CompareModules(const FleetConfig& prev, const FleetConfig& next) {
  ModuleChanges c;
  for (const auto& [name, m] : next.Modules) {
    auto old = prev.Modules.find(name);
    if (old == prev.Modules.end())
      c.added.push_back(name);
    else if (!SameModule(old->second, m))
      c.changed.push_back(name);
  }
  for (const auto& [name, m] : prev.Modules)
    if (!next.Modules.count(name)) c.removed.push_back(name);
  return c;
}

size_t Fleet::Apply(FleetConfig next) {
  // Made before the lock is taken. Scrapes that copied the old pointer keep the old settings alive
  // until they finish.
  auto n = std::make_shared<const FleetConfig>(std::move(next));
  std::vector<std::shared_ptr<TargetPage>> gone;
  ModuleChanges c;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    const FleetConfig& prev = *current_;
    c = CompareModules(prev, *n);
    // A state is forgotten when its module went, when its module's settings other than targets
    // changed, when its key no longer parses, or when the new allow-list refuses it. key.second is
    // Address::Key text, so parsing it back gives the address to check.
    table_.Forget(
        [&](const TargetTable::Key& key) {
          auto m = n->Modules.find(key.first);
          if (m == n->Modules.end()) return true;
          auto old = prev.Modules.find(key.first);
          if (old == prev.Modules.end() || !SameModule(old->second, m->second)) return true;
          Address a;
          if (ParseTarget(key.second, &a)) return true;
          return !n->Allow.at(key.first).Allows(a);
        },
        &gone);
    // Replaced under the same lock as Forget, so no scrape can pair the new settings with a state
    // that should have been forgotten.
    current_ = n;
  }
  if (!c.changed.empty() || !c.added.empty() || !c.removed.empty())
    logger::Info("Fleet modules changed: " + Joined(c.changed) + "; added: " + Joined(c.added) +
                 "; removed: " + Joined(c.removed));
  // Destroyed here, outside the lock: a state waits for the runs it started.
  const size_t forgotten = gone.size();
  gone.clear();
  return forgotten;
}

// Without reload, the route is bound to one Fleet for the life of the process and added only when
// the file has modules. With reload, it is always added and looks up the current Fleet on each
// request.
util::Error Install(const std::string& configPath, http::Mux& mux, ReloadStep* reload) {
  FleetConfig cfg;
  if (util::Error err = LoadFleetConfig(configPath, &cfg)) return err;
  if (util::Error err = CheckModules(cfg)) return err;
  if (!reload) {
    if (!cfg.present) return {};
    LogWarnings(cfg);
    ipmi::CompilePatterns();
    metrics::CompileSensorPatterns();
    LogRoute(cfg);
    auto f = std::make_shared<Fleet>(std::move(cfg));
    return mux.Handle(
        kPath, [f](const http::Request& req, http::Response& rsp) { f->ServeHTTP(req, rsp); },
        /*blocking=*/true);
  }
  auto route = std::make_shared<Route>();
  Commit(*route, std::move(cfg));
  if (util::Error err = mux.Handle(
          kPath,
          [route](const http::Request& req, http::Response& rsp) {
            std::shared_ptr<Fleet> f = route->Get();
            // Answers as an unknown path does while the file has no modules.
            if (!f) return http::Error(rsp, "404 page not found", 404);
            f->ServeHTTP(req, rsp);
          },
          /*blocking=*/true))
    return err;
  *reload = [route, configPath](std::function<void()>* commit) -> util::Error {
    // Unlike start-up, which takes a file it cannot read as one without
    // modules, a reload that cannot read the file keeps what is in force.
    std::string text;
    // Each reload reads the file when it runs. Any error returns before *commit is set, so the
    // settings in force stay unchanged.
    if (util::Error err = util::ReadFile(configPath, &text)) return err;
    YAML::Node root;
    bool present = false;
    // A YAML syntax error is reported with the file path in front.
    if (util::Error err = config::yamlutil::ParseFirst(text, &root, &present))
      return err.Wrap(configPath + ": ");
    // Shared so that the commit closure can be copied as std::function requires; the settings are
    // moved into Commit only when the closure runs.
    auto next = std::make_shared<FleetConfig>();
    if (util::Error err = ParseFleetConfig(text, next.get())) return err;
    if (util::Error err = CheckModules(*next)) return err;
    *commit = [route, next] { Commit(*route, std::move(*next)); };
    return {};
  };
  return {};
}

}  // namespace fleet
