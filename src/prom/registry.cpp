/*
 * Checks collector registrations and, at each scrape, merges and checks what the collectors send.
 * Register asks a collector for its descriptions without holding mu_, then, under the lock,
 * compares them with every earlier description and records the collector. A collector that
 * describes nothing is only checked for being the same object twice. Gather copies the collector
 * list under the lock and collects from each collector into one shared sink. It then passes every
 * series through ProcessMetric, which files accepted series into a name-ordered map and a set of
 * seen series keys. Errors from all collectors and series are joined into one, and only a gather
 * with no errors fills the output, with series ordered by SeriesLess.
 */
#include "prom/registry.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include "prom/encode.h"
#include "prom/gofmt.h"
#include "util/utf8.h"

namespace prom {
namespace {

// The first character must be a letter, '_' or ':', and digits may appear only later, so "1x"
// fails and "x1" passes; an empty name fails.
bool ValidMetricName(const std::string& s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Label names of the classic format; names starting with "__" are reserved
// for the Prometheus server.
bool ValidLabelName(const std::string& s) {
  // rfind at position 0 only tests the prefix, so "__a" fails while "a__b" passes; unlike metric
  // names, ':' is refused anywhere.
  if (s.empty() || s.rfind("__", 0) == 0) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Builds the description text used in registration errors: label names in their given order joined
// by ',' with no spaces, and constant labels always printed as empty.
std::string DescString(const Desc& d) {
  std::string labels;
  for (const auto& l : d.labels) {
    if (!labels.empty()) labels += ',';
    labels += l;
  }
  return "Desc{fqName: " + GoQuote(d.name) + ", help: " + GoQuote(d.help) +
         ", constLabels: {}, variableLabels: {" + labels + "}}";
}

// What must agree between descriptions of one name: help and label names.
std::string DimKey(const Desc& d) {
  // Sorting a copy makes label order irrelevant: help "X." with labels {b,a} or {a,b} gives the
  // same key, "X." then 0xFF, "a", 0xFF, "b". The type is not part of the key.
  std::vector<std::string> labels = d.labels;
  std::sort(labels.begin(), labels.end());
  std::string key = d.help;
  for (const auto& l : labels) key += '\xff' + l;
  return key;
}

// Returns only the first problem found, or empty when the description is valid; the set catches a
// label name listed twice in one description.
std::string InvalidDesc(const Desc& d) {
  if (!ValidMetricName(d.name)) return GoQuote(d.name) + " is not a valid metric name";
  std::set<std::string> seen;
  for (const auto& l : d.labels) {
    if (!ValidLabelName(l))
      return GoQuote(l) + " is not a valid label name for metric " + GoQuote(d.name);
    if (!seen.insert(l).second)
      return "duplicate label names in constant and variable labels for metric " + GoQuote(d.name);
  }
  return "";
}

// Supplies the tail of the type-mismatch error in ProcessMetric; the final return is reached only
// for a value outside the listed enumerators.
const char* ShouldBe(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "should be a Counter";
    case MetricType::Gauge:
      return "should be a Gauge";
    case MetricType::Summary:
      return "should be a Summary";
    case MetricType::Untyped:
      return "should be Untyped";
    case MetricType::Histogram:
      return "should be a Histogram";
  }
  return "";
}

bool HasSuffix(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A histogram or summary writes name_count, name_sum (and name_bucket) in
// the text format; a separate family of such a name would clash with it.
std::string CheckSuffixCollisions(const std::string& name, MetricType type,
                                  const std::map<std::string, MetricFamily>& byName) {
  // Only the first matching suffix is stripped, so "h_count" gives base "h"; a name that is only
  // "_count" leaves base empty and skips the first check.
  std::string base;
  for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
    if (HasSuffix(name, suffix)) {
      base = name.substr(0, name.size() - suffix.size());
      break;
    }
  }
  if (!base.empty()) {
    auto it = byName.find(base);
    if (it != byName.end()) {
      // A summary writes no _bucket series, so "s_bucket" next to summary "s" passes, while
      // "s_count" and "s_sum" are refused.
      if (it->second.type == MetricType::Summary && !HasSuffix(name, "_bucket"))
        return "collected metric named " + GoQuote(name) +
               " collides with previously collected summary named " + GoQuote(base);
      if (it->second.type == MetricType::Histogram)
        return "collected metric named " + GoQuote(name) +
               " collides with previously collected histogram named " + GoQuote(base);
    }
  }
  // Checks the reverse direction: a new histogram "h" clashes with an already filed "h_count".
  // Both directions see only families filed earlier in the same gather, so of a clashing pair, the
  // one that arrives second is reported.
  std::vector<std::string> clashes;
  if (type == MetricType::Summary || type == MetricType::Histogram) {
    clashes.push_back(name + "_count");
    clashes.push_back(name + "_sum");
  }
  if (type == MetricType::Histogram) clashes.push_back(name + "_bucket");
  for (const auto& c : clashes)
    if (byName.count(c))
      return "collected histogram or summary named " + GoQuote(name) +
             " collides with previously collected metric named " + GoQuote(c);
  return "";
}

// Checks one series and files it under its family. Returns the error text,
// empty when the series was accepted.
std::string ProcessMetric(const MetricFamily& f, prometheus::ClientMetric m,
                          std::map<std::string, MetricFamily>* byName,
                          std::set<std::string>* seen) {
  // The name and UTF-8 checks run before anything is filed, so a series refused here leaves byName
  // untouched.
  if (!ValidMetricName(f.name)) return GoQuote(f.name) + " is not a valid metric name";
  for (const auto& l : m.label)
    if (!util::ValidUTF8(l.value)) return "label value " + GoQuote(l.value) + " is not valid UTF-8";

  // m is a by-value copy, so the caller's family is not reordered; from here on, the error text,
  // the duplicate-name scan, the key and SeriesLess all see labels in name order.
  std::stable_sort(m.label.begin(), m.label.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::string text = CompactTextString(ToProto(m, f.type));
  const std::string quoted = GoQuote(f.name);

  // Help and type are compared with the first family of this name filed during this gather; the
  // suffix check runs only when the name is new.
  auto it = byName->find(f.name);
  if (it != byName->end()) {
    if (it->second.help != f.help)
      return "collected metric " + f.name + " " + text + " has help " + GoQuote(f.help) +
             " but should have " + GoQuote(it->second.help);
    if (it->second.type != f.type)
      return "collected metric " + f.name + " " + text + " " + ShouldBe(it->second.type);
  } else {
    std::string err = CheckSuffixCollisions(f.name, f.type, *byName);
    if (!err.empty()) return err;
    // Only name, help and type are copied; series are appended one at a time below, once each
    // passes every check.
    MetricFamily fam;
    fam.name = f.name;
    fam.help = f.help;
    fam.type = f.type;
    it = byName->emplace(f.name, std::move(fam)).first;
  }

  const std::string* previous = nullptr;
  for (const auto& l : m.label) {
    // Labels are sorted by name, so a repeated name sits right after its twin, and comparing each
    // name with the previous one finds every duplicate.
    if (previous != nullptr && *previous == l.name)
      return "collected metric " + quoted + " { " + text +
             "} has two or more labels with the same name: " + l.name;
    if (!ValidLabelName(l.name))
      return "collected metric " + quoted + " { " + text +
             "} has a label with an invalid name: " + l.name;
    // Summary quantiles are carried in the summary value itself, so an explicit "quantile" label
    // on a summary series is refused.
    if (f.type == MetricType::Summary && l.name == "quantile")
      return "collected metric " + quoted + " { " + text +
             "} must not have an explicit \"quantile\" label";
    previous = &l.name;
  }

  // Names are ASCII and values valid UTF-8, so 0xFF never occurs inside them.
  std::string key = f.name;
  // Example: family "x" with label a="b" gives "x", 0xFF, "a", 0xFF, "b". A nonzero timestamp is
  // appended, so the same labels at two timestamps count as two series; a zero timestamp adds
  // nothing.
  for (const auto& l : m.label) key += '\xff' + l.name + '\xff' + l.value;
  if (m.timestamp_ms != 0) key += "\xff@" + std::to_string(m.timestamp_ms);
  if (!seen->insert(key).second)
    return "collected metric " + quoted + " { " + text +
           "} was collected before with the same name and label values";

  it->second.metric.push_back(std::move(m));
  return "";
}

// Series order of the page: by label values in label-name order; series
// with fewer labels first; among equals, by timestamp with "none" last.
bool SeriesLess(const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
  // Values are compared by position, which relies on labels having been sorted by name in
  // ProcessMetric. Example: id="10" sorts before id="9" because "10" < "9" as text.
  if (a.label.size() != b.label.size()) return a.label.size() < b.label.size();
  for (size_t i = 0; i < a.label.size(); ++i)
    if (a.label[i].value != b.label[i].value) return a.label[i].value < b.label[i].value;
  // A zero timestamp means none: such an a is never less, and any timestamped a is less than a b
  // without one, so untimestamped series go last.
  if (a.timestamp_ms == 0) return false;
  if (b.timestamp_ms == 0) return true;
  return a.timestamp_ms < b.timestamp_ms;
}

// A single error is returned as is; two or more become "N error(s) occurred:" followed by one "\n*
// " line per error, in the order they were gathered.
std::string JoinErrors(const std::vector<std::string>& errs) {
  if (errs.size() == 1) return errs[0];
  std::string out = std::to_string(errs.size()) + " error(s) occurred:";
  for (const auto& e : errs) out += "\n* " + e;
  return out;
}

}  // namespace

util::Error Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return util::Error::New("cannot register a nil collector");
  // Describe runs before mu_ is taken, so a collector's Describe is not called while the registry
  // is locked.
  DescSink descs;
  c->Describe(descs);

  std::lock_guard<std::mutex> lock(mu_);
  // Checking pointer identity first covers unchecked collectors too, which never reach the key
  // check below.
  if (std::find(collectors_.begin(), collectors_.end(), c) != collectors_.end())
    return util::Error::New("duplicate metrics collector registration attempted");

  std::map<std::string, std::string> oldDims, newDims;
  // emplace keeps the first key per name; every earlier description of a name passed this same
  // comparison, so they all agree.
  for (const auto& d : descs_) oldDims.emplace(d.name, DimKey(d));
  std::set<std::string> names;
  std::string duplicateDescErr;
  for (const auto& d : descs) {
    std::string invalid = InvalidDesc(d);
    if (!invalid.empty())
      return util::Error::New("descriptor " + DescString(d) + " is invalid: " + invalid);
    // Only the first overlapping description is recorded, and it is reported only after the key
    // check. Registering the same descriptions again therefore reports a duplicate collector
    // instead.
    if (oldDims.count(d.name) && duplicateDescErr.empty())
      duplicateDescErr =
          "descriptor " + DescString(d) +
          " already exists with the same fully-qualified name and const label values";
    names.insert(d.name);
    auto old = oldDims.find(d.name);
    if (old != oldDims.end()) {
      if (old->second != DimKey(d))
        return util::Error::New(
            "a previously registered descriptor with the same fully-qualified name as " +
            DescString(d) + " has different label names or a different help string");
    } else {
      // Within one collector, descriptions of a name that is new to the registry must agree with
      // each other.
      auto [seen, inserted] = newDims.emplace(d.name, DimKey(d));
      if (!inserted && seen->second != DimKey(d))
        return util::Error::New(
            "descriptors reported by collector have inconsistent label names or help strings "
            "for the same fully-qualified name, offending descriptor: " +
            DescString(d));
    }
  }

  // A collector that describes nothing is unchecked: nothing to compare.
  if (names.empty()) {
    // An unchecked collector gets no key and adds no descriptions, so two different ones never
    // clash; their output is checked only in Gather.
    collectors_.push_back(std::move(c));
    return {};
  }
  std::string key;
  // names is a std::set, so the key holds the sorted distinct names, each followed by 0xFF:
  // {"b","a"} gives "a", 0xFF, "b", 0xFF whatever the description order.
  for (const auto& n : names) key += n + '\xff';
  if (std::find(collectorKeys_.begin(), collectorKeys_.end(), key) != collectorKeys_.end())
    return util::Error::New("duplicate metrics collector registration attempted");
  if (!duplicateDescErr.empty()) return util::Error::New(duplicateDescErr);

  collectorKeys_.push_back(key);
  descs_.insert(descs_.end(), descs.begin(), descs.end());
  collectors_.push_back(std::move(c));
  return {};
}

util::Error Registry::Gather(const util::Context& ctx, std::vector<MetricFamily>* out) const {
  // Clearing first keeps out empty on every error return.
  out->clear();
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The list is copied under the lock, and collection runs without mu_, so Register is not held
    // up by a slow collector.
    collectors = collectors_;
  }

