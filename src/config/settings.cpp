/*
 * Reads the settings file's sections through small tables of keys: each key decodes its YAML value
 * into a field of a record and may check the result, adding a located message to a Problems list.
 * The connection keys serve both the bmc section and each module under modules, with Section
 * deciding which rules apply; FinishConnection then settles conflicts and fills defaults.
 * ParseFleetSettings reads modules and fleet, LoadExtraMetrics reads two top-level keys, and
 * LoadServerConfig and Unpack read the server and scrape settings, logging or returning errors as
 * each caller expects.
 */
#include "config/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include "ipmi/client.h"
#include "util/io.h"
#include "util/strconv.h"
#include "util/strings.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// --- the tables ---

// One key of a section: how its value is decoded into the section's record
// (a value of the wrong type goes to the decoder), and what else it must be
// (a problem under its place otherwise).
template <typename Record>
struct Key {
  const char* name;
  void (*decode)(yamlutil::Decoder& d, const YAML::Node& v, Record* out);
  // Runs only after a successful decode of a non-null value; it is null in the tables whose keys
  // have no rules, and only the connection table's checks are ever called.
  void (*check)(Section s, const YAML::Node& v, const std::string& where, Problems& p,
                const Record& r);
};

void NoCheck(Section, const YAML::Node&, const std::string&, Problems&, const BMCConfig&) {}

// Refuses a negative time only for Section::kModule; ReadFleet passes kModule, so fleet durations
// are refused too.
void NotNegative(Section s, const YAML::Node& v, const std::string& where, Problems& p,
                 util::Duration d) {
  // The `bmc` section takes a negative time as written, as designed.
  if (s == Section::kModule && d < util::Duration::zero()) p.Add(where, v, "must not be negative");
}

constexpr const char* kBackends[] = {"ipmitool", "native"};
constexpr const char* kPrivileges[] = {"user", "operator", "administrator"};
constexpr size_t kMaxBMCKey = 20;  // K_G: 20 bytes, IPMI v2.0 section 13.31
// Upper bound on retries in a module; the bmc section has no bound.
constexpr int64_t kMaxModuleRetries = 10;

template <size_t N>
bool OneOf(std::string_view s, const char* const (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return s == n; });
}

