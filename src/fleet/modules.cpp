#include "fleet/modules.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "config/yamlutil.h"
#include "ipmi/client.h"
#include "metrics/table.h"
#include "util/io.h"
#include "util/strconv.h"
#include "util/strings.h"

namespace fleet {
namespace {

using namespace std::chrono_literals;

constexpr const char* kExtraMetricsNames[] = {"sensors", "status"};

// Collects every problem with its place, so that one start-up shows them all.
class Reader {
 public:
  void Problem(const std::string& where, const YAML::Node& n, const std::string& what) {
    std::string line;
    if (n.IsDefined() && !n.Mark().is_null() && n.Mark().line >= 0)
      line = " (line " + std::to_string(n.Mark().line + 1) + ")";
    problems_.push_back(where + ": " + what + line);
  }

  // The typed readers of the server settings, with the place of a failure.
  template <typename F>
  void Typed(const std::string& where, const YAML::Node& n, F f) {
    config::yamlutil::Decoder d;
    f(d);
    if (util::Error err = d.Err()) Problem(where, n, err.Text());
  }

  void StringList(const std::string& where, const YAML::Node& n, std::vector<std::string>* out) {
    if (!n.IsSequence()) {
      Problem(where, n, "must be a list of strings");
      return;
    }
    out->clear();
    for (const YAML::Node& e : n) {
      if (!e.IsScalar()) {
        Problem(where, e, "must be a list of strings");
        return;
      }
      out->push_back(e.Scalar());
    }
  }

  void NonNegative(const std::string& where, const YAML::Node& n, util::Duration d) {
    if (d < util::Duration::zero()) Problem(where, n, "must not be negative");
  }

  util::Error Err() const {
    if (problems_.empty()) return {};
    std::string s = "invalid fleet settings: ";
    for (size_t i = 0; i < problems_.size(); ++i) s += (i ? "; " : "") + problems_[i];
    return util::Error::New(s);
  }

 private:
  std::vector<std::string> problems_;
};

template <size_t N>
bool OneOf(const std::string& s, const char* const (&names)[N]) {
  return std::find_if(std::begin(names), std::end(names), [&](const char* n) { return s == n; }) !=
         std::end(names);
}

std::string ListOf(const char* const* begin, const char* const* end) {
  std::string s;
  for (auto p = begin; p != end; ++p) s += (s.empty() ? "" : ", ") + std::string(*p);
  return s;
}

void ReadModule(Reader& r, const std::string& name, const YAML::Node& n, Module* m) {
  const std::string at = "modules." + name;
  m->Name = name;
  if (!n.IsMap()) {
    if (!n.IsNull()) r.Problem(at, n, "must be a mapping");
    return;
  }
  bool hasPassword = false;
  std::set<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const std::string key = it->first.Scalar();
    // A copy: the iterator hands out a temporary, so a reference would dangle.
    const YAML::Node v = it->second;
    const std::string where = at + "." + key;
    if (!seen.insert(key).second) {
      r.Problem(at, it->first, "key " + util::Quote(key) + " given twice");
    } else if (key == "user") {
      r.Typed(where, v, [&](auto& d) { d.String(v, &m->User); });
    } else if (key == "password") {
      hasPassword = true;
      r.Typed(where, v, [&](auto& d) { d.String(v, &m->Password); });
    } else if (key == "password_file") {
      r.Typed(where, v, [&](auto& d) { d.String(v, &m->PasswordFile); });
    } else if (key == "timeout") {
      r.Typed(where, v, [&](auto& d) { d.Duration(v, &m->Timeout); });
      r.NonNegative(where, v, m->Timeout);
    } else if (key == "retries") {
      r.Typed(where, v, [&](auto& d) { d.Int(v, &m->Retries); });
      if (m->Retries < 0 || m->Retries > 10) r.Problem(where, v, "must be 0 to 10");
    } else if (key == "cache_ttl") {
      r.Typed(where, v, [&](auto& d) { d.Duration(v, &m->CacheTTL); });
      r.NonNegative(where, v, m->CacheTTL);
    } else if (key == "collectors") {
      r.StringList(where, v, &m->Collectors);
      for (const std::string& c : m->Collectors)
        if (!metrics::FindRow(c))
          r.Problem(
              where, v,
              "unknown collector " + util::Quote(c) + " (known: " + metrics::RowNames() + ")");
    } else if (key == "extra_metrics") {
      r.StringList(where, v, &m->ExtraMetrics);
      for (const std::string& e : m->ExtraMetrics)
        if (!OneOf(e, kExtraMetricsNames))
          r.Problem(where, v,
                    "unknown name " + util::Quote(e) + " (known: " +
                        ListOf(std::begin(kExtraMetricsNames), std::end(kExtraMetricsNames)) + ")");
    } else if (key == "targets") {
      std::vector<std::string> entries;
      r.StringList(where, v, &entries);
      for (const std::string& e : entries)
        if (util::Error err = m->Targets.Add(e)) r.Problem(at, v, err.Text());
    } else {
      r.Problem(at, it->first, "unknown key " + util::Quote(key));
    }
  }
  if (hasPassword && !m->PasswordFile.empty())
    r.Problem(at, n, "give either password or password_file, not both");
  if (!m->PasswordFile.empty()) {
    std::string warning;
    if (util::Error err = ipmi::CheckPasswordFile(m->PasswordFile, &warning))
      r.Problem(at + ".password_file", n, "cannot be read: " + err.Text());
    else if (!warning.empty())
      m->Warnings.push_back(warning);
  }
}

void ReadFleet(Reader& r, const YAML::Node& n, FleetConfig* f) {
  if (!n.IsMap()) {
    if (!n.IsNull()) r.Problem("fleet", n, "must be a mapping");
    return;
  }
  std::set<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const std::string key = it->first.Scalar();
    // A copy: the iterator hands out a temporary, so a reference would dangle.
    const YAML::Node v = it->second;
    const std::string where = "fleet." + key;
    if (!seen.insert(key).second) {
      r.Problem("fleet", it->first, "key " + util::Quote(key) + " given twice");
      continue;
    }
    auto count = [&](int* out, int64_t max) {
      int64_t x = 0;
      r.Typed(where, v, [&](auto& d) { d.Int(v, &x); });
      if (x < 0 || x > max)
        r.Problem(where, v, "must be 0 (the default) to " + std::to_string(max));
      else
        *out = static_cast<int>(x);
    };
    auto duration = [&](util::Duration* out) {
      r.Typed(where, v, [&](auto& d) { d.Duration(v, out); });
      r.NonNegative(where, v, *out);
    };
    if (key == "max_children") {
      count(&f->MaxChildren, 4096);
    } else if (key == "queue_size") {
      count(&f->QueueSize, 65536);
    } else if (key == "max_targets") {
      count(&f->MaxTargets, 1000000);
    } else if (key == "target_idle") {
      duration(&f->TargetIdle);
    } else if (key == "timeout_offset") {
      duration(&f->TimeoutOffset);
    } else if (key == "scrape_timeout") {
      duration(&f->ScrapeTimeout);
    } else {
      r.Problem("fleet", it->first, "unknown key " + util::Quote(key));
    }
  }
}

