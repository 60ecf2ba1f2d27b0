// ipmi_exporter module files as the converter reads them. Whatever it
// converts must be YAML whose modules mapping holds at most as many modules
// as the input, each with a user and password that read back as given.
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <map>
#include <string>

#include "fuzz_util.h"
#include "migrate/convert.h"

namespace {

// The scalar entries of a mapping, first occurrence of each key. (Looking a
// missing key up with operator[] would throw.)
std::map<std::string, YAML::Node> Entries(const YAML::Node& n) {
  std::map<std::string, YAML::Node> out;
  if (!n.IsMap()) return out;
  for (auto it = n.begin(); it != n.end(); ++it)
    if (it->first.IsScalar()) out.emplace(it->first.Scalar(), it->second);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::Text(data, size));
  migrate::Conversion c;
  if (migrate::ConvertIpmiExporter(text, "fuzz.yml", &c)) return 0;
  YAML::Node in, out;
  try {
    in = Entries(YAML::Load(text))["modules"];
    out = Entries(YAML::Load(c.yaml))["modules"];
  } catch (const std::exception&) {
    std::abort();  // the input loaded once already; the output must load
  }
  if (!out.IsMap() || out.size() > in.size()) std::abort();
  auto given = Entries(in);
  for (const auto& [name, module] : Entries(out)) {
    auto want = Entries(given[name]);
    auto got = Entries(module);
    for (const auto& [from, to] : {std::pair{"user", "user"}, std::pair{"pass", "password"}}) {
      if (got.count(to) && (!want[from].IsScalar() || got[to].Scalar() != want[from].Scalar()))
        std::abort();
    }
  }
  return 0;
}
