/*
 * Loads the bmc section of the settings file and owns the process-wide values of --scrape_uri and
 * --insecure. LoadBMCConfig decodes into a local Config and stores it in *out only after the
 * decoder and the collected problems both come back clean. RegisterFlags binds the two flags to
 * function-local statics, the accessors read them, and CheckCommandLine vets them after the parse.
 */
#include "config/config.h"

#include <chrono>

#include "config/settings.h"
#include "config/yamlutil.h"
#include "logger/logger.h"
#include "util/io.h"
#include "util/uri.h"

namespace config {
namespace {

// The scrape URI in force when the command line gives none or a bad one.
constexpr const char* kDefaultScrapeURI = "";

std::string& ScrapeURIFlag() {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static std::string* v = new std::string();
  return *v;
}

bool& InsecureFlag() {
  static bool v = false;
  return v;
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
  Problems problems;
  YAML::Node section;
  // Keys other than bmc are skipped; a null bmc value leaves no section, which is replaced by an
  // empty one below.
  d.Map(root, "config.Config", [&](const std::string& key, const YAML::Node& v) {
    if (key != "bmc") return;
    if (!v.IsDefined() || v.IsNull()) {
      cfg.BMC.reset();
      return;
    }
    auto bmc = std::make_shared<BMCConfig>();
    // As designed, keys that are not the section's are ignored.
    d.Map(v, "config.BMCConfig", [&](const std::string& k, const YAML::Node& kv) {
      DecodeConnectionKey(Section::kBMC, k, kv, "bmc." + k, d, problems, bmc.get());
    });
    cfg.BMC = bmc;
    section = v;
  });
  if (util::Error err = d.Err()) return err.Wrap("解析YAML失败: ");

  // An absent or null section still gets the defaults, so an empty file yields a timeout of 10 s
  // and a cache lifetime of 30 s.
  if (!cfg.BMC) cfg.BMC = std::make_shared<BMCConfig>();
  FinishConnection(Section::kBMC, section, "bmc", problems, cfg.BMC.get());
  if (util::Error err = problems.Err("")) return err;
  *out = std::move(cfg);
  return {};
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
