#include "config/config.h"

#include <sys/stat.h>

#include <chrono>

#include "config/yamlutil.h"
#include "logger/logger.h"
#include "util/io.h"
#include "util/uri.h"

namespace config {
namespace {

constexpr util::Duration kDefaultTimeout = std::chrono::seconds(10);
constexpr util::Duration kDefaultCacheTTL = std::chrono::seconds(30);
// The scrape URI in force when the command line gives none or a bad one.
constexpr const char* kDefaultScrapeURI = "";

std::string& ScrapeURIFlag() {
  static std::string* v = new std::string();
  return *v;
}

bool& InsecureFlag() {
  static bool v = false;
  return v;
}

void DecodeBMC(yamlutil::Decoder& d, const YAML::Node& n, BMCConfig* b) {
  d.Map(n, "config.BMCConfig", [&](const std::string& key, const YAML::Node& v) {
    if (key == "host")
      d.String(v, &b->Host);
    else if (key == "user")
      d.String(v, &b->User);
    else if (key == "password")
      d.String(v, &b->Password);
    else if (key == "password_file")
      d.String(v, &b->PasswordFile);
    else if (key == "timeout")
      d.Duration(v, &b->Timeout);
    else if (key == "retries")
      d.Int(v, &b->Retries);
    else if (key == "cache_ttl")
      d.Duration(v, &b->CacheTTL);
  });
}

}  // namespace

std::shared_ptr<BMCConfig> Config::GetBMC() const {
  if (BMC) return BMC;
  return std::make_shared<BMCConfig>();
}

util::Error LoadBMCConfig(const std::string& path, Config* out) {
  std::string text;
  util::ReadStage stage;
  if (util::Error err = util::ReadFile(path, &text, &stage)) {
    return err.Wrap(stage == util::ReadStage::kOpen ? "无法打开配置文件: " : "读取配置失败: ");
  }

  YAML::Node root;
  bool present = false;
  if (util::Error err = yamlutil::ParseFirst(text, &root, &present)) {
    return err.Wrap("解析YAML失败: ");
  }
  Config cfg;
  yamlutil::Decoder d;
  d.Map(root, "config.Config", [&](const std::string& key, const YAML::Node& v) {
    if (key != "bmc") return;
    if (!v.IsDefined() || v.IsNull()) {
      cfg.BMC.reset();
      return;
    }
    auto bmc = std::make_shared<BMCConfig>();
    DecodeBMC(d, v, bmc.get());
    cfg.BMC = bmc;
  });
  if (util::Error err = d.Err()) return err.Wrap("解析YAML失败: ");

  if (!cfg.BMC) cfg.BMC = std::make_shared<BMCConfig>();
  if (!cfg.BMC->Password.empty() && !cfg.BMC->PasswordFile.empty()) {
    return util::Error::New("bmc: password and password_file cannot both be given");
  }
  if (cfg.BMC->Timeout == util::Duration::zero()) cfg.BMC->Timeout = kDefaultTimeout;
  // The cache lifetime is also the collectors' refresh period, which must be
  // positive: a negative one is treated as unset.
  if (cfg.BMC->CacheTTL <= util::Duration::zero()) cfg.BMC->CacheTTL = kDefaultCacheTTL;
  *out = std::move(cfg);
  return {};
}

util::Error Unpack(const std::string& path, Settings* s) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    logger::Error(path + " file not found");
    logger::Debug("Use default config");
    return {};
  }
  std::string text;
  util::ReadStage stage;
  if (util::Error err = util::ReadFile(path, &text, &stage)) {
    if (stage == util::ReadStage::kRead) return err.Wrap("yaml: input error: ");
    logger::Error("Failed to open config file: " + err.Text());
    return err;
  }

  YAML::Node root;
  bool present = false;
  if (util::Error err = yamlutil::ParseFirst(text, &root, &present)) return err;
  if (!present) return util::Error::New("EOF");
  yamlutil::Decoder d;
  d.Map(root, "config.Settings", [&](const std::string& key, const YAML::Node& v) {
    if (key == "scrape_uri")
      d.String(v, &s->ScrapeUri);
    else if (key == "insecure")
      d.Bool(v, &s->Insecure);
  });
  return d.Err();
}

void RegisterFlags(cli::App& app) {
  app.Flag("scrape_uri", "Scrape URI").Short('s').String(&ScrapeURIFlag());
  app.Flag("insecure", "Ignore server certificate if using https, Default: false.")
      .Bool(&InsecureFlag());
}

const std::string& FlagScrapeURI() { return ScrapeURIFlag(); }
bool FlagInsecure() { return InsecureFlag(); }

void CheckCommandLine() {
  if (!ScrapeURIFlag().empty()) {
    if (util::Error err = util::ValidateURI(ScrapeURIFlag())) {
      logger::Warn("Invalid scrape uri: " + err.Text());
      logger::Warn(std::string("Use default scrape uri: ") + kDefaultScrapeURI);
      ScrapeURIFlag() = kDefaultScrapeURI;
    }
  }
  if (InsecureFlag()) {
    logger::Warn("Insecure mode enabled, this is not recommended for production use.");
  }
}

}  // namespace config
