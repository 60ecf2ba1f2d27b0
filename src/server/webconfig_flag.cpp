/*
 * Reads the web configuration file named by --web.config.file and turns it into the TLS, header
 * and gate settings of http::Options. Read is shared by the start-up check, start-up itself and
 * each reload, and loads OpenSSL before parsing the file. Without a reloader the settings are
 * moved into the caller's options once. With one, the caller's options call through a shared Live
 * holder, and a successful reload swaps its whole Options so that later connections and requests
 * see the new settings.
 */
#include "server/webconfig_flag.h"

#include <mutex>
#include <optional>

#include "logger/logger.h"
#include "openssl/openssl.h"
#include "webconfig/serving.h"
#include "webconfig/webconfig.h"

namespace server {
namespace {

// Allocated once and never deleted, so the string the flag writes into stays valid for the whole
// process.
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

namespace {

// The settings of one reading of the file.
struct Reading {
  webconfig::Config cfg;
  http::Options opts;
};

// Stops at the first failure: loading OpenSSL, parsing the file, or applying it. Only Apply's
// error is prefixed with the path.
util::Error Read(const std::string& path, Reading* out) {
  if (util::Error err = openssl::Load()) return err;
  if (util::Error err = webconfig::Load(path, &out->cfg)) return err;
  // Renewed certificates are picked up at the next connection.
  auto report = [](const util::Error& err) {
    if (err) {
      logger::Error("Failed to reload the TLS certificate, keeping the previous one: " +
                    err.Text());
    } else {
      logger::Info("TLS certificate reloaded");
    }
  };
  if (util::Error err = webconfig::Apply(out->cfg, report, &out->opts)) {
    return err.Wrap("web config file " + path + ": ");
  }
  return {};
}

// What the server asks for each connection and request, swapped whole by a
// reload.
class Live {
 public:
  explicit Live(http::Options opts)
      : opts_(std::make_shared<const http::Options>(std::move(opts))) {}
  // Copies the pointer under the lock, so a request keeps one consistent snapshot even if Set
  // swaps during it.
  std::shared_ptr<const http::Options> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return opts_;
  }
  void Set(http::Options opts) {
    // Built outside the lock; after the swap `next` holds the old options, released after the lock
    // is let go.
    auto next = std::make_shared<const http::Options>(std::move(opts));
    std::lock_guard<std::mutex> lock(mu_);
    opts_.swap(next);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const http::Options> opts_;
};

}  // namespace

util::Error CheckWebConfig(const std::string& path) {
  Reading r;
  return Read(path, &r);
}

util::Error ApplyWebConfig(http::Options* opts, bool* tls, Reloader* reloader) {
  *tls = false;
  const std::string& path = FlagWebConfigFile();
  // No flag: *tls stays false and *opts is left untouched.
  if (path.empty()) return {};
  Reading r;
  if (util::Error err = Read(path, &r)) return err;
  *tls = r.cfg.TLSEnabled;
  logger::Info("Loaded web config file from: " + path);
  if (!reloader) {
    opts->tls = std::move(r.opts.tls);
    opts->headers = std::move(r.opts.headers);
    opts->gate = std::move(r.opts.gate);
    return {};
  }
  auto live = std::make_shared<Live>(std::move(r.opts));
  if (*tls) {
    // Installed only when TLS was on at start, since a reload that changes the TLS state is
    // refused.
    opts->tls = [live]() -> std::shared_ptr<ssl_ctx_st> {
      auto o = live->Get();
      return o->tls ? o->tls() : nullptr;
    };
  }
  opts->header_source = [live] { return live->Get()->headers; };
  opts->gate = [live](const http::Request& req, http::GateDone done) {
    auto o = live->Get();
    // The current reading has no gate: `done` is called at once with no value.
    if (!o->gate) return done(std::nullopt);
    o->gate(req, std::move(done));
  };
  const bool tlsAtStart = *tls;
  // The reload reads into a fresh Reading. Only the commit swaps it in, so a read that fails or
  // changes the TLS state leaves the live options as they were.
  reloader->Add("web config file", [live, path, tlsAtStart](Reloader::Commit* commit) {
    auto next = std::make_shared<Reading>();
    if (util::Error err = Read(path, next.get())) return err;
    if (next->cfg.TLSEnabled != tlsAtStart)
      return util::Error::New("web config file " + path + ": turning TLS " +
                              (tlsAtStart ? "off" : "on") + " needs a restart");
    *commit = [live, next, path] {
      live->Set(std::move(next->opts));
      logger::Info("Loaded web config file from: " + path);
    };
    return util::Error();
  });
  return {};
}

}  // namespace server
