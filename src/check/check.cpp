/*
 * Checks a settings file strictly and runs that check as a small command of its own. CheckSettings
 * parses the YAML and walks the top-level mapping through Entries. It hands each known section to
 * a checker that decodes every value with the decoders start-up uses, and it adds what those
 * decoders reject plus values start-up takes oddly. All findings go into one Report, which keeps a
 * line number for each item and sorts the items into file order at the end. RunCheck parses its
 * own command line, reads the files and turns the findings into SUCCESS or FAILED lines and an
 * exit status.
 */
#include "check/check.h"

#include <algorithm>
#include <functional>
#include <set>

#include "config/config.h"
#include "config/settings.h"
#include "config/yamlutil.h"
#include "fleet/modules.h"
#include "ipmi/client.h"
#include "logger/logger.h"
#include "server/webconfig_flag.h"
#include "target/backend.h"
#include "util/io.h"
#include "util/strconv.h"
#include "util/strings.h"

namespace check {
namespace {

using config::Problems;
using config::yamlutil::Decoder;

// The switch's name without dashes. CheckRequested and both declarations use it and share kHelp,
// so the service's help and the check command's help agree.
constexpr const char* kFlag = "config.check";
constexpr const char* kHelp =
    "Check the settings file (and the web configuration file, when given) strictly: print every "
    "unknown key, value of the wrong type, duration without a unit and other problem with its "
    "line, and exit without starting: 0 when there is none, 1 otherwise.";

// The top-level keys, in the documentation's order.
constexpr const char* kTopKeys[] = {"bmc",
                                    "log",
                                    "address",
                                    "port",
                                    "metricsPath",
                                    "extra_metrics",
                                    "sensors_stale_after",
                                    "scrape_uri",
                                    "insecure",
                                    "modules",
                                    "fleet"};
// Known lists these in this order in the unknown-key message, and the test compares that message
// word for word.
constexpr const char* kLogKeys[] = {"level", "log_path", "max_size", "max_age"};
// Compared with the value lower-cased, so "INFO" passes.
constexpr const char* kLevels[] = {"debug", "info", "warn"};
// Duration keys, by section: a bare number is nanoseconds to start-up.
constexpr const char* kConnectionDurations[] = {"timeout", "cache_ttl"};
// Looked up only in the raw fleet mapping by CheckFleet, because start-up's fleet reader accepts
// bare numbers for these.
constexpr const char* kFleetDurations[] = {"target_idle", "timeout_offset", "scrape_timeout"};

// Exact, case-sensitive match against a fixed list. The array reference lets N be deduced, so no
// separate length is passed.
template <size_t N>
bool OneOf(std::string_view s, const char* const (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return s == n; });
}

// Joins the names with ", ". For example, kLevels gives "debug, info, warn".
template <size_t N>
std::string Known(const char* const (&names)[N]) {
  std::string out;
  for (const char* n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

// yaml-cpp marks count lines from zero, so a node on the first line gives 1. A result of 0 means
// no known line: Report prints such items without a "line N:" prefix and ahead of all others.
int LineOf(const YAML::Node& n) {
  return n.IsDefined() && !n.Mark().is_null() && n.Mark().line >= 0 ? n.Mark().line + 1 : 0;
}

// The problems found, kept with their lines so that they print in file order.
class Report {
 public:
  // Place and message are joined as "where: what", for example "bmc: unknown key \"hots\"".
  void Add(const YAML::Node& n, const std::string& where, const std::string& what) {
    Add(LineOf(n), where + ": " + what);
  }
  // order is the insertion index. It keeps items on the same line in the order they were added.
  void Add(int line, const std::string& text) { items_.push_back({line, items_.size(), text}); }
  // A decoder's problems ("line 3: cannot unmarshal ..."), under `where`.
  void AddDecoder(const Decoder& d, const std::string& where) {
    for (const std::string& e : d.List()) {
      int line = 0;
      std::string rest = e;
      if (e.rfind("line ", 0) == 0) {
        size_t colon = e.find(": ");
        int64_t n = 0;
        if (colon != std::string::npos && !util::ParseInt(e.substr(5, colon - 5), 10, &n)) {
          line = static_cast<int>(n);
          rest = e.substr(colon + 2);
        }
      }
      Add(line, where + ": " + rest);
    }
  }
  // The settings reader's problems ("modules.m.retries: must be 0 to 10
  // (line 7)").
  void AddProblems(const Problems& p) {
    for (const std::string& e : p.List()) {
      int line = 0;
      std::string rest = e;
      size_t at = e.rfind(" (line ");
      int64_t n = 0;
      if (at != std::string::npos && e.back() == ')' &&
          !util::ParseInt(e.substr(at + 7, e.size() - at - 8), 10, &n)) {
        line = static_cast<int>(n);
        rest = e.substr(0, at);
      }
      Add(line, rest);
    }
  }
  std::vector<std::string> Lines() {
    // Called once at the end. Sorting by line, with insertion order as the tie-break, puts
    // findings from different sections and readers into file order and puts line-0 items first.
    std::stable_sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
      return a.line != b.line ? a.line < b.line : a.order < b.order;
    });
    std::vector<std::string> out;
    for (const Item& i : items_)
      out.push_back(i.line > 0 ? "line " + std::to_string(i.line) + ": " + i.text : i.text);
    return out;
  }

 private:
  struct Item {
    int line;
    size_t order;
    std::string text;
  };
  std::vector<Item> items_;
};

// A plain number where a duration belongs: start-up reads it as
// nanoseconds, which nobody means.
void Unitless(Report& r, const YAML::Node& v, const std::string& where) {
  // Only plain scalars are looked at; yaml-cpp tags them "?". A quoted "10" is left alone.
  if (!v.IsScalar() || v.Tag() != "?") return;
  int64_t n = 0;
  // Anything that is not a whole number, such as "10s", passes, and so does a bare 0, because zero
  // means the same in every unit. For "10" the message reads "10 is read as 10ns (write 10s for
  // seconds)".
  if (util::ParseInt(v.Scalar(), 0, &n) || n == 0) return;
  r.Add(v, where,
        "a duration needs a unit: " + v.Scalar() + " is read as " + v.Scalar() + "ns (write " +
            v.Scalar() + "s for seconds)");
}

// Calls field(key, value) for each entry of a mapping, reporting keys given
// twice; false when `n` is not a mapping (reported unless null).
bool Entries(
    Report& r, const YAML::Node& n, const std::string& where,
    const std::function<void(const std::string&, const YAML::Node&, const YAML::Node&)>& field) {
  // A missing or null section is skipped silently. A scalar or list in its place is reported once.
  if (!n.IsMap()) {
    if (n.IsDefined() && !n.IsNull()) r.Add(n, where, "must be a mapping");
    return false;
  }
  // A key that is not a scalar takes the empty name here. The first occurrence of a key is
  // checked. Each later occurrence is reported at its own key line, and its value is never looked
  // at.
  std::set<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    // Copies: the iterator hands out a temporary.
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    const std::string k = key.IsScalar() ? key.Scalar() : "";
    if (!seen.insert(k).second) {
      r.Add(key, where, "key " + util::Quote(k) + " given twice");
      continue;
    }
    field(k, key, value);
  }
  return true;
}

