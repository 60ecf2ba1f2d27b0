/*
 * Parses settings text into a yaml-cpp node tree and reads scalars, sequences and mappings out of
 * it into typed values, collecting error lines worded like Go's YAML reader. ParseFirst first
 * rejects bad UTF-8 and control bytes. It then runs a parser whose event handler ignores every
 * event, only to learn whether a document exists, and only then builds nodes with YAML::Load. Each
 * Decoder method leaves its target untouched on a null node and, on a wrong type, appends a
 * message to errors_ through TypeError, whose tag comes from Resolve. Err joins all messages noted
 * so far.
 */
#include "config/yamlutil.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <sstream>

#include "util/strconv.h"

namespace config::yamlutil {
namespace {

// Only asks whether a document starts; the nodes are built by YAML::Load.
class NullHandler : public YAML::EventHandler {
 public:
  // Every callback is empty: running the parser with this handler only consumes one document,
  // throwing on a syntax error.
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The YAML stream must be UTF-8 without control characters other than tab,
// line feed and carriage return.
util::Error CheckCharacters(std::string_view s) {
  // Walks the text one character at a time: ASCII bytes are checked directly, multi-byte sequences
  // by their lead and continuation bytes.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Refuses C0 controls other than tab, LF and CR, and DEL; a NUL or 0x1B byte fails here.
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
        return util::Error::New("yaml: control characters are not allowed");
      }
      ++i;
      continue;
    }
    // Sequence length from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4; a
    // stray continuation byte (10xxxxxx) or a byte from 0xF8 up gives 0.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // 0xC0 and 0xC1 can only begin overlong two-byte forms of ASCII, so they are refused as lead
    // bytes.
    if (n == 0 || (n == 2 && c < 0xC2))
      return util::Error::New("yaml: invalid leading UTF-8 octet");
    // A sequence cut off by the end of the text, such as a lone final 0xE2, fails here before any
    // s[i + k] is read, keeping those reads in range.
    if (i + n > s.size()) return util::Error::New("yaml: incomplete UTF-8 octet sequence");
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        return util::Error::New("yaml: invalid trailing UTF-8 octet");
      }
    }
    i += n;
  }
  return {};
}

std::string LinePrefix(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0) return "yaml: ";
  return "yaml: line " + std::to_string(mark.line + 1) + ": ";
}

// Both a node that was never defined and an explicit null count as null.
bool IsNullNode(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// util::ParseInt returning no error means the text is an integer, with *v set, hence the negation;
// empty text never counts.
bool IsPlainInt(const std::string& s, int64_t* v) {
  if (s.empty()) return false;
  return !util::ParseInt(s, 0, v);
}

// Accepts the listed infinity and NaN words, or an optional sign, digits with an optional fraction
// and an optional exponent. At least one mantissa digit is needed, so "." and "-" are not floats
// while "1.", ".5" and "1e3" are.
bool IsPlainFloat(const std::string& s) {
  static const char* const kSpecial[] = {".inf", "+.inf", "-.inf", ".Inf", "+.Inf", "-.Inf",
                                         ".INF", "+.INF", "-.INF", ".nan", ".NaN",  ".NAN"};
  for (const char* sp : kSpecial) {
    if (s == sp) return true;
  }
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  // An exponent marker needs at least one digit after it: "1e" and "1e+" return false.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  // Trailing text such as "1.5x" makes the value a string.
  return i == s.size();
}

// The tag a YAML reader resolves for a node: "!!str", "!!int", ...
std::string Resolve(const YAML::Node& n) {
  // Order matters: collections first, then null nodes, then explicit core tags, then the "!" tag
  // yaml-cpp gives non-plain scalars. Only plain scalars reach the word checks, so "10" resolves
  // to !!int, '10' to !!str, "1.5" to !!float and "ten" to !!str.
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (IsNullNode(n)) return "!!null";
  const std::string& tag = n.Tag();
  static const std::string kCore = "tag:yaml.org,2002:";
  // A long core tag such as "tag:yaml.org,2002:int" is shortened to "!!int".
  if (tag.rfind(kCore, 0) == 0) return "!!" + tag.substr(kCore.size());
  if (tag == "!") return "!!str";  // quoted
  const std::string& s = n.Scalar();
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return "!!bool";
  }
  int64_t v;
  // v is needed only by IsPlainInt's signature.
  if (IsPlainInt(s, &v)) return "!!int";
  if (IsPlainFloat(s)) return "!!float";
  return "!!str";
}

// At most 10 bytes of the value, cut on a character boundary.
std::string ShortValue(const std::string& v) {
  // Values up to 10 bytes stay whole; longer ones keep at most 7 bytes plus "...", 10 bytes in
  // all.
  if (v.size() <= 10) return v;
  size_t cut = 7;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  return v.substr(0, cut) + "...";
}

}  // namespace

