#include "exporter/config.h"

#include <chrono>

#include "config/config.h"
#include "config/yamlutil.h"
#include "util/io.h"

namespace exporter {
namespace {

std::string& ConfigPathFlag() {
  static std::string* v = new std::string();
  return *v;
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.Logging.Level = "debug";
  c.Logging.LogPath = "/var/log/exporter.log";
  c.Logging.MaxSize = "10MB";
  c.Logging.MaxAge = std::chrono::hours(168);
  c.Address = "127.0.0.1";
  c.Port = 8080;
  c.MetricsPath = "/metrics";
  return c;
}

void LoadCommonConfig(const std::string& path, Config* cfg) {
  std::string text;
  if (util::Error err = util::ReadFile(path, &text)) {
    logger::Error("Failed to read config file: " + err.Text());
    logger::Info("Use default config");
    return;
  }

  YAML::Node root;
  bool present = false;
  util::Error err = config::yamlutil::ParseFirst(text, &root, &present);
  if (!err) {
    config::yamlutil::Decoder d;
    d.Map(root, "exporter.Config", [&](const std::string& key, const YAML::Node& v) {
      if (key == "log") {
        d.Map(v, "logger.Config", [&](const std::string& k, const YAML::Node& lv) {
          if (k == "level")
            d.String(lv, &cfg->Logging.Level);
          else if (k == "log_path")
            d.String(lv, &cfg->Logging.LogPath);
          else if (k == "max_size")
            d.String(lv, &cfg->Logging.MaxSize);
          else if (k == "max_age")
            d.Duration(lv, &cfg->Logging.MaxAge);
        });
      } else if (key == "address") {
        d.String(v, &cfg->Address);
      } else if (key == "port") {
        d.Int(v, &cfg->Port);
      } else if (key == "metricsPath") {
        d.String(v, &cfg->MetricsPath);
      }
    });
    err = d.Err();
  }
  if (err) {
    logger::Error("Failed to parse config file: " + err.Text());
    logger::Info("Use default config");
    return;
  }
  logger::Info("Loaded config file from: " + path);
  logger::Info("CommonConfig file loaded");
}

void RegisterFlags(cli::App& app) {
  app.HelpFlag().Short('h');
  app.Flag("config", "Configuration file")
      .Short('c')
      .Default(config::kConfigPath)
      .String(&ConfigPathFlag());
}

const std::string& FlagConfigPath() { return ConfigPathFlag(); }

}  // namespace exporter