// Joins the names with ", " for error messages, e.g. {"a", "b"} gives "a, b".
template <size_t N>
std::string Known(const char* const (&names)[N]) {
  std::string out;
  for (const char* n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

// The connection keys, in the order the documentation lists them. "host"
// is the `bmc` section's alone: a module's targets come with each scrape.
const Key<BMCConfig> kConnectionKeys[] = {
    {"host", [](auto& d, auto& v, BMCConfig* b) { d.String(v, &b->Host); }, NoCheck},
    {"user", [](auto& d, auto& v, BMCConfig* b) { d.String(v, &b->User); }, NoCheck},
    {"password", [](auto& d, auto& v, BMCConfig* b) { d.String(v, &b->Password); }, NoCheck},
    {"password_file", [](auto& d, auto& v, BMCConfig* b) { d.String(v, &b->PasswordFile); },
     NoCheck},
    {"timeout", [](auto& d, auto& v, BMCConfig* b) { d.Duration(v, &b->Timeout); },
     [](Section s, auto& v, auto& where, Problems& p, const BMCConfig& b) {
       NotNegative(s, v, where, p, b.Timeout);
     }},
    {"retries", [](auto& d, auto& v, BMCConfig* b) { d.Int(v, &b->Retries); },
     [](Section s, auto& v, auto& where, Problems& p, const BMCConfig& b) {
       // Example: a module with retries: 11 gets "must be 0 to 10"; the bmc section accepts any
       // value.
       if (s == Section::kModule && (b.Retries < 0 || b.Retries > kMaxModuleRetries))
         p.Add(where, v, "must be 0 to " + std::to_string(kMaxModuleRetries));
     }},
    {"cache_ttl", [](auto& d, auto& v, BMCConfig* b) { d.Duration(v, &b->CacheTTL); },
     [](Section s, auto& v, auto& where, Problems& p, const BMCConfig& b) {
       NotNegative(s, v, where, p, b.CacheTTL);
     }},
    {"backend", [](auto& d, auto& v, BMCConfig* b) { d.String(v, &b->Backend); },
     [](Section, auto& v, auto& where, Problems& p, const BMCConfig& b) {
       // An empty backend is the default and passes; the comparison is exact, so case matters.
       if (!b.Backend.empty() && !OneOf(b.Backend, kBackends))
         p.Add(where, v,
               "unknown backend " + util::Quote(b.Backend) + " (known: " + Known(kBackends) + ")");
     }},
    {"cipher_suite", [](auto& d, auto& v, BMCConfig* b) { d.Int(v, &b->CipherSuite); },
     [](Section, auto& v, auto& where, Problems& p, const BMCConfig& b) {
       if (b.CipherSuite != 0 && b.CipherSuite != 3 && b.CipherSuite != 17)
         p.Add(where, v, "must be 0 (the strongest the BMC offers), 3 or 17");
     }},
    {"privilege", [](auto& d, auto& v, BMCConfig* b) { d.String(v, &b->Privilege); },
     [](Section, auto& v, auto& where, Problems& p, const BMCConfig& b) {
       // Exact match: "Admin" is refused though "administrator" is known.
       if (!b.Privilege.empty() && !OneOf(b.Privilege, kPrivileges))
         p.Add(where, v,
               "unknown privilege " + util::Quote(b.Privilege) + " (known: " + Known(kPrivileges) +
                   ")");
     }},
    {"bmc_key", [](auto& d, auto& v, BMCConfig* b) { d.String(v, &b->BMCKey); },
     [](Section, auto& v, auto& where, Problems& p, const BMCConfig& b) {
       // Counts bytes; that bmc_key needs the native backend is checked later, in
       // FinishConnection.
       if (b.BMCKey.size() > kMaxBMCKey)
         p.Add(where, v, "must be at most " + std::to_string(kMaxBMCKey) + " bytes");
     }},
};

// The `fleet` section.
struct FleetKey {
  const char* name;
  int64_t max;  // for counts; 0 for durations
  // Exactly one of count and duration is set per entry; ReadFleet picks the branch by whether
  // count is non-null.
  int FleetSettings::*count;
  util::Duration FleetSettings::*duration;
};

// A zero value in any of these means unset and is replaced in ApplyFleetDefaults; counts above max
// are refused.
const FleetKey kFleetKeys[] = {
    {"max_children", 4096, &FleetSettings::MaxChildren, nullptr},
    {"queue_size", 65536, &FleetSettings::QueueSize, nullptr},
    {"max_targets", 1000000, &FleetSettings::MaxTargets, nullptr},
    {"max_sensors", 10000, &FleetSettings::MaxSensors, nullptr},
    {"target_idle", 0, nullptr, &FleetSettings::TargetIdle},
    {"timeout_offset", 0, nullptr, &FleetSettings::TimeoutOffset},
    {"scrape_timeout", 0, nullptr, &FleetSettings::ScrapeTimeout},
};

// Must run after the keys are read, since it fills only fields still zero. Example: with 8
// reported cores and neither key set, MaxChildren becomes 32 and QueueSize 128; a reported core
// count of 0 is treated as 1.
void ApplyFleetDefaults(FleetSettings* f) {
  if (f->MaxChildren == 0) {
    unsigned cores = std::thread::hardware_concurrency();
    f->MaxChildren = 4 * static_cast<int>(cores ? cores : 1);
  }
  if (f->QueueSize == 0) f->QueueSize = 4 * f->MaxChildren;
  if (f->MaxTargets == 0) f->MaxTargets = 1000;
  if (f->MaxSensors == 0) f->MaxSensors = 1000;
  if (f->TargetIdle == util::Duration::zero()) f->TargetIdle = 10min;
  if (f->TimeoutOffset == util::Duration::zero()) f->TimeoutOffset = 500ms;
  if (f->ScrapeTimeout == util::Duration::zero()) f->ScrapeTimeout = 10s;
}

// --- reading helpers ---

// Runs `decode` with a decoder of its own and turns a type error into a
// problem under `where`.
template <typename F>
void Typed(Problems& p, const std::string& where, const YAML::Node& n, F decode) {
  yamlutil::Decoder d;
  decode(d);
  if (util::Error err = d.Err()) p.Add(where, n, err.Text());
}

// Returns false after adding a problem when the node is not a sequence or an element is not a
// scalar; in the latter case the elements before it stay in *out.
bool StringList(Problems& p, const std::string& where, const YAML::Node& n,
                std::vector<std::string>* out) {
  if (!n.IsSequence()) {
    p.Add(where, n, "must be a list of strings");
    return false;
  }
  out->clear();
  for (const YAML::Node& e : n) {
    if (!e.IsScalar()) {
      p.Add(where, e, "must be a list of strings");
      return false;
    }
    out->push_back(e.Scalar());
  }
  return true;
}

void ReadModule(Problems& p, const FleetChecks& checks, const std::string& name,
                const YAML::Node& n, Module* m) {
  const std::string at = "modules." + name;
  m->Name = name;
  // A null module body is accepted and gets the default connection settings; any other non-mapping
  // is a problem, but the defaults are still applied.
  if (!n.IsMap()) {
    if (!n.IsNull()) p.Add(at, n, "must be a mapping");
    FinishConnection(Section::kModule, n, at, p, &m->BMC);
    return;
  }
  std::set<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const std::string key = it->first.Scalar();
    // A copy: the iterator hands out a temporary, so a reference would dangle.
    const YAML::Node v = it->second;
    const std::string where = at + "." + key;
    // A repeated key is reported for each extra occurrence and its value skipped, so the first one
    // stands.
    if (!seen.insert(key).second) {
      p.Add(at, it->first, "key " + util::Quote(key) + " given twice");
      continue;
    }
    yamlutil::Decoder d;
    // host is refused here by DecodeConnectionKey and falls through to the unknown-key branch.
    if (DecodeConnectionKey(Section::kModule, key, v, where, d, p, &m->BMC)) {
      if (util::Error err = d.Err()) p.Add(where, v, err.Text());
    } else if (key == "collectors") {
      // Each listed name must be one of checks.collectors; every unknown one is reported with the
      // known list.
      if (StringList(p, where, v, &m->Collectors)) {
        for (const std::string& c : m->Collectors) {
          if (std::find(checks.collectors.begin(), checks.collectors.end(), c) ==
              checks.collectors.end()) {
            std::string known;
            for (const std::string& k : checks.collectors) known += (known.empty() ? "" : ", ") + k;
            p.Add(where, v, "unknown collector " + util::Quote(c) + " (known: " + known + ")");
          }
        }
      }
    } else if (key == "extra_metrics") {
      std::vector<std::string> names;
      if (StringList(p, where, v, &names)) {
        // Parsed into m->Extras starting from its current flags; "process" is accepted by the
        // parser but refused here for modules.
        if (util::Error err = ParseExtraMetrics(names, &m->Extras)) {
          p.Add(where, v, err.Text());
        } else if (m->Extras.Process) {
          p.Add(where, v,
                "\"process\" is for the exporter's own page: list it under the top-level "
                "extra_metrics");
        }
      }
    } else if (key == "targets") {
      if (StringList(p, where, v, &m->Targets)) {
        for (const std::string& e : m->Targets) {
          // Targets are checked only when the caller supplies a check function; failures are
          // reported under the module, not the key.
          if (!checks.target) continue;
          if (util::Error err = checks.target(e)) p.Add(at, v, err.Text());
        }
      }
    } else {
      p.Add(at, it->first, "unknown key " + util::Quote(key));
    }
  }
  // Runs on every path, so defaults and the password conflict are settled once all keys are read.
  FinishConnection(Section::kModule, n, at, p, &m->BMC);
  // A module with no collectors key, or with an empty list, gets every known collector.
  if (m->Collectors.empty()) m->Collectors = checks.collectors;
  // The password file is probed at read time: a read failure is a problem, and a warning is kept
  // on the module.
  if (!m->BMC.PasswordFile.empty()) {
    std::string warning;
    if (util::Error err = ipmi::CheckPasswordFile(m->BMC.PasswordFile, &warning))
      p.Add(at + ".password_file", n, "cannot be read: " + err.Text());
    else if (!warning.empty())
      m->Warnings.push_back(warning);
  }
}

// Counts are range-checked before being stored, so an out-of-range value leaves the field at zero;
// durations are decoded straight into their field and refused when negative.
void ReadFleet(Problems& p, const YAML::Node& n, FleetSettings* f) {
  if (!n.IsMap()) {
    if (!n.IsNull()) p.Add("fleet", n, "must be a mapping");
    return;
  }
  std::set<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const std::string key = it->first.Scalar();
    // A copy: the iterator hands out a temporary, so a reference would dangle.
    const YAML::Node v = it->second;
    const std::string where = "fleet." + key;
    if (!seen.insert(key).second) {
      p.Add("fleet", it->first, "key " + util::Quote(key) + " given twice");
      continue;
    }
    const FleetKey* k = nullptr;
    for (const FleetKey& fk : kFleetKeys)
      if (key == fk.name) k = &fk;
    if (!k) {
      p.Add("fleet", it->first, "unknown key " + util::Quote(key));
    } else if (k->count) {
      int64_t x = 0;
      Typed(p, where, v, [&](auto& d) { d.Int(v, &x); });
      // A type error leaves x at 0, which passes this range check; the problem added by Typed
      // still fails the parse.
      if (x < 0 || x > k->max)
        p.Add(where, v, "must be 0 (the default) to " + std::to_string(k->max));
      else
        f->*k->count = static_cast<int>(x);
    } else {
      Typed(p, where, v, [&](auto& d) { d.Duration(v, &(f->*k->duration)); });
      NotNegative(Section::kModule, v, where, p, f->*k->duration);
    }
  }
}

}  // namespace

