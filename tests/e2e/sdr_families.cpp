// Reads an "sdr elist full" output on standard input and prints the ipmi_*
// sensor families it gives in the text exposition format, followed by a
// comment line with the number of duplicate lines dropped. The end-to-end
// tests feed it what the real ipmitool prints against the simulated BMC.
#include <iostream>
#include <iterator>
#include <string>

#include "ipmi/parse.h"
#include "metrics/sdr.h"
#include "prom/encode.h"

int main() {
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  metrics::SDRFamilies r = metrics::SDRFamiliesOf(ipmi::ParseSDRElist(in));
  std::cout << prom::EncodeText(r.families) << "# duplicates " << r.duplicates << "\n";
  return 0;
}
