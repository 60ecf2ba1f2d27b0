// Tests only: a scratch directory, bcrypt hashes made on the spot, and an
// HTTP server set up from a web configuration. Header-only, for the tests of
// the web configuration, which link it.
#ifndef CORVANE_TESTING_WEBCONFIG_H_
#define CORVANE_TESTING_WEBCONFIG_H_

#include <crypt.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "http/server.h"
#include "webconfig/serving.h"

namespace webconfig::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/webconfig-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Writes the file through a new one renamed into place, as tools that
  // renew certificates do; returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p + ".new", std::ios::binary) << text;
    std::rename((p + ".new").c_str(), p.c_str());
    return p;
  }

 private:
  std::string path_;
};

// A bcrypt hash of `password`; cost 4 keeps tests fast.
inline std::string Hash(const std::string& password, int cost = 4, const char* prefix = "$2b$") {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting);
  crypt_data data{};
  std::string h = crypt_r(password.c_str(), setting, &data);
  return prefix + h.substr(4);  // $2a$, $2b$ and $2y$ agree on short ASCII passwords
}

// An HTTP server on 127.0.0.1 with the routes "/healthz" ("ok") and "/"
// (404), set up from `cfg` as the service does.
class Served {
 public:
  explicit Served(const Config& cfg, TLSSource::Report report = {},
                  Authenticator::Limits limits = {}) {
    auto mux = std::make_shared<http::Mux>();
    EXPECT_FALSE(mux->Handle("/healthz",
                             [](const http::Request&, http::Response& rsp) { rsp.body = "ok"; }));
    http::Options options;
    err_ = Apply(cfg, std::move(report), &options, limits);
    if (err_) return;
    server_ = std::make_unique<http::Server>("127.0.0.1:0", mux, options);
    EXPECT_FALSE(server_->Listen());
    std::string addr = server_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~Served() {
    if (server_) server_->Shutdown(std::chrono::seconds(5));
    if (serve_.valid()) serve_.get();
  }
  const util::Error& err() const { return err_; }
  int port() const { return port_; }

 private:
  util::Error err_;
  std::unique_ptr<http::Server> server_;
  std::future<util::Error> serve_;
  int port_ = 0;
};

}  // namespace webconfig::testing

#endif  // CORVANE_TESTING_WEBCONFIG_H_
