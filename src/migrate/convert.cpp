/*
 * Converts the text of ipmi_exporter's module file into module lines for corvane's settings, plus
 * remarks. ConvertIpmiExporter parses the YAML, checks the top level and hands each module to a
 * Converter. Its Module checks every setting and returns the lines to write, or none to leave the
 * module out, appending refusals and notes with their source lines to the shared Conversion. The
 * assembled YAML gets a header and a commented targets line per module, and both remark lists end
 * up in file order. Only a file that is not a YAML mapping with modules is an error.
 */
#include "migrate/convert.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <set>

#include "util/duration.h"
#include "util/strconv.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace migrate {
namespace {

// corvane's modules reader takes names of 1 to 64 bytes.
constexpr size_t kMaxModuleName = 64;

// ipmi_exporter's module settings (1.6, as its documentation and example
// files give them).
const char* const kModuleKeys[] = {
    "user",          "pass",       "privilege",          "driver",
    "timeout",       "collectors", "exclude_sensor_ids", "workaround_flags",
    "collector_cmd", "custom_args"};

// What ipmi_exporter collects when a module names no collectors. corvane's
// own default adds sel, so the list is always written out.
const char* const kPeerDefaultCollectors[] = {"bmc", "ipmi", "chassis", "dcmi"};
// The collectors both exporters have, under the same names.
const char* const kSharedCollectors[] = {"bmc", "ipmi", "chassis", "dcmi", "sel"};

// FreeIPMI's workaround flags (ipmi-sensors(8), WORKAROUNDS), by what they
// mean for corvane, which reaches the BMC through ipmitool over IPMI v2.0.
enum class FlagKind {
  kNotNeeded,  // ipmitool's session set-up already works with such BMCs
  kInBand,     // changes in-band drivers only
  kIPMI15,     // changes IPMI 1.5 sessions only
  kNoSetting,  // works around a BMC fault corvane has no setting for
};
struct Workaround {
  const char* name;
  FlagKind kind;
};
// Only kNoSetting flags become refusals in Module; the other three kinds become notes, which leave
// the exit status at 0.
const Workaround kWorkarounds[] = {
    {"opensesspriv", FlagKind::kNotNeeded},
    {"assumeio", FlagKind::kInBand},
    {"spinpoll", FlagKind::kInBand},
    {"endianseq", FlagKind::kIPMI15},
    {"noauthcodecheck", FlagKind::kIPMI15},
    {"unexpectedauth", FlagKind::kIPMI15},
    {"forcepermsg", FlagKind::kIPMI15},
    {"authcap", FlagKind::kNoSetting},
    {"nochecksumcheck", FlagKind::kNoSetting},
    {"idzero", FlagKind::kNoSetting},
    {"intel20", FlagKind::kNoSetting},
    {"supermicro20", FlagKind::kNoSetting},
    {"sun20", FlagKind::kNoSetting},
    {"integritycheckvalue", FlagKind::kNoSetting},
    {"assumemaxsdrrecordcount", FlagKind::kNoSetting},
    {"discretereading", FlagKind::kNoSetting},
    {"ignorescanningdisabled", FlagKind::kNoSetting},
    {"assumebmcowner", FlagKind::kNoSetting},
    {"ignoreauthcode", FlagKind::kNoSetting},
};

// Compared with the driver upper-cased, so "kcs" matches too.
const char* const kInBandDrivers[] = {"KCS", "SSIF", "OPENIPMI", "SUNBMC", "INTELDCMI"};

// Exact, case-sensitive comparison; callers upper- or lower-case first where case should not
// matter.
template <size_t N>
bool OneOf(std::string_view s, const char* const (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return s == n; });
}

// Joins with ", " for messages, e.g. "user, pass, privilege, ...".
template <size_t N>
std::string ListOf(const char* const (&names)[N]) {
  std::string s;
  for (const char* n : names) s += (s.empty() ? "" : ", ") + std::string(n);
  return s;
}