void ApplyDefaults(FleetConfig* f) {
  if (f->MaxChildren == 0) {
    unsigned cores = std::thread::hardware_concurrency();
    f->MaxChildren = 4 * static_cast<int>(cores ? cores : 1);
  }
  if (f->QueueSize == 0) f->QueueSize = 4 * f->MaxChildren;
  if (f->MaxTargets == 0) f->MaxTargets = 1000;
  if (f->TargetIdle == util::Duration::zero()) f->TargetIdle = 10min;
  if (f->TimeoutOffset == util::Duration::zero()) f->TimeoutOffset = 500ms;
  if (f->ScrapeTimeout == util::Duration::zero()) f->ScrapeTimeout = 10s;
  for (auto& [name, m] : f->Modules) {
    if (m.Timeout == util::Duration::zero()) m.Timeout = 10s;
    if (m.CacheTTL == util::Duration::zero()) m.CacheTTL = 30s;
    if (m.Collectors.empty())
      for (const metrics::Row& row : metrics::Rows()) m.Collectors.push_back(row.name);
  }
}

}  // namespace

bool Module::Runs(const std::string& collector) const {
  return std::find(Collectors.begin(), Collectors.end(), collector) != Collectors.end();
}

util::Error ParseFleetConfig(const std::string& text, FleetConfig* out) {
  *out = FleetConfig();
  YAML::Node root;
  bool present = false;
  if (config::yamlutil::ParseFirst(text, &root, &present) || !present || !root.IsMap()) return {};
  // yaml-cpp throws InvalidNode when a missing key is read: look first.
  YAML::Node modules, fleet;
  bool hasModules = false, hasFleet = false;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    if (it->first.Scalar() == "modules" && !hasModules) {
      modules = it->second;
      hasModules = true;
    }
    if (it->first.Scalar() == "fleet" && !hasFleet) {
      fleet = it->second;
      hasFleet = true;
    }
  }
  Reader r;
  if (!hasModules) {
    if (hasFleet) r.Problem("fleet", fleet, "given without a modules map");
    return r.Err();
  }
  out->present = true;
  if (!modules.IsMap()) {
    r.Problem("modules", modules, "must be a mapping of module names to settings");
  } else {
    for (auto it = modules.begin(); it != modules.end(); ++it) {
      std::string name = it->first.Scalar();
      if (name.empty() || name.size() > 64) {
        r.Problem("modules", it->first, "a module name must be 1 to 64 bytes");
        continue;
      }
      if (out->Modules.count(name)) {
        r.Problem("modules", it->first, "module " + util::Quote(name) + " given twice");
        continue;
      }
      ReadModule(r, name, it->second, &out->Modules[name]);
    }
  }
  if (hasFleet) ReadFleet(r, fleet, out);
  ApplyDefaults(out);
  if (util::Error err = r.Err()) {
    *out = FleetConfig();
    return err;
  }
  return {};
}

util::Error LoadFleetConfig(const std::string& path, FleetConfig* out) {
  std::string text;
  if (util::ReadFile(path, &text)) {
    *out = FleetConfig();
    return {};
  }
  return ParseFleetConfig(text, out);
}

}  // namespace fleet
