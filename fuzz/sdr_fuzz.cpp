// "sdr elist full" output into the ipmi_* sensor families. Beyond not
// crashing, what the page needs of them must hold for any input: every label
// value valid UTF-8 and no series twice (either would fail the whole scrape).
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz_util.h"
#include "ipmi/parse.h"
#include "metrics/sdr.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  metrics::SDRFamilies r = metrics::SDRFamiliesOf(ipmi::ParseSDRElist(fuzz::Text(data, size)));
  std::set<std::string> series;
  for (const auto& f : r.families) {
    for (const auto& m : f.metric) {
      std::string key = f.name;
      for (const auto& l : m.label) {
        if (!util::ValidUTF8(l.value)) std::abort();
        key += '\xff' + l.name + '\xff' + l.value;
      }
      if (!series.insert(key).second) std::abort();
    }
  }
  return 0;
}