// yaml-cpp counts lines from 0, so one is added; 0 stands for an unknown line, which FormatRemark
// leaves out and which sorts before every known line.
int LineOf(const YAML::Node& n) {
  if (!n.IsDefined() || n.Mark().is_null() || n.Mark().line < 0) return 0;
  return n.Mark().line + 1;
}

// A YAML double-quoted scalar that reads back as exactly `s`.
// REQUIRES: s is valid UTF-8.
std::string Quoted(std::string_view s) {
  // Walks the text rune by rune. Quote and backslash get a backslash, and printable ASCII and
  // printable non-ASCII runes are copied as they are. Everything else becomes a hex escape.
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = util::DecodeRune(s, i, &r);
    // Advancing at least one byte keeps the loop from stalling.
    if (n == 0) n = 1;  // not reached for valid UTF-8
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r < 0x80 && r >= 0x20 && r != 0x7f) {
      out += static_cast<char>(r);
    } else if (r >= 0x80 && util::IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      // Controls, line and paragraph separators and the like: never raw, so
      // that the value stays on its line.
      char buf[12];
      if (r <= 0xff)
        std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(r));
      else if (r <= 0xffff)
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      else
        std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(r));
      out += buf;
    }
    i += n;
  }
  return out + "\"";
}

// A module name as a mapping key: plain when it cannot be read as anything
// but that text, else quoted.
std::string Key(std::string_view s) {
  // Texts that YAML readers may take as booleans or null; compared lower-cased, so "Yes" and
  // "NULL" are quoted too.
  static const char* const kWords[] = {"true", "false", "yes", "no",   "on",
                                       "off",  "y",     "n",   "null", "~"};
  // Plain only for a letter or underscore followed by letters, digits, '_' or '-': "web-1" stays
  // plain, while "1u" or "a.b" is quoted.
  bool plain = !s.empty() && (std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_');
  for (char c : s)
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
  const std::string lower = util::ToLowerASCII(s);
  plain = plain && !OneOf(lower, kWords);
  return plain ? std::string(s) : Quoted(s);
}

// Items are written unquoted; its one caller passes only collector names from this file's fixed
// lists.
std::string Flow(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
  return s + "]";
}

// Holds no state but the Conversion it appends remarks to, so one Converter serves every module of
// a file.
class Converter {
 public:
  explicit Converter(Conversion* out) : out_(out) {}

  void Refuse(const std::string& where, const YAML::Node& n, std::string text) {
    out_->refused.push_back({LineOf(n), where, std::move(text)});
  }
  void Note(const std::string& where, const YAML::Node& n, std::string text) {
    out_->notes.push_back({LineOf(n), where, std::move(text)});
  }

  // The lines of one module, or none when it cannot be expressed. `k` is
  // its name's node, where remarks about the whole module point.
  std::vector<std::string> Module(const std::string& name, const YAML::Node& k,
                                  const YAML::Node& m);

 private:
  // A scalar's text, or false (with a refusal) for a list or a mapping.
  bool Text(const std::string& where, const YAML::Node& n, std::string* out) {
    // Module drops null settings before calling this, so none arrives from there; a null list
    // entry does arrive through Texts and is refused as not a text.
    if (!n.IsScalar()) {
      Refuse(where, n, "must be a text");
      return false;
    }
    if (!util::ValidUTF8(n.Scalar())) {
      Refuse(where, n, "is not valid UTF-8 text, which a YAML file cannot hold");
      return false;
    }
    *out = n.Scalar();
    return true;
  }

  // The entries of a list of texts, or false (with a refusal).
  bool Texts(const std::string& where, const YAML::Node& n, std::vector<std::string>* out) {
    if (!n.IsSequence()) {
      Refuse(where, n, "must be a list");
      return false;
    }
    for (const YAML::Node& e : n) {
      std::string s;
      // The first bad entry ends the list with one refusal, and the caller then gives up on what
      // was collected.
      if (!Text(where, e, &s)) return false;
      out->push_back(s);
    }
    return true;
  }

  Conversion* out_;
};

std::vector<std::string> Converter::Module(const std::string& name, const YAML::Node& k,
                                           const YAML::Node& m) {
  const std::string at = "modules." + name;
  // A module with nothing under its name is read as an empty mapping. The in-band check below
  // refuses it, yet the module is still written.
  if (!m.IsMap() && !m.IsNull()) {
    Refuse(at, k, "must be a mapping of settings; the module is left out");
    return {};
  }
  // The settings by key, first occurrence only; an empty one counts as given.
  std::map<std::string, YAML::Node> keys;
  std::set<std::string> seen;
  if (m.IsMap()) {
    for (auto it = m.begin(); it != m.end(); ++it) {
      const YAML::Node kn = it->first;
      const YAML::Node v = it->second;
      // A key that is not a scalar becomes "", which the known-key check reports as unknown.
      const std::string key = kn.IsScalar() ? kn.Scalar() : "";
      if (!OneOf(key, kModuleKeys)) {
        Refuse(at, kn,
               "unknown setting " + util::Quote(key) + " (ipmi_exporter's are " +
                   ListOf(kModuleKeys) + ")");
      } else if (!seen.insert(key).second) {
        Refuse(at + "." + key, kn, "given twice; the first one is converted");
      } else if (!v.IsNull()) {
        keys.emplace(key, v);
      }
    }
  }
  auto has = [&](const char* k) { return keys.count(k) > 0; };

  std::vector<std::string> lines;
  std::string user, pass;
  if (has("user") && Text(at + ".user", keys["user"], &user))
    lines.push_back("user: " + Quoted(user));
  if (has("pass") && Text(at + ".pass", keys["pass"], &pass))
    lines.push_back("password: " + Quoted(pass));
  // True also when both keys are present but null. A module without credentials is still written,
  // carrying this refusal.
  const bool inBand = !has("user") && !has("pass");
  if (inBand)
    Refuse(at, k,
           "neither user nor pass: ipmi_exporter reads the exporter host's own BMC in-band with "
           "such a module; corvane reaches BMCs over the network with a user and a password "
           "only: add them");

  // The privilege level: corvane's sessions ask for ADMINISTRATOR, as
  // ipmitool's do, unless told otherwise.
  std::string privilege;
  // Matched case-insensitively: "ADMIN" becomes "admin", which writes no line because corvane's
  // sessions already ask for ADMINISTRATOR.
  if (has("privilege")) {
    std::string p;
    if (Text(at + ".privilege", keys["privilege"], &p)) {
      privilege = util::ToLowerASCII(p);
      if (privilege == "user" || privilege == "operator") {
        lines.push_back("privilege: " + privilege);
      } else if (privilege != "admin") {
        Refuse(
            at + ".privilege", keys["privilege"],
            util::Quote(p) + " is not one of FreeIPMI's privilege levels (user, operator, admin)");
      }
    }
  } else if (!inBand) {
    // Left out for in-band modules, whose refusal above already asks for credentials.
    Note(at, k,
         "no privilege: ipmi_exporter's FreeIPMI tools then ask for their own defaults (USER for "
         "bmc-info, OPERATOR for ipmimonitoring and ipmi-sel, ADMIN for ipmi-chassis and "
         "ipmi-dcmi); corvane asks for ADMINISTRATOR: add privilege: operator or user if the "
         "account has less");
  }

  if (has("driver")) {
    std::string d;
    if (Text(at + ".driver", keys["driver"], &d)) {
      const std::string upper = util::ToUpperASCII(d);
      // Compared upper-cased; LAN_2_0, the only accepted driver, writes no line.
      if (upper == "LAN") {
        Refuse(at + ".driver", keys["driver"],
               "LAN is IPMI 1.5; corvane speaks IPMI v2.0 (RMCP+, ipmitool's lanplus) only. Most "
               "BMCs offer both: if this one does, drop the driver and nothing else changes");
      } else if (OneOf(upper, kInBandDrivers)) {
        Refuse(at + ".driver", keys["driver"],
               d + " is an in-band driver; corvane reaches BMCs over the network (lanplus) only");
      } else if (upper != "LAN_2_0") {
        Refuse(at + ".driver", keys["driver"],
               util::Quote(d) + " is not one of FreeIPMI's driver types");
      }
    }
  } else if (!inBand) {
    // As with privilege, skipped for in-band modules.
    Note(at, k,
         "no driver: ipmi_exporter's FreeIPMI then speaks IPMI 1.5 to the BMC; corvane speaks "
         "IPMI v2.0 (lanplus), which the BMC must offer");
  }

  if (has("timeout")) {
    const YAML::Node& t = keys["timeout"];
    uint64_t ms = 0;
    const std::string s = t.IsScalar() ? t.Scalar() : "";
    // Digits only and at most ten of them, so stoull cannot throw, and the assignment runs only
    // once those checks hold. "5000" gives 5000 ms. "4294967296" has ten digits but exceeds
    // UINT32_MAX and is refused, and "5s" or "-1" fail the digit check.
    bool ok = !s.empty() && s.size() <= 10 &&
              s.find_first_not_of("0123456789") == std::string::npos &&
              (ms = std::stoull(s)) <= UINT32_MAX;
    if (!ok) {
      Refuse(
          at + ".timeout", t,
          "must be a whole number of milliseconds (up to 4294967295), as ipmi_exporter reads it");
    } else if (ms > 0) {
      // Reached only for 1 and up: 0 passes the checks but writes no timeout line.
      lines.push_back(
          "timeout: " + util::FormatDuration(std::chrono::milliseconds(static_cast<int64_t>(ms))) +
          "  # ipmi_exporter's session timeout of " + s + " ms; here per ipmitool run");
    }
  }

  // Collectors: corvane's default is not ipmi_exporter's, so the list is
  // always written.
  std::vector<std::string> collectors;
  // A missing or null list falls back to ipmi_exporter's four, written out with a comment.
  bool defaulted = !has("collectors");
  if (defaulted) {
    collectors.assign(std::begin(kPeerDefaultCollectors), std::end(kPeerDefaultCollectors));
  } else {
    std::vector<std::string> given;
    // A value that is not a list of texts leaves the whole module out.
    if (!Texts(at + ".collectors", keys["collectors"], &given)) return {};
    for (const std::string& c : given) {
      if (OneOf(c, kSharedCollectors)) {
        // Keeps the first of repeated names in their given order: [ipmi, bmc, ipmi] gives [ipmi,
        // bmc].
        if (std::find(collectors.begin(), collectors.end(), c) == collectors.end())
          collectors.push_back(c);
      } else if (c == "sm-lan-mode") {
        Refuse(at + ".collectors", keys["collectors"],
               "sm-lan-mode: corvane has no collector for Supermicro's LAN mode "
               "(ipmi_config_lan_mode)");
      } else if (c == "bmc-watchdog") {
        Refuse(at + ".collectors", keys["collectors"],
               "bmc-watchdog: corvane has no watchdog collector yet");
      } else {
        Refuse(at + ".collectors", keys["collectors"],
               util::Quote(c) + " is not one of ipmi_exporter's collectors");
      }
    }
    if (collectors.empty()) {
      // An empty list would mean all five here.
      Refuse(at + ".collectors", keys["collectors"],
             given.empty() ? "an empty list: ipmi_exporter then collects nothing with this module "
                             "(a module kept for its /metrics page); corvane's modules always "
                             "collect, so the module is left out"
                           : "none of these is a collector corvane has; the module is left out");
      return {};
    }
  }
  lines.push_back("collectors: " + Flow(collectors) +
                  (defaulted ? "  # ipmi_exporter's default; corvane's own adds sel" : ""));
  if (std::find(collectors.begin(), collectors.end(), "ipmi") != collectors.end())
    lines.push_back(
        "extra_metrics: [sensors, status]  # the ipmi_* sensor families under ipmi_exporter's "
        "names");
  // Defaulted collectors include bmc, so privilege: user with no collectors list also gets this
  // note.
  if (privilege == "user" &&
      std::find(collectors.begin(), collectors.end(), "bmc") != collectors.end())
    Note(at + ".privilege", keys["privilege"],
         "user: corvane's bmc collector also reads the LAN configuration (\"lan print\"), which "
         "IPMI allows from OPERATOR up, so it fails at this privilege level");

  if (has("exclude_sensor_ids")) {
    const YAML::Node& e = keys["exclude_sensor_ids"];
    // An empty list converts silently; a filled list or anything that is not a list is refused.
    if (!e.IsSequence() || e.size() > 0)
      Refuse(at + ".exclude_sensor_ids", e,
             "corvane has no setting that leaves sensors out yet, and its id label is the "
             "sensor number, not the SDR record id these are: the sensors stay on the page; "
             "drop their series in Prometheus by name (metric_relabel_configs, action: drop)");
  }

  if (has("workaround_flags")) {
    std::vector<std::string> flags;
    const std::string where = at + ".workaround_flags";
    const YAML::Node& w = keys["workaround_flags"];
    if (Texts(where, w, &flags)) {
      for (const std::string& f : flags) {
        const std::string lower = util::ToLowerASCII(f);
        const Workaround* known = nullptr;
        // Lower-cased lookup, while remarks quote the flag as written.
        for (const Workaround& k : kWorkarounds)
          if (lower == k.name) known = &k;
        if (known == nullptr) {
          Refuse(where, w, util::Quote(f) + " is not one of FreeIPMI's workaround flags");
          continue;
        }
        // Every kind ends in a remark, and none adds a line, so no flag carries over.
        switch (known->kind) {
          case FlagKind::kNotNeeded:
            Note(where, w,
                 f + ": not needed: ipmitool's IPMI v2.0 session set-up already works with the "
                     "BMCs that need it");
            break;
          case FlagKind::kInBand:
            Note(where, w, f + ": dropped: it changes in-band drivers only");
            break;
          case FlagKind::kIPMI15:
            Note(where, w,
                 f + ": dropped: it changes IPMI 1.5 sessions only, and corvane's are IPMI v2.0");
            break;
          case FlagKind::kNoSetting:
            Refuse(where, w,
                   f + ": corvane has no setting that works around this BMC fault; ipmitool may "
                       "or may not meet it");
            break;
        }
      }
    }
  }

  for (const char* k : {"collector_cmd", "custom_args"}) {
    if (!has(k)) continue;
    const YAML::Node& v = keys[k];
    // An empty mapping is the only value that passes silently.
    if (v.IsMap() && v.size() == 0) continue;
    Refuse(at + "." + k, v,
           "corvane runs ipmitool itself with fixed arguments: no command or argument can be "
           "set (over the network ipmitool needs no root, so no sudo either)");
  }
  // Lines may come back alongside refusals: the module is then written with what did carry over.
  return lines;
}

}  // namespace

