/*
 * Reads the extra_metrics and sensors_stale_after keys of the settings file into ExtraMetrics.
 * Work is done on a copy, so *out changes only when every recognised key decodes; problems from
 * both keys are gathered into one error naming the file.
 */
#include "exporter/extras.h"

#include <map>

#include "config/yamlutil.h"
#include "util/io.h"
#include "util/strconv.h"

namespace exporter {
namespace {

// Builds "sensors, status" for the unknown-name message.
std::string KnownNames() {
  std::string out;
  for (const char* n : kExtraMetricsNames) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

util::Error ParseExtraMetrics(const std::vector<std::string>& names, ExtraMetrics* out) {
  // Works on a copy: an unknown name anywhere leaves *out as it was, even after earlier names
  // matched. Names only switch flags on, so flags already true stay true.
  ExtraMetrics em = *out;
  for (const std::string& n : names) {
    if (n == "sensors") {
      em.Sensors = true;
    } else if (n == "status") {
      em.Status = true;
    } else {
      return util::Error::New("unknown name " + util::Quote(n) + " (known: " + KnownNames() + ")");
    }
  }
  *out = em;
  return {};
}

util::Error LoadExtraMetrics(const std::string& path, ExtraMetrics* out) {
  std::string text;
  if (util::ReadFile(path, &text)) return {};
  YAML::Node root;
  bool present = false;
  // A parse error, no document or a top level that is not a mapping all return without an error.
  if (config::yamlutil::ParseFirst(text, &root, &present) || !present || !root.IsMap()) return {};

  ExtraMetrics em = *out;
  std::vector<std::string> problems;
  std::map<std::string, int> seen;
  // The mapping is walked directly rather than through Decoder::Map, so only these two keys are
  // checked for repeats and every other key is ignored.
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
    // A fresh Decoder per key keeps each Err to that key's problems. Decoder messages already
    // carry their line, so only the ParseExtraMetrics and negative-limit messages get the line
    // prefix here.
    config::yamlutil::Decoder d;
    if (key.Scalar() == "extra_metrics") {
      std::vector<std::string> names;
      // A null value leaves names empty, and an empty list switches nothing on.
      d.Strings(value, &names);
      if (util::Error err = d.Err()) {
        problems.push_back("extra_metrics: " + err.Text());
      } else if (util::Error err = ParseExtraMetrics(names, &em)) {
        problems.push_back(line + "extra_metrics: " + err.Text());
      }
    } else if (key.Scalar() == "sensors_stale_after") {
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

}  // namespace exporter
