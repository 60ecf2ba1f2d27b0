// The TLS context of the listener, built with OpenSSL from the
// tls_server_config of the web configuration file, and rebuilt when the
// certificate, key or client CA files change on disk.
#ifndef CORVANE_WEBCONFIG_TLS_H_
#define CORVANE_WEBCONFIG_TLS_H_

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.h"
#include "webconfig/webconfig.h"

struct ssl_ctx_st;

namespace webconfig {

// Builds a server context from the files (or inline PEM texts) as they are
// now. Errors name the file and the fault, never key material: "cannot
// read the certificate in /etc/c.pem: no certificate found", "the private
// key in /etc/k.pem does not match the certificate in /etc/c.pem".
util::Error BuildContext(const TLSServerConfig& cfg, std::shared_ptr<ssl_ctx_st>* out);

// Hands out the current context, one per new connection. Before each, the
// files' status is looked at (a stat each); when one of them changed, the
// context is rebuilt. A rebuild that fails (a renewal caught halfway: the
// new certificate with the old key) keeps the previous context, and is
// tried again when the files change again. Safe from any thread.
class TLSSource {
 public:
  // What happened at a rebuild: no error when the new files are in use.
  using Report = std::function<void(const util::Error&)>;

  // Builds the first context: an error stops start-up.
  static util::Error New(const TLSServerConfig& cfg, Report report,
                         std::shared_ptr<TLSSource>* out);

  std::shared_ptr<ssl_ctx_st> Current();

 private:
  struct FileState {
    std::string path;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const FileState& o) const;
  };
  static FileState Stat(const std::string& path);

  TLSSource(TLSServerConfig cfg, Report report)
      : cfg_(std::move(cfg)), report_(std::move(report)) {}
  std::vector<FileState> StatAll() const;

  const TLSServerConfig cfg_;
  const Report report_;
  std::mutex mu_;
  std::vector<FileState> seen_;          // guarded by mu_: as last looked at
  std::shared_ptr<ssl_ctx_st> current_;  // guarded by mu_
};

}  // namespace webconfig

#endif  // CORVANE_WEBCONFIG_TLS_H_