// Resets `out` first, so a returned error leaves it empty.
util::Error ConvertIpmiExporter(std::string_view text, std::string_view source, Conversion* out) {
  *out = Conversion();
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    // yaml-cpp throws on malformed input; the exception's text follows "not YAML: ".
    return util::Error::New(std::string("not YAML: ") + e.what());
  }
  // Empty text loads as a null node, so an empty file ends here.
  if (!root.IsMap()) return util::Error::New("no modules: the file holds no YAML mapping");

  Conversion c;
  Converter conv(&c);
  YAML::Node modules, modulesKey;
  bool found = false;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const std::string key = it->first.IsScalar() ? it->first.Scalar() : "";
    // Other top-level keys are refusals, not errors, so modules still convert; the key's own text
    // serves as the remark's place.
    if (key != "modules") {
      conv.Refuse(key, it->first,
                  "unknown setting " + util::Quote(key) +
                      " (ipmi_exporter's module file holds modules only)");
    } else if (found) {
      conv.Refuse("modules", it->first, "given twice; the first one is converted");
    } else {
      modules = it->second;
      modulesKey = it->first;
      found = true;
    }
  }
  if (!found) return util::Error::New("no modules: the file has no modules key");
  // An empty or non-mapping modules value is an error rather than a refusal, as there would be no
  // module to write.
  if (!modules.IsMap() || modules.size() == 0)
    return util::Error::New("no modules: modules must map module names to their settings");

  std::string yaml = "# corvane's modules, converted from ipmi_exporter's " + std::string(source) +
                     ".\n"
                     "# Add them to corvane's settings file (the file --config names), then\n"
                     "# list each module's targets: corvane contacts only those.\n"
                     "modules:\n";
  std::set<std::string> names;
  size_t kept = 0;
  for (auto it = modules.begin(); it != modules.end(); ++it) {
    const YAML::Node k = it->first;
    const std::string name = k.IsScalar() ? k.Scalar() : "";
    // The UTF-8 check keeps Quoted's precondition when Key quotes the name.
    if (!k.IsScalar() || name.empty() || name.size() > kMaxModuleName || !util::ValidUTF8(name)) {
      conv.Refuse("modules", k,
                  "a module name must be a text of 1 to 64 bytes; the module is left out");
      continue;
    }
    // Compares exact bytes, so "Web" and "web" are two modules.
    if (!names.insert(name).second) {
      conv.Refuse("modules", k, "module " + util::Quote(name) + " given twice; the first is kept");
      continue;
    }
    std::vector<std::string> lines = conv.Module(name, k, it->second);
    // No lines means Module left the module out; every kept module has at least its collectors
    // line.
    if (lines.empty()) continue;
    ++kept;
    yaml += "  " + Key(name) + ":\n";
    for (const std::string& l : lines) yaml += "    " + l + "\n";
    yaml +=
        "    # ipmi_exporter has no allow-list: name the BMCs this module may reach (CIDR\n"
        "    # ranges, addresses, host names); until then corvane answers 403.\n"
        "    # targets: [192.0.2.0/24]\n";
  }
  // With nothing kept, the header and every module heading are replaced by an empty mapping, and
  // no targets note is added.
  if (kept == 0)
    yaml = "modules: {}  # no module of " + std::string(source) + " carried over\n";
  else
    conv.Note("modules", modulesKey,
              "no module lists its targets: corvane contacts only the BMCs a module's targets "
              "name, and ipmi_exporter has no such list; replace the commented 192.0.2.0/24 (a "
              "documentation range) with your BMC networks or names");
  c.yaml = std::move(yaml);
  // In the file's order, whatever the order of the checks.
  auto byLine = [](const Remark& a, const Remark& b) { return a.line < b.line; };
  // Stable, so remarks on one line keep the order in which the checks made them.
  std::stable_sort(c.refused.begin(), c.refused.end(), byLine);
  std::stable_sort(c.notes.begin(), c.notes.end(), byLine);
  *out = std::move(c);
  return {};
}

std::string FormatRemark(std::string_view file, const Remark& r, bool refused) {
  std::string s(file);
  if (r.line > 0) s += ":" + std::to_string(r.line);
  s += ": ";
  if (!r.where.empty()) s += r.where + ": ";
  s += refused ? "not carried over: " : "note: ";
  return s + r.text;
}

}  // namespace migrate
