// Measures what the ipmi_* sensor families cost per refresh and per scrape:
// reading a 500-sensor "sdr elist full" output into the families (the
// refresh does it under the sensor collector's lock), copying the families
// into a scrape's sink (the hand-over), and encoding them as text (their
// share of the page). The 500 lines are the real outputs in testdata/sdr/,
// repeated with numbered names. Prints "key value" lines; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ipmi/parse.h"
#include "metrics/sdr.h"
#include "prom/encode.h"
#include "util/io.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> FixtureLines() {
  std::vector<std::string> lines;
  for (const char* f :
       {"dell_r510_idrac6_elist_all_1.txt", "hpe_dl360g10_ilo5_1.txt", "supermicro_x10srh_1.txt",
        "openbmc_witherspoon_partial_1.txt", "sim_vendor_sdr_elist_full.txt"}) {
    std::string text;
    if (util::Error err = util::ReadFile(std::string(CORVANE_TESTDATA) + "/sdr/" + f, &text)) {
      std::fprintf(stderr, "sdr_bench: %s\n", err.Text().c_str());
      std::exit(1);
    }
    for (size_t start = 0; start < text.size();) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      if (nl > start && text.find('@', start) > nl) lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
  }
  return lines;
}

std::string Output(const std::vector<std::string>& lines, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%03d-", i);
    out += prefix + lines[i % lines.size()] + "\n";
  }
  return out;
}

template <typename F>
void Time(const char* key, int runs, F f) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%s_us_median %.1f\n%s_us_p99 %.1f\n", key, us[us.size() / 2], key,
              us[us.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  const int sensors = argc > 1 ? std::atoi(argv[1]) : 500;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 2000;
  const std::string output = Output(FixtureLines(), sensors);

  metrics::SDRFamilies fams = metrics::SDRFamiliesOf(ipmi::ParseSDRElist(output));
  size_t series = 0;
  for (const auto& f : fams.families) series += f.metric.size();
  std::printf("sensors %d\noutput_bytes %zu\nseries %zu\npage_bytes %zu\n", sensors, output.size(),
              series, prom::EncodeText(fams.families).size());

  Time("parse", runs, [&] { metrics::SDRFamiliesOf(ipmi::ParseSDRElist(output)); });
  Time("handover", runs, [&] {
    prom::Sink sink;
    sink.insert(sink.end(), fams.families.begin(), fams.families.end());
  });
  Time("encode_text", runs, [&] { prom::EncodeText(fams.families); });
  return 0;
}