// Each key is decoded into one BMCConfig by the shared connection decoder. A fresh Decoder per key
// ties its errors to that key. One Problems collects what the reader reports across all keys and
// in FinishConnection.
void CheckBMC(Report& r, const YAML::Node& section) {
  config::BMCConfig b;
  Problems p;
  Entries(r, section, "bmc", [&](const std::string& k, const YAML::Node& key, const YAML::Node& v) {
    const std::string where = "bmc." + k;
    Decoder d;
    // A false return means the connection decoder does not know the key, so nothing else is
    // checked for it.
    if (!config::DecodeConnectionKey(config::Section::kBMC, k, v, where, d, p, &b)) {
      r.Add(key, "bmc", "unknown key " + util::Quote(k));
      return;
    }
    r.AddDecoder(d, where);
    // After a type error the decoded field holds nothing meaningful, so the unit and sign checks
    // are skipped.
    if (d.Errors() > 0) return;
    if (OneOf(k, kConnectionDurations)) Unitless(r, v, where);
    // Start-up takes these as written; nothing good comes of them.
    if ((k == "timeout" && b.Timeout < util::Duration::zero()) ||
        (k == "cache_ttl" && b.CacheTTL < util::Duration::zero()) ||
        (k == "retries" && b.Retries < 0))
      r.Add(v, where, "must not be negative");
  });
  // FinishConnection needs the section as a mapping. A section that is not a mapping was already
  // reported by Entries.
  if (!section.IsMap()) return;
  config::FinishConnection(config::Section::kBMC, section, "bmc", p, &b);
  r.AddProblems(p);
  // The warning is discarded. Only a password file that cannot be read is reported, at the
  // section's line.
  if (!b.PasswordFile.empty()) {
    std::string warning;
    if (util::Error err = ipmi::CheckPasswordFile(b.PasswordFile, &warning))
      r.Add(section, "bmc.password_file", "cannot be read: " + err.Text());
  }
  // An unknown name is the reader's problem, above.
  if (b.Backend.empty() || b.Backend == "ipmitool" || b.Backend == "native")
    if (util::Error err = target::CheckBackend(b)) r.Add(section, "bmc.backend", err.Text());
}

