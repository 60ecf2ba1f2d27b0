// ipmi_exporter module files as the converter reads them. Whatever it
// converts must be YAML whose modules mapping holds at most as many modules
// as the input, each with a user and password that read back as given.
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "migrate/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::Text(data, size));
  migrate::Conversion c;
  if (migrate::ConvertIpmiExporter(text, "fuzz.yml", &c)) return 0;
  YAML::Node in, out;
  try {
    in = YAML::Load(text)["modules"];
    out = YAML::Load(c.yaml)["modules"];
  } catch (const std::exception&) {
    std::abort();  // the input loaded once already; the output must load
  }
  if (!out.IsMap() || out.size() > in.size()) std::abort();
  for (auto it = out.begin(); it != out.end(); ++it) {
    const YAML::Node given = in[it->first.Scalar()];
    for (const char* k : {"user", "pass"}) {
      const YAML::Node want = given[k];
      const YAML::Node got = it->second[std::string(k) == "pass" ? "password" : k];
      if (want.IsScalar() && got.IsDefined() && got.Scalar() != want.Scalar()) std::abort();
    }
  }
  return 0;
}
