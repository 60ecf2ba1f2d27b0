// "mc info" and "lan print" output into the BMC identity and network health.
#include <cstdlib>

#include "fuzz_util.h"
#include "ipmi/parse.h"
#include "metrics/basic_info.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  std::string_view text = fuzz::Text(data, size);
  // Label values must stay valid UTF-8 whatever bytes the BMC sends.
  for (const auto& [key, value] : metrics::parseIPMIInfo(ipmi::ParseMCInfo(text))) {
    if (!util::ValidUTF8(value)) std::abort();
  }
  double health = metrics::parseNetworkStatus(ipmi::ParseLANPrint(text));
  if (health != 0 && health != 0.5 && health != 1) std::abort();
  return 0;
}