  std::vector<std::string> errs;
  // All collectors write into one sink, so families of the same name from different collectors
  // arrive as separate entries and are merged by ProcessMetric.
  Sink sink;
  for (const auto& c : collectors) {
    // A throwing collector must not take the scrape's task down with it.
    try {
      c->Collect(ctx, sink);
    } catch (const std::exception& e) {
      errs.push_back(std::string("collector failed: ") + e.what());
    } catch (...) {
      errs.push_back("collector failed");
    }
  }

  std::map<std::string, MetricFamily> byName;
  std::set<std::string> seen;
  // A family with no series never reaches ProcessMetric, so it never enters byName and does not
  // appear in the output.
  for (const auto& f : sink) {
    for (const auto& m : f.metric) {
      std::string err = ProcessMetric(f, m, &byName, &seen);
      if (!err.empty()) errs.push_back(std::move(err));
    }
  }
  // A single error from any collector or series discards every family.
  if (!errs.empty()) return util::Error::New(JoinErrors(errs));

  // byName is a std::map, so families come out in name order; stable_sort keeps series that
  // compare equal in their arrival order.
  for (auto& [name, fam] : byName) {
    if (fam.metric.empty()) continue;
    std::stable_sort(fam.metric.begin(), fam.metric.end(), SeriesLess);
    out->push_back(std::move(fam));
  }
  return {};
}

}  // namespace prom
