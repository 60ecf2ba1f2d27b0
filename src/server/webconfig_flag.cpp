#include "server/webconfig_flag.h"

#include "logger/logger.h"
#include "openssl/openssl.h"
#include "webconfig/serving.h"
#include "webconfig/webconfig.h"

namespace server {
namespace {

std::string& WebConfigFlag() {
  static std::string* v = new std::string();
  return *v;
}

}  // namespace

void RegisterWebConfigFlag(cli::App& app) {
  app.Flag("web.config.file",
           "Path to a web configuration file (the exporter toolkit's format) that can enable TLS "
           "or authentication.")
      .String(&WebConfigFlag());
}

const std::string& FlagWebConfigFile() { return WebConfigFlag(); }

util::Error ApplyWebConfig(http::Options* opts, bool* tls) {
  *tls = false;
  const std::string& path = FlagWebConfigFile();
  if (path.empty()) return {};
  if (util::Error err = openssl::Load()) return err;
  webconfig::Config cfg;
  if (util::Error err = webconfig::Load(path, &cfg)) return err;
  // Renewed certificates are picked up at the next connection.
  auto report = [](const util::Error& err) {
    if (err) {
      logger::Error("Failed to reload the TLS certificate, keeping the previous one: " +
                    err.Text());
    } else {
      logger::Info("TLS certificate reloaded");
    }
  };
  if (util::Error err = webconfig::Apply(cfg, report, opts)) {
    return err.Wrap("web config file " + path + ": ");
  }
  *tls = cfg.TLSEnabled;
  logger::Info("Loaded web config file from: " + path);
  return {};
}

}  // namespace server
