// /proc/<pid>/stat and /proc/stat as the process collector reads them. A
// stat line that parses has its fields where a second parse of the same
// fields, behind a plain command name, finds them.
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "prom/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  uint64_t btime = 0;
  (void)prom::ParseBootTime(text, &btime);
  prom::ProcStat st;
  if (prom::ParseProcStat(text, &st)) return 0;
  prom::ProcStat again;
  std::string plain = "1 (x)" + std::string(text.substr(text.rfind(')') + 1));
  if (prom::ParseProcStat(plain, &again) || again.utimeTicks != st.utimeTicks ||
      again.stimeTicks != st.stimeTicks || again.startTimeTicks != st.startTimeTicks ||
      again.vsizeBytes != st.vsizeBytes || again.rssPages != st.rssPages)
    std::abort();
  return 0;
}