// Outputs are reset first, so every early return leaves *root null and *present false.
util::Error ParseFirst(std::string_view text, YAML::Node* root, bool* present) {
  *root = YAML::Node();
  *present = false;
  if (util::Error err = CheckCharacters(text)) return err;
  try {
    // The text is copied once into a string; the probing parser reads it through a stream and
    // YAML::Load then parses the same copy again from its start.
    std::string copy(text);
    std::istringstream in(copy);
    YAML::Parser parser(in);
    NullHandler handler;
    // No document, as in an empty or comment-only text, is a success with *present false.
    if (!parser.HandleNextDocument(handler)) return {};
    *present = true;
    *root = YAML::Load(copy);
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion is caught before its base YAML::Exception so the message names the depth
    // limit; other yaml-cpp errors give their own mark and message, and any other standard
    // exception gets only the "yaml: " prefix.
    return util::Error::New(LinePrefix(e.mark) + "exceeded max depth of " +
                            std::to_string(e.depth()));
  } catch (const YAML::Exception& e) {
    return util::Error::New(LinePrefix(e.mark) + e.msg);
  } catch (const std::exception& e) {
    return util::Error::New(std::string("yaml: ") + e.what());
  }
  return {};
}

void Decoder::TypeError(const YAML::Node& n, std::string_view type) {
  std::string tag = Resolve(n);
  std::string value;
  if (tag != "!!map" && tag != "!!seq") value = " `" + ShortValue(n.Scalar()) + "`";
  std::string line = n.Mark().is_null() ? "" : "line " + std::to_string(n.Mark().line + 1) + ": ";
  errors_.push_back(line + "cannot unmarshal " + tag + value + " into " + std::string(type));
}

// Any scalar is taken as its raw text, so numbers and booleans become strings too; only
// collections are type errors.
void Decoder::String(const YAML::Node& n, std::string* out) {
  if (IsNullNode(n)) return;
  if (n.IsScalar()) {
    *out = n.Scalar();
  } else {
    TypeError(n, "string");
  }
}

// Needs both the resolved !!int tag and a successful parse: a quoted '42' resolves to !!str and
// fails.
void Decoder::Int(const YAML::Node& n, int64_t* out) {
  if (IsNullNode(n)) return;
  int64_t v = 0;
  if (Resolve(n) == "!!int" && IsPlainInt(n.Scalar(), &v)) {
    *out = v;
    return;
  }
  TypeError(n, "int");
}

void Decoder::Bool(const YAML::Node& n, bool* out) {
  if (IsNullNode(n)) return;
  std::string tag = Resolve(n);
  // Collections get an empty s, which then matches neither branch and becomes a type error.
  const std::string& s = n.IsScalar() ? n.Scalar() : std::string();
  if (tag == "!!bool") {
    *out = s == "true" || s == "True" || s == "TRUE";
    return;
  }
  // yes/no/on/off and the single letters resolve to !!str under the core rules, so they are
  // matched here; quoted forms such as 'yes' are accepted as well.
  if (tag == "!!str") {
    static const char* const kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static const char* const kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    for (const char* w : kTrue) {
      if (s == w) {
        *out = true;
        return;
      }
    }
    for (const char* w : kFalse) {
      if (s == w) {
        *out = false;
        return;
      }
    }
  }
  TypeError(n, "bool");
}

// A bare integer counts nanoseconds, so 1000000000 is one second; a string goes to
// util::ParseDuration, where no error means success. Floats and bools are type errors.
void Decoder::Duration(const YAML::Node& n, util::Duration* out) {
  if (IsNullNode(n)) return;
  std::string tag = Resolve(n);
  int64_t v = 0;
  if (tag == "!!int" && IsPlainInt(n.Scalar(), &v)) {
    *out = util::Duration(v);
    return;
  }
  if (tag == "!!str") {
    util::Duration d{0};
    if (!util::ParseDuration(n.Scalar(), &d)) {
      *out = d;
      return;
    }
  }
  TypeError(n, "time.Duration");
}

void Decoder::Strings(const YAML::Node& n, std::vector<std::string>* out) {
  if (IsNullNode(n)) return;
  if (!n.IsSequence()) {
    TypeError(n, "[]string");
    return;
  }
  // Entries are gathered in a local vector, so one bad entry leaves *out unchanged; null entries
  // become empty strings and every bad entry is reported.
  std::vector<std::string> items;
  bool ok = true;
  for (const YAML::Node& item : n) {
    if (IsNullNode(item)) {
      items.emplace_back();
    } else if (item.IsScalar()) {
      items.push_back(item.Scalar());
    } else {
      TypeError(item, "string");
      ok = false;
    }
  }
  if (ok) *out = std::move(items);
}

bool Decoder::Map(const YAML::Node& n, std::string_view type,
                  const std::function<void(const std::string&, const YAML::Node&)>& field) {
  if (IsNullNode(n)) return false;
  if (!n.IsMap()) {
    TypeError(n, type);
    return false;
  }
  std::map<std::string, int> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    // The iterator hands out a temporary pair: keep copies, not references.
    YAML::Node key = it->first;
    YAML::Node value = it->second;
    // Keys that are not scalars are skipped without an error.
    if (!key.IsScalar()) continue;
    int line = key.Mark().line + 1;
    auto [prev, inserted] = seen.emplace(key.Scalar(), line);
    if (!inserted) {
      errors_.push_back("line " + std::to_string(line) + ": mapping key " +
                        util::Quote(key.Scalar()) + " already defined at line " +
                        std::to_string(prev->second));
      continue;
    }
    field(key.Scalar(), value);
  }
  // True for any mapping, even when entries inside it raised errors.
  return true;
}

util::Error Decoder::Err() const {
  if (errors_.empty()) return {};
  std::string text = "yaml: ";
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) text += "; ";
    text += errors_[i];
  }
  return util::Error::New(text);
}

}  // namespace config::yamlutil
