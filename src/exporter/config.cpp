#include "exporter/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "config/yamlutil.h"
#include "util/oserror.h"

namespace exporter {
namespace {

std::string& ConfigPathFlag() {
  static std::string* v = new std::string();
  return *v;
}

// os.ReadFile: "open <path>: ..." or "read <path>: ...".
util::Error ReadFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::PathError("open", path, errno);
  char buf[65536];
  util::Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = util::PathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return err;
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
  if (util::Error err = ReadFile(path, &text)) {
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
      .Default(kDefaultConfigPath)
      .String(&ConfigPathFlag());
}

const std::string& FlagConfigPath() { return ConfigPathFlag(); }

}  // namespace exporter
