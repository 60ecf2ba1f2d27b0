// Decoding of YAML settings files into records, key by key. Errors name the
// line, the value and the wanted type ("yaml: line 3: cannot unmarshal !!str
// `ten` into time.Duration", the wording of the YAML reader of Go programs),
// so that operators see what is wrong and where.
#ifndef CORVANE_CONFIG_YAMLUTIL_H_
#define CORVANE_CONFIG_YAMLUTIL_H_

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/duration.h"
#include "util/error.h"

namespace config::yamlutil {

// Parses the first YAML document of `text` into *root. *present tells
// whether the text held a document at all (an empty or comment-only text
// holds none; *root is then null). Syntax errors read "yaml: line N: ...".
util::Error ParseFirst(std::string_view text, YAML::Node* root, bool* present);

// Reads nodes into typed values. A value of the wrong type is noted and
// leaves its target alone; decoding goes on with the other keys, so values
// that do decode are stored whatever their place in the file. A null value
// ("key:" or "key: ~") leaves its target alone, so a default stays.
class Decoder {
 public:
  // Any scalar gives its text.
  void String(const YAML::Node& n, std::string* out);
  // A YAML integer (decimal, 0x, 0o, 0b).
  void Int(const YAML::Node& n, int64_t* out);
  // true/false, also the older yes/no/on/off words.
  void Bool(const YAML::Node& n, bool* out);
  // A bare integer counts nanoseconds; a text is read as "1m30s".
  void Duration(const YAML::Node& n, util::Duration* out);
  // A sequence of scalars, each giving its text. *out is replaced only when
  // every entry decodes.
  void Strings(const YAML::Node& n, std::vector<std::string>* out);
  // Calls field(key, value) for each entry of a mapping in file order. A
  // key given twice is an error and the second one is skipped. Returns
  // false (with an error noted unless the node is null) when `n` is not a
  // mapping. `type` names the record in error texts.
  bool Map(const YAML::Node& n, std::string_view type,
           const std::function<void(const std::string& key, const YAML::Node& value)>& field);

  // No error, or "yaml: <first>; <second>..." listing every problem.
  util::Error Err() const;
  // How many problems were noted so far.
  size_t Errors() const { return errors_.size(); }
  // Each problem noted so far, with its line ("line 3: cannot ...").
  const std::vector<std::string>& List() const { return errors_; }

 private:
  void TypeError(const YAML::Node& n, std::string_view type);
  std::vector<std::string> errors_;
};

}  // namespace config::yamlutil

#endif  // CORVANE_CONFIG_YAMLUTIL_H_
