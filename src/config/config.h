// The BMC section of the settings file, the scrape settings and the flags
// --scrape_uri/-s and --insecure.
#ifndef CORVANE_CONFIG_CONFIG_H_
#define CORVANE_CONFIG_CONFIG_H_

#include <cstdint>
#include <memory>
#include <string>

#include "cli/cli.h"
#include "util/duration.h"
#include "util/error.h"

namespace config {

// The fixed settings file: the `bmc` section is always read from it, the
// other settings too unless --config names another file.
inline constexpr const char* kConfigPath = "/etc/travik-exporter/corvane.yaml";

// The `bmc` section.
struct BMCConfig {
  std::string Host;
  std::string User;
  std::string Password;
  util::Duration Timeout{0};   // one ipmitool attempt; 10 s when zero
  int64_t Retries = 0;         // further attempts after the first
  util::Duration CacheTTL{0};  // collectors' cache lifetime; 30 s when not positive
  // `password_file`: a file holding the password instead, read at every
  // ipmitool start (one trailing line break is not part of it). At most
  // one of Password and PasswordFile is given.
  std::string PasswordFile;
  // `backend`: "ipmitool" (when empty) or "native".
  std::string Backend;
  // `cipher_suite`: 0 (the strongest the BMC offers), 3 or 17.
  int64_t CipherSuite = 0;
  // `privilege`: "user", "operator" or "administrator" (when empty).
  std::string Privilege;
  // `bmc_key`: the BMC key K_G, at most 20 bytes; native only.
  std::string BMCKey;

  bool operator==(const BMCConfig&) const = default;
};

// The settings file as the BMC loader sees it.
struct Config {
  std::shared_ptr<BMCConfig> BMC;  // null when the file has no `bmc` section

  // The `bmc` section, or a new empty one (not stored) when there is none.
  std::shared_ptr<BMCConfig> GetBMC() const;
};

// Reads the `bmc` section of the file at `path` into *out. Errors:
// "无法打开配置文件: <open error>", "读取配置失败: <read error>",
// "解析YAML失败: <YAML error>", and "bmc: password and password_file cannot
// both be given".
util::Error LoadBMCConfig(const std::string& path, Config* out);

// The scrape settings (`scrape_uri`, `insecure`).
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// Reads the first YAML document of the file at `path` into *s. A missing
// file is logged and leaves *s alone (no error); an open failure is logged
// and returned; a file without any YAML document gives the error "EOF".
util::Error Unpack(const std::string& path, Settings* s);

// Declares --scrape_uri/-s and --insecure. Registration phase.
void RegisterFlags(cli::App& app);
// The flag values; empty until the command line is parsed.
const std::string& FlagScrapeURI();
bool FlagInsecure();

// Right after the parse: drops a --scrape_uri that is not an http or https
// URI (two warnings), and warns when --insecure is on.
void CheckCommandLine();

}  // namespace config

#endif  // CORVANE_CONFIG_CONFIG_H_
