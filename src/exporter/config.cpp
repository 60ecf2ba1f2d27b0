/*
 * Keeps the --config value in a string that is never destroyed, and registers that flag with
 * config::kConfigPath as its default, plus -h for help.
 */
#include "exporter/config.h"

#include "config/config.h"

namespace exporter {
namespace {

std::string& ConfigPathFlag() {
  static std::string* v = new std::string();
  return *v;
}

}  // namespace

void RegisterFlags(cli::App& app) {
  app.HelpFlag().Short('h');
  app.Flag("config", "Configuration file")
      .Short('c')
      .Default(config::kConfigPath)
      .String(&ConfigPathFlag());
}

const std::string& FlagConfigPath() { return ConfigPathFlag(); }

}  // namespace exporter
