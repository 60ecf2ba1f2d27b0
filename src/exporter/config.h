// The server settings (logging, listen address and port, metrics path), the
// --config/-c flag and the reader that lays the settings file over the
// defaults.
#ifndef CORVANE_EXPORTER_CONFIG_H_
#define CORVANE_EXPORTER_CONFIG_H_

#include <cstdint>
#include <string>

#include "cli/cli.h"
#include "logger/logger.h"

namespace exporter {

struct Config {
  logger::Config Logging;   // `log`
  std::string Address;      // `address`; empty means every interface
  int64_t Port = 0;         // `port`
  std::string MetricsPath;  // `metricsPath`
};

// debug, /var/log/exporter.log, 10MB, 168h; 127.0.0.1:8080; /metrics.
Config DefaultConfig();

// Lays the YAML file at `path` over *cfg: keys in the file replace values,
// absent keys keep them. Never fails: a file that cannot be read leaves
// *cfg as it is, a file that does not parse keeps what was decoded; both
// are logged ("Failed to read config file: ...", "Failed to parse config
// file: ...", then "Use default config").
void LoadCommonConfig(const std::string& path, Config* cfg);

// Gives the help flag its short letter -h and declares --config/-c.
// Registration phase.
void RegisterFlags(cli::App& app);
// The --config value; empty until the command line is parsed.
const std::string& FlagConfigPath();

}  // namespace exporter

#endif  // CORVANE_EXPORTER_CONFIG_H_