void CheckLog(Report& r, const YAML::Node& section) {
  Entries(r, section, "log", [&](const std::string& k, const YAML::Node& key, const YAML::Node& v) {
    const std::string where = "log." + k;
    if (!OneOf(k, kLogKeys)) {
      r.Add(key, "log", "unknown key " + util::Quote(k) + " (known: " + Known(kLogKeys) + ")");
      return;
    }
    Decoder d;
    std::string s;
    // max_age is the only duration. The other three keys are read as strings, and level and
    // max_size are then checked against that string below.
    if (k == "max_age") {
      util::Duration age{0};
      d.Duration(v, &age);
      if (d.Errors() == 0) Unitless(r, v, where);
    } else {
      d.String(v, &s);
    }
    r.AddDecoder(d, where);
    // A null value decodes without error but leaves s empty. It is skipped so that it is not
    // reported as an unknown level or size.
    if (d.Errors() > 0 || v.IsNull()) return;
    if (k == "level" && !OneOf(util::ToLower(s), kLevels))
      r.Add(v, where,
            "unknown level " + util::Quote(s) + " (known: " + Known(kLevels) +
                "): start-up takes it as warn");
    uint64_t bytes = 0;
    // For example, "10XB" fails with "unhandled size name: xb", reported at the value's line.
    if (k == "max_size") {
      if (util::Error err = logger::ParseBytes(s, &bytes)) r.Add(v, where, err.Text());
    }
  });
}

// Handles each known top-level key that has no checker of its own: port, insecure, address,
// metricsPath and scrape_uri.
void CheckServer(Report& r, const std::string& k, const YAML::Node& v) {
  Decoder d;
  if (k == "port") {
    int64_t port = 0;
    d.Int(v, &port);
    // The range is checked only after a clean decode of a non-null value. For example, 70000 gives
    // "must be 0 to 65535".
    if (d.Errors() == 0 && !v.IsNull() && (port < 0 || port > 65535))
      r.Add(v, k, "must be 0 to 65535");
  } else if (k == "insecure") {
    bool b = false;
    // Only the type is checked; the decoded value is not used.
    d.Bool(v, &b);
  } else {
    std::string s;
    d.String(v, &s);
    if (k == "metricsPath" && d.Errors() == 0 && !v.IsNull()) {
      // An empty string also fails here. The three exact paths are served by other routes, so a
      // metrics path equal to any of them is refused.
      if (s.empty() || s[0] != '/')
        r.Add(v, k, "must begin with \"/\"");
      else if (s == "/" || s == "/healthz" || s == "/favicon.ico")
        r.Add(v, k, "the path is taken by another route");
    }
  }
  r.AddDecoder(d, k);
}

// Handles extra_metrics and sensors_stale_after. Any key other than extra_metrics is decoded as
// the duration.
void CheckAdditions(Report& r, const std::string& k, const YAML::Node& v) {
  Decoder d;
  if (k == "extra_metrics") {
    std::vector<std::string> names;
    d.Strings(v, &names);
    config::ExtraMetrics em;
    // Names are validated only when the list decoded, so a value of the wrong type gives one
    // finding, not two.
    if (d.Errors() == 0)
      if (util::Error err = config::ParseExtraMetrics(names, &em)) r.Add(v, k, err.Text());
  } else {
    util::Duration limit{0};
    d.Duration(v, &limit);
    // A negative value is reported in addition to a missing unit.
    if (d.Errors() == 0) {
      Unitless(r, v, k);
      if (limit < util::Duration::zero()) r.Add(v, k, "must not be negative");
    }
  }
  r.AddDecoder(d, k);
}

// `modules` and `fleet`, by the reader start-up uses (which is strict),
// with the durations without a unit, which it takes.
void CheckFleet(Report& r, const std::string& text, const YAML::Node& root) {
  fleet::FleetConfig cfg;
  Problems p;
  if (fleet::ParseFleetConfig(text, &cfg, &p)) {
    r.AddProblems(p);
  } else {
    for (const auto& [name, m] : cfg.Modules)
      if (util::Error err = target::CheckBackend(m.BMC))
        r.Add(0, "modules." + name + ".backend: " + err.Text());
  }
  for (auto it = root.begin(); it != root.end(); ++it) {
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (!key.IsScalar()) continue;
    if (key.Scalar() == "modules" && value.IsMap()) {
      for (auto m = value.begin(); m != value.end(); ++m) {
        const YAML::Node module = m->second;
        if (!module.IsMap()) continue;
        for (auto e = module.begin(); e != module.end(); ++e)
          if (e->first.IsScalar() && OneOf(e->first.Scalar(), kConnectionDurations))
            Unitless(r, e->second, "modules." + m->first.Scalar() + "." + e->first.Scalar());
      }
    }
    if (key.Scalar() == "fleet" && value.IsMap()) {
      for (auto e = value.begin(); e != value.end(); ++e)
        if (e->first.IsScalar() && OneOf(e->first.Scalar(), kFleetDurations))
          Unitless(r, e->second, "fleet." + e->first.Scalar());
    }
  }
}