void Problems::Add(const std::string& where, const YAML::Node& n, const std::string& what) {
  std::string line;
  if (n.IsDefined() && !n.Mark().is_null() && n.Mark().line >= 0)
    line = " (line " + std::to_string(n.Mark().line + 1) + ")";
  list_.push_back(where + ": " + what + line);
}

// Joins the messages in order with "; " after the prefix; no messages means no error.
util::Error Problems::Err(std::string_view prefix) const {
  if (list_.empty()) return {};
  std::string s(prefix);
  for (size_t i = 0; i < list_.size(); ++i) s += (i ? "; " : "") + list_[i];
  return util::Error::New(s);
}

// Returns true when the key belongs to the connection table (except host in a module), whether or
// not its value decoded; false sends the caller on to its other keys.
bool DecodeConnectionKey(Section s, const std::string& key, const YAML::Node& value,
                         const std::string& where, yamlutil::Decoder& d, Problems& p,
                         BMCConfig* out) {
  for (const Key<BMCConfig>& k : kConnectionKeys) {
    if (key != k.name) continue;
    if (s == Section::kModule && key == "host") return false;
    const size_t before = d.Errors();
    k.decode(d, value, out);
    // A value that did not decode is the decoder's error alone; a null one
    // leaves the default.
    if (d.Errors() == before && value.IsDefined() && !value.IsNull())
      k.check(s, value, where, p, *out);
    return true;
  }
  return false;
}

