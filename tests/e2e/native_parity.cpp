// Reads what a BMC answered (a capture, see src/rmcp/sdr_capture.h) through
// the native sensor and event-log walks, and sets the records beside what
// ipmitool printed for the same BMC:
//   native_parity CAPTURE ELIST_FULL ELIST_COMPACT SEL_LIST
// Prints one line per difference and exits 1 when there is any; prints the
// counts compared and exits 0 otherwise.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rmcp/sdr_capture.h"
#include "rmcp/sdr_parity.h"
#include "rmcp/sel_reader.h"
#include "rmcp/sensor_reader.h"

namespace {

std::string Read(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "native_parity: cannot read %s\n", path);
    std::exit(2);
  }
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: native_parity CAPTURE ELIST_FULL ELIST_COMPACT SEL_LIST\n");
    return 2;
  }
  rmcp::Capture c;
  if (util::Error err = rmcp::ParseCapture(Read(argv[1]), &c)) {
    std::fprintf(stderr, "native_parity: %s\n", err.Text().c_str());
    return 2;
  }
  rmcp::CapturedBMC bmc(std::move(c));
  const util::Context ctx = util::Context::Background();
  bmc::SensorList sensors;
  std::vector<bmc::SELEntry> entries;
  rmcp::SensorReader sensorReader;
  rmcp::EventLogReader logReader;
  if (util::Error err = sensorReader.GetSensors(ctx, bmc, &sensors)) {
    std::fprintf(stderr, "native_parity: sensors: %s\n", err.Text().c_str());
    return 2;
  }
  if (util::Error err = logReader.GetSELEntries(ctx, bmc, &entries)) {
    std::fprintf(stderr, "native_parity: event log: %s\n", err.Text().c_str());
    return 2;
  }

  std::vector<std::string> full = rmcp::ShowSensors(sensors, bmc::Sensor::Record::kFull);
  std::vector<std::string> compact = rmcp::ShowSensors(sensors, bmc::Sensor::Record::kCompact);
  std::vector<std::string> native;
  for (const auto& e : entries) native.push_back(rmcp::ShowEntry(e));
  std::vector<std::string> diffs;
  for (auto d :
       {rmcp::Differences("full sensor", full, rmcp::ShowPrintedSensors(Read(argv[2]))),
        rmcp::Differences("compact sensor", compact, rmcp::ShowPrintedSensors(Read(argv[3]))),
        rmcp::Differences("entry", native, rmcp::ShowPrintedEntries(Read(argv[4])))})
    diffs.insert(diffs.end(), d.begin(), d.end());
  for (const auto& d : diffs) std::printf("%s\n", d.c_str());
  if (!diffs.empty()) return 1;
  std::printf("equal: %zu full and %zu compact sensors, %zu entries\n", full.size(), compact.size(),
              native.size());
  return 0;
}
