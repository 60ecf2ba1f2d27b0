// The server settings (logging, listen address and port, metrics path), the
// --config/-c flag and the reader that lays the settings file over the
// defaults. The keys and their defaults are the settings reader's
// (config/settings.h); these are the designed names for them.
#ifndef CORVANE_EXPORTER_CONFIG_H_
#define CORVANE_EXPORTER_CONFIG_H_

#include <string>

#include "cli/cli.h"
#include "config/settings.h"

namespace exporter {

using Config = config::ServerConfig;

// debug, /var/log/exporter.log, 10MB, 168h; 127.0.0.1:8080; /metrics.
inline Config DefaultConfig() { return config::DefaultServerConfig(); }

// Lays the YAML file at `path` over *cfg (config::LoadServerConfig): never
// fails; what went wrong is logged.
inline void LoadCommonConfig(const std::string& path, Config* cfg) {
  config::LoadServerConfig(path, cfg);
}

// Gives the help flag its short letter -h and declares --config/-c.
// Registration phase.
void RegisterFlags(cli::App& app);
// The --config value; empty until the command line is parsed.
const std::string& FlagConfigPath();

}  // namespace exporter

#endif  // CORVANE_EXPORTER_CONFIG_H_