// Called after all of a section's keys are read, since it compares fields set by different keys
// and replaces zero values.
void FinishConnection(Section s, const YAML::Node& section, const std::string& where, Problems& p,
                      BMCConfig* out) {
  if (!out->Password.empty() && !out->PasswordFile.empty()) {
    if (s == Section::kBMC)
      p.Add(where, YAML::Node(), "password and password_file cannot both be given");
    else
      p.Add(where, section, "give either password or password_file, not both");
  }
  if (!out->BMCKey.empty() && out->Backend != "native")
    p.Add(where + ".bmc_key", section, "bmc_key needs backend: native");
  // Only exactly zero is replaced: a negative timeout in the bmc section is kept.
  if (out->Timeout == util::Duration::zero()) out->Timeout = kDefaultTimeout;
  // The cache lifetime is also the collectors' refresh period, which must be
  // positive: the designed section takes a negative one as unset (a
  // module's is refused above).
  if (out->CacheTTL <= util::Duration::zero()) out->CacheTTL = kDefaultCacheTTL;
}

// --- extra_metrics ---

util::Error ParseExtraMetrics(const std::vector<std::string>& names, ExtraMetrics* out) {
  // Works on a copy and writes back only when every name is known, so an unknown name leaves *out
  // as it was; names only ever turn flags on.
  ExtraMetrics em = *out;
  for (const std::string& n : names) {
    if (n == "sensors") {
      em.Sensors = true;
    } else if (n == "status") {
      em.Status = true;
    } else if (n == "process") {
      em.Process = true;
    } else if (n == "ipmi_exporter") {
      em.IPMIExporter = true;
    } else {
      return util::Error::New("unknown name " + util::Quote(n) +
                              " (known: " + Known(kExtraMetricsNames) + ")");
    }
  }
  *out = em;
  return {};
}

