// The settings file, through every reader: the BMC section loader, the
// server settings, the scrape settings, the additions and fleet mode.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/settings.h"
#include "exporter/config.h"
#include "fuzz_util.h"

namespace {

// One file per process, rewritten for every input.
const std::string& Path() {
  static const std::string path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string p = std::string(dir) + "/corvane-config-fuzz-" + std::to_string(getpid()) + ".yaml";
    std::atexit([] { std::remove(Path().c_str()); });
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  const std::string& path = Path();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  config::Config bmc;
  (void)config::LoadBMCConfig(path, &bmc);
  bmc.GetBMC();

  exporter::Config common = exporter::DefaultConfig();
  exporter::LoadCommonConfig(path, &common);

  config::Settings settings;
  (void)config::Unpack(path, &settings);

  config::ExtraMetrics em;
  (void)config::LoadExtraMetrics(path, &em);
  config::FleetChecks checks;
  checks.collectors = {"bmc", "chassis", "dcmi", "sel", "ipmi"};
  config::FleetSettings fleet;
  (void)config::LoadFleetSettings(path, checks, &fleet);
  return 0;
}