// Returns everything after the last slash. "/usr/bin/corvane" gives "corvane", and a path ending
// in a slash gives an empty name.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> CheckSettings(const std::string& text) {
  Report r;
  YAML::Node root;
  bool present = false;
  if (util::Error err = config::yamlutil::ParseFirst(text, &root, &present)) return {err.Text()};
  // Text with no document at all, such as an empty file, passes.
  if (!present) return {};
  if (!root.IsMap()) {
    r.Add(root, "settings", "must be a mapping of keys to values");
    return r.Lines();
  }
  // Set by either fleet key, so CheckFleet runs once over the whole text after the walk rather
  // than once per key.
  bool fleetKeys = false;
  Entries(r, root, "settings",
          [&](const std::string& k, const YAML::Node& key, const YAML::Node& v) {
            if (!OneOf(k, kTopKeys)) {
              r.Add(key, "settings",
                    "unknown key " + util::Quote(k) + " (known: " + Known(kTopKeys) + ")");
            } else if (k == "bmc") {
              CheckBMC(r, v);
            } else if (k == "log") {
              CheckLog(r, v);
            } else if (k == "extra_metrics" || k == "sensors_stale_after") {
              CheckAdditions(r, k, v);
            } else if (k == "modules" || k == "fleet") {
              fleetKeys = true;
            } else {
              // Only known keys reach here, so what remains are the server keys.
              CheckServer(r, k, v);
            }
          });
  if (fleetKeys) CheckFleet(r, text, root);
  return r.Lines();
}

void RegisterCheckFlag(cli::App& app) {
  // Never read here: main hands the command line to RunCheck first.
  static bool* unused = new bool(false);
  app.Flag(kFlag, kHelp).Bool(unused);
}

bool CheckRequested(const std::vector<std::string>& args) {
  // Only the exact word "--config.check" counts. A form with "=" attached does not match here.
  const std::string flag = std::string("--") + kFlag;
  for (const std::string& a : args) {
    // Arguments after "--" are not flags, so the search stops there.
    if (a == "--") return false;
    if (a == flag) return true;
  }
  return false;
}

int RunCheck(const std::string& program, const std::vector<std::string>& args, std::string* out,
             std::string* err) {
  // Falls back to the default name when argv[0] is empty or ends in a slash.
  const std::string name = BaseName(program).empty() ? "corvane" : BaseName(program);
  // A separate App that declares only these flags. Any other flag of the service, such as --port,
  // is an unknown flag here.
  cli::App app(name);
  bool check = false;
  std::string settings, web;
  // HelpFlag returns the built-in help switch, and this gives it the short form -h.
  app.HelpFlag().Short('h');
  app.Flag(kFlag, kHelp).Bool(&check);
  app.Flag("config", "Configuration file")
      .Short('c')
      .Default(config::kConfigPath)
      .String(&settings);
  app.Flag("web.config.file", "Path to a web configuration file.").String(&web);
  cli::Outcome o = app.Parse(args);
  // For help, man pages, completions and command-line errors, the text is handed back and the exit
  // status is the one the outcome carries. The test shows 1 for an unknown flag.
  if (o.kind != cli::Outcome::Kind::kRun) {
    *out = o.out;
    *err = o.err;
    return o.ExitStatus();
  }
  bool ok = true;
  auto result = [&](const std::string& path, const std::vector<std::string>& problems) {
    *out += "Checking " + path + "\n";
    if (problems.empty()) {
      *out += "  SUCCESS: " + path + " is valid\n";
      return;
    }
    ok = false;
    for (const std::string& p : problems) *err += "  FAILED: " + p + "\n";
  };
  std::string text;
  // An unreadable file counts as one problem. The status becomes 1, and the web file is still
  // checked.
  if (util::Error e = util::ReadFile(settings, &text))
    result(settings, {e.Text()});
  else
    result(settings, CheckSettings(text));
  if (!web.empty()) {
    // The web file is checked by the server's own validator, which returns a single error, so it
    // gives at most one FAILED line.
    if (util::Error e = server::CheckWebConfig(web))
      result(web, {e.Text()});
    else
      result(web, {});
  }
  return ok ? 0 : 1;
}

}  // namespace check