// A file that cannot be read, does not parse or is not a mapping gives no error and leaves *out
// alone. Only extra_metrics and sensors_stale_after are read; every problem is gathered into one
// error, and *out changes only when there are none.
util::Error LoadExtraMetrics(const std::string& path, ExtraMetrics* out) {
  std::string text;
  if (util::ReadFile(path, &text)) return {};
  YAML::Node root;
  bool present = false;
  if (yamlutil::ParseFirst(text, &root, &present) || !present || !root.IsMap()) return {};

  ExtraMetrics em = *out;
  std::vector<std::string> problems;
  std::map<std::string, int> seen;
  for (auto it = root.begin(); it != root.end(); ++it) {
    // The iterator hands out a temporary pair: keep copies, not references.
    YAML::Node key = it->first;
    YAML::Node value = it->second;
    if (!key.IsScalar()) continue;
    if (key.Scalar() != "extra_metrics" && key.Scalar() != "sensors_stale_after") continue;
    const int lineNo = key.Mark().line + 1;
    const std::string line = "line " + std::to_string(lineNo) + ": ";
    if (auto [prev, fresh] = seen.emplace(key.Scalar(), lineNo); !fresh) {
      problems.push_back(line + "mapping key " + util::Quote(key.Scalar()) +
                         " already defined at line " + std::to_string(prev->second));
      continue;
    }
    yamlutil::Decoder d;
    if (key.Scalar() == "extra_metrics") {
      std::vector<std::string> names;
      d.Strings(value, &names);
      // Decoder errors are not given the "line N: " prefix, unlike the name and range problems.
      if (util::Error err = d.Err()) {
        problems.push_back("extra_metrics: " + err.Text());
      } else if (util::Error err = ParseExtraMetrics(names, &em)) {
        problems.push_back(line + "extra_metrics: " + err.Text());
      }
    } else {
      util::Duration limit{0};
      d.Duration(value, &limit);
      if (util::Error err = d.Err()) {
        problems.push_back("sensors_stale_after: " + err.Text());
      } else if (limit < util::Duration::zero()) {
        problems.push_back(
            line + "sensors_stale_after: must not be negative: " + util::FormatDuration(limit));
      } else {
        em.SensorsStaleAfter = limit;
      }
    }
  }
  if (!problems.empty()) {
    std::string text = "invalid settings in " + path + ": ";
    for (size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
    return util::Error::New(text);
  }
  *out = em;
  return {};
}

// --- the server settings ---

ServerConfig DefaultServerConfig() {
  ServerConfig c;
  c.Logging.Level = "debug";
  c.Logging.LogPath = "/var/log/exporter.log";
  c.Logging.MaxSize = "10MB";
  c.Logging.MaxAge = std::chrono::hours(168);
  c.Address = "127.0.0.1";
  c.Port = 8080;
  c.MetricsPath = "/metrics";
  return c;
}

namespace {

const Key<logger::Config> kLogKeys[] = {
    {"level", [](auto& d, auto& v, logger::Config* c) { d.String(v, &c->Level); }, nullptr},
    {"log_path", [](auto& d, auto& v, logger::Config* c) { d.String(v, &c->LogPath); }, nullptr},
    {"max_size", [](auto& d, auto& v, logger::Config* c) { d.String(v, &c->MaxSize); }, nullptr},
    {"max_age", [](auto& d, auto& v, logger::Config* c) { d.Duration(v, &c->MaxAge); }, nullptr},
};

const Key<ServerConfig> kServerKeys[] = {
    {"log",
     [](auto& d, auto& v, ServerConfig* c) {
       // A nested map decoded with the same decoder, so its type errors fail the whole load;
       // unknown log keys are ignored.
       d.Map(v, "logger.Config", [&](const std::string& k, const YAML::Node& lv) {
         for (const auto& key : kLogKeys)
           if (k == key.name) key.decode(d, lv, &c->Logging);
       });
     },
     nullptr},
    {"address", [](auto& d, auto& v, ServerConfig* c) { d.String(v, &c->Address); }, nullptr},
    {"port", [](auto& d, auto& v, ServerConfig* c) { d.Int(v, &c->Port); }, nullptr},
    {"metricsPath", [](auto& d, auto& v, ServerConfig* c) { d.String(v, &c->MetricsPath); },
     nullptr},
};

}  // namespace

// Any failure is logged and the function returns without an error value; values decoded before a
// type error were already written to *cfg and stay.
void LoadServerConfig(const std::string& path, ServerConfig* cfg) {
  std::string text;
  if (util::Error err = util::ReadFile(path, &text)) {
    logger::Error("Failed to read config file: " + err.Text());
    logger::Info("Use default config");
    return;
  }
  YAML::Node root;
  bool present = false;
  util::Error err = yamlutil::ParseFirst(text, &root, &present);
  if (!err) {
    yamlutil::Decoder d;
    d.Map(root, "exporter.Config", [&](const std::string& key, const YAML::Node& v) {
      for (const auto& k : kServerKeys)
        if (key == k.name) k.decode(d, v, cfg);
    });
    err = d.Err();
  }
  if (err) {
    logger::Error("Failed to parse config file: " + err.Text());
    logger::Info("Use default config");
    return;
  }
  logger::Info("Loaded config file from: " + path);
  logger::Info("CommonConfig file loaded");
}

// --- the scrape settings ---

namespace {

const Key<Settings> kScrapeKeys[] = {
    {"scrape_uri", [](auto& d, auto& v, Settings* s) { d.String(v, &s->ScrapeUri); }, nullptr},
    {"insecure", [](auto& d, auto& v, Settings* s) { d.Bool(v, &s->Insecure); }, nullptr},
};

}  // namespace

// Unlike LoadServerConfig, this returns its errors; only a path that stat fails on is logged and
// answered with success.
util::Error Unpack(const std::string& path, Settings* s) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    logger::Error(path + " file not found");
    logger::Debug("Use default config");
    return {};
  }
  std::string text;
  util::ReadStage stage;
  if (util::Error err = util::ReadFile(path, &text, &stage)) {
    // A file that opens but cannot be read, such as a directory, gets the YAML input-error prefix
    // and is not logged.
    if (stage == util::ReadStage::kRead) return err.Wrap("yaml: input error: ");
    logger::Error("Failed to open config file: " + err.Text());
    return err;
  }

  YAML::Node root;
  bool present = false;
  if (util::Error err = yamlutil::ParseFirst(text, &root, &present)) return err;
  // Text with no document, e.g. only comments, gives "EOF"; a lone "---" counts as a document.
  if (!present) return util::Error::New("EOF");
  yamlutil::Decoder d;
  // Keys are decoded straight into *s, so those before a type error keep their new values.
  d.Map(root, "config.Settings", [&](const std::string& key, const YAML::Node& v) {
    for (const auto& k : kScrapeKeys)
      if (key == k.name) k.decode(d, v, s);
  });
  return d.Err();
}

// --- fleet mode ---

util::Error ParseFleetSettings(const std::string& text, const FleetChecks& checks,
                               FleetSettings* out, Problems* found) {
  *out = FleetSettings();
  // *out was reset just above, so every early return leaves empty settings with present false.
  YAML::Node root;
  bool present = false;
  // Text that does not parse, has no document or is not a mapping means no fleet settings and no
  // error.
  if (yamlutil::ParseFirst(text, &root, &present) || !present || !root.IsMap()) return {};
  // yaml-cpp throws InvalidNode when a missing key is read: look first.
  YAML::Node modules, fleet;
  bool hasModules = false, hasFleet = false;
  // Only the first modules and first fleet keys count; later repeats are ignored here.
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
  Problems p;
  // Without modules a fleet key is an error; with neither, Problems is empty and Err returns no
  // error.
  if (!hasModules) {
    if (hasFleet) p.Add("fleet", fleet, "given without a modules map");
    if (found) *found = p;
    return p.Err("invalid fleet settings: ");
  }
  // Set here, and lost again if any problem is found below.
  out->present = true;
  if (!modules.IsMap()) {
    p.Add("modules", modules, "must be a mapping of module names to settings");
  } else {
    for (auto it = modules.begin(); it != modules.end(); ++it) {
      std::string name = it->first.Scalar();
      // Names are checked before the map lookup, so an empty or over-long name never gets an
      // entry.
      if (name.empty() || name.size() > 64) {
        p.Add("modules", it->first, "a module name must be 1 to 64 bytes");
        continue;
      }
      if (out->Modules.count(name)) {
        p.Add("modules", it->first, "module " + util::Quote(name) + " given twice");
        continue;
      }
      ReadModule(p, checks, name, it->second, &out->Modules[name]);
    }
  }
  if (hasFleet) ReadFleet(p, fleet, out);
  ApplyFleetDefaults(out);
  // The caller gets every problem even when the result is discarded below.
  if (found) *found = p;
  if (util::Error err = p.Err("invalid fleet settings: ")) {
    *out = FleetSettings();
    return err;
  }
  return {};
}

util::Error LoadFleetSettings(const std::string& path, const FleetChecks& checks,
                              FleetSettings* out) {
  std::string text;
  // An unreadable file means no fleet settings and no error, like a file without modules.
  if (util::ReadFile(path, &text)) {
    *out = FleetSettings();
    return {};
  }
  return ParseFleetSettings(text, checks, out);
}

}  // namespace config
