/*
 * Builds and runs the service. SetUp parses the command line, loads the settings and sets up
 * logging; setupHttpServer then builds the routes, middleware, TLS options and listener. Run
 * catches signals and serves until Stop shuts the listener down. The metrics route passes each
 * request through the handler chain, stopping at the first handler that sets Error, before asking
 * the registry for metrics. When the flag made a Lifecycle, it is shared by the reload route, the
 * web config set-up and the SIGHUP thread.
 */
#include "server/server.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/cli.h"
#include "exporter/registry.h"
#include "logger/logger.h"
#include "server/head.h"
#include "server/landpage.h"
#include "server/ratelimit_middleware.h"
#include "server/signal.h"
#include "server/webconfig_flag.h"

namespace server {

void ExitSignal::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Notifying under the lock means a waiter cannot test closed_ and then miss the wake-up; closing
  // again changes nothing.
  closed_ = true;
  cv_.notify_all();
}

void ExitSignal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate wait survives spurious wake-ups and returns at once if the signal is already
  // closed.
  cv_.wait(lock, [&] { return closed_; });
}

bool ExitSignal::Closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

Server::Server(std::string name, std::string version, std::shared_ptr<prom::Registry> reg,
               std::shared_ptr<ExitSignal> exit)
    : Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(exporter::DefaultConfig()),
      promReg(std::move(reg)),
      exitSignal(std::move(exit)) {}

void Server::PrintVersion() { logger::Info(fmt::format("{} version: {}\n", Name, Version)); }

void Server::Use(std::vector<HandlerFunc> hs) {
  for (auto& h : hs) handlers.push_back(std::move(h));
}

void Server::Exit() {
  // call_once makes repeated Exit calls close the signal only the first time.
  std::call_once(callback, [this] { exitSignal->Close(); });
}

void Server::loadConfig() { exporter::LoadCommonConfig(exporter::FlagConfigPath(), &CommonConfig); }

util::Error Server::SetUp(const std::vector<std::string>& args, cli::Outcome* commandLine) {
  *commandLine = cli::CommandLine().Parse(args);
  // Nothing after parsing runs unless the outcome is kRun, so flag values are read only once they
  // hold parsed values.
  if (commandLine->kind != cli::Outcome::Kind::kRun) return {};
  config::CheckCommandLine();
  loadConfig();
  if (ReadAdditions) {
    if (util::Error err = ReadAdditions()) {
      logger::Error("SetUp error: " + err.Text());
      return err;
    }
  }

  if (util::Error err = logger::SetupLog(CommonConfig.Logging)) {
    logger::Error("SetUp error: " + err.Text());
    return err;
  }
  // Lifecycle must exist before setupHttpServer, which registers its gauges, routes the reload
  // path to it and hands it to ApplyWebConfig.
  if (FlagEnableLifecycle()) Lifecycle = std::make_shared<Reloader>();
  if (util::Error err = setupHttpServer()) {
    logger::Error("SetUp error: " + err.Text());
    return err;
  }

  // A config that fails to unpack is logged but not fatal, and SetUp carries on.
  if (util::Error err = config::Unpack(exporter::FlagConfigPath(), &ExporterConfig)) {
    logger::Error("Failed to unpack config: " + err.Text());
    logger::Info("Use default config");
  }
  if (!config::FlagScrapeURI().empty()) {
    logger::Info("Using command-line parameters to override configuration parameters");
    ExporterConfig.ScrapeUri = config::FlagScrapeURI();
  }
  return {};
}

namespace {

// Paths the multiplexer already routes; a metrics path equal to one of them
// would take a route away, and one that is not an absolute path can never match.
util::Error CheckMetricsPath(const std::string& path) {
  // For example, "metrics" fails the first check, "/healthz" fails the second, and "/metrics"
  // passes.
  if (path.empty() || path[0] != '/')
    return util::Error::New(
        fmt::format("invalid metrics path \"{}\": must begin with \"/\"", path));
  if (path == "/" || path == "/healthz" || path == "/favicon.ico")
    return util::Error::New(
        fmt::format("invalid metrics path \"{}\": the path is taken by another route", path));
  return {};
}

void WriteStdout(const std::string& s) {
  // Flushed at once, so the line appears right away even when stdout is a pipe and fully buffered.
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

util::Error Server::setupHttpServer() {
  if (util::Error err = exporter::RegisterPrometheus(*promReg)) return err;

  // Checked before any route is added, so a bad path fails the set-up before the mux is built.
  if (util::Error err = CheckMetricsPath(CommonConfig.MetricsPath)) return err;

  auto mux = std::make_shared<http::Mux>();
  if (util::Error err = mux->Handle(
          "/healthz",
          [this](const http::Request& req, http::Response& rsp) { healthzHandler(req, rsp); }))
    return err;
  // Scrapes may wait on the BMC for a long time: they get threads of their
  // own so that the health route never waits behind one.
  if (util::Error err = mux->Handle(
          CommonConfig.MetricsPath,
          [this](const http::Request& req, http::Response& rsp) { ServeHTTP(req, rsp); },
          /*blocking=*/true))
    return err;

  if (ExtraRoutes) {
    if (util::Error err = ExtraRoutes(*mux)) return err;
  }
  if (Lifecycle) {
    if (util::Error err = promReg->Register(Lifecycle)) return err;
    // The route's lambda holds its own shared_ptr copy, which keeps the Reloader alive as long as
    // the mux keeps the handler.
    auto reloader = Lifecycle;
    if (util::Error err = mux->Handle(
            kReloadPath,
            [reloader](const http::Request& req, http::Response& rsp) {
              reloader->ServeHTTP(req, rsp);
            },
            /*blocking=*/true))
      return err;
  }

  if (FlagUseRateLimit()) {
    // Appended after any handlers added earlier through Use, so it runs after them in ServeHTTP's
    // chain.
    Use({BuildRateLimitMiddleware(FlagRateLimitInterval(), FlagRateLimitSize())});
  }

  http::Options opts;
  opts.io_threads = 2;
  bool tls = false;
  if (util::Error err = ApplyWebConfig(&opts, &tls, Lifecycle.get())) return err;
  // scheme_ must be set before announceListening, which prints it.
  scheme_ = tls ? "https" : "http";

  std::string addr = CommonConfig.Address + ":" + std::to_string(CommonConfig.Port);
  // Port 0 takes any free port, known only once the listener is bound: then
  // the two lines that name the address come from Run.
  if (CommonConfig.Port != 0) announceListening(addr);

  auto page = NewLandingPage(
      "", Name, {{CommonConfig.MetricsPath, "Metrics"}, {"/healthz", "Health Check"}}, Version);
  if (!page.err.ok()) {
    logger::Error("Failed to create landing page: " + page.err.Text());
    return page.err;
  }
  auto landing = std::make_shared<LandingPageHandler>(std::move(page.handler));
  if (util::Error err = mux->Handle("/", [landing](const http::Request& req, http::Response& rsp) {
        landing->ServeHTTP(req, rsp);
      }))
    return err;
  if (util::Error err = mux->Handle("/favicon.ico", FaviconHandler())) return err;

  // Listening starts only with Listen in Run, which is why a port of 0 is announced from there.
  server_ = std::make_unique<http::Server>(addr, mux, opts);
  if (CommonConfig.Port != 0) logger::Info("Server is running on " + addr);
  return {};
}

void Server::announceListening(const std::string& addr) {
  WriteStdout(fmt::format("Listening and serving {} on [{}://{}]\n", Name, scheme_, addr));
}

void Server::ServeHTTP(const http::Request& req, http::Response& rsp) {
  // handlers is copied into the Request on each call, so the chain a request walks cannot change
  // while it iterates.
  Request r{req, rsp, {}, handlers};
  for (const auto& h : r.handlers) {
    h(r);
    // A middleware that set Error has already written the answer, and the metrics are not
    // gathered.
    if (r.Error) return;
  }
  prom::Answer a =
      prom::ServeMetrics(*promReg, req.ctx, req.Header("Accept"), req.Header("Accept-Encoding"));
  rsp.status = a.status;
  for (auto& [k, v] : a.headers) rsp.Set(k, std::move(v));
  rsp.body = std::move(a.body);
}

std::string HealthzBody(const std::string& name) {
  // ordered_json keeps "status" before "message", e.g. {"status":"ok","message":"x is running
  // normally."}.
  nlohmann::ordered_json j;
  j["status"] = "ok";
  j["message"] = fmt::format("{} is running normally.", name);
  return j.dump() + "\n";
}

void Server::healthzHandler(const http::Request& req, http::Response& rsp) {
  rsp.Set("Content-Type", "application/json");
  std::string body;
  // nlohmann's dump throws on invalid UTF-8, which a name could contain.
  try {
    body = HealthzBody(Name);
  } catch (const std::exception& e) {
    logger::Error(
        "Failed to encode healthz response",
        {{"method", req.method}, {"path", req.path}, {"error", util::Error::New(e.what())}});
    http::Error(rsp, "Internal Server Error", 500);
    return;
  }
  rsp.status = 200;
  rsp.body = std::move(body);
  // The method and path are copied because the callback runs after the handler returns, when req
  // may no longer exist.
  std::string method = req.method, path = req.path;
  rsp.on_written = [method, path](const util::Error& err) {
    if (err) {
      logger::Error("Failed to write healthz response to client",
                    {{"method", method}, {"path", path}, {"error", err}});
    }
  };
}

util::Error Server::Run() {
  // The signals are caught before the server listens, so that a stop signal
  // sent as soon as the service answers is never met by the default action.
  ListenForSignals(Lifecycle != nullptr);
  std::thread([this] {
    std::function<void()> reload;
    // reload stays empty without Lifecycle. Reload's error is dropped here because Reload already
    // logs it.
    if (auto reloader = Lifecycle) reload = [reloader] { (void)reloader->Reload(); };
    WaitForSignal([this] { Exit(); }, reload);
  }).detach();
  logger::Info(fmt::format("{} sucessfully setup. SetUp running.", Name));
  logger::Info(fmt::format("Runing  {}", Name));
  util::Error err = server_->Listen();
  if (!err) {
    if (CommonConfig.Port == 0) {
      // The configured host with the port the system picked.
      std::string bound = server_->Addr();
      size_t colon = bound.rfind(':');
      std::string addr =
          CommonConfig.Address + (colon == std::string::npos ? ":0" : bound.substr(colon));
      announceListening(addr);
      logger::Info("Server is running on " + addr);
    }
    err = server_->Serve();
  }
  // A server closed by Shutdown counts as a normal end and returns no error.
  if (!err || http::Server::IsServerClosed(err)) return {};
  logger::Error(fmt::format("ListenAndServe Error: {}\n", err.Text()));
  return err;
}

void Server::Stop() {
  logger::Info("Stopping Server");
  logger::LogOutput("Shutting down server...");
  util::Error err;
  if (server_) err = server_->Shutdown(std::chrono::seconds(1));
  if (!err) {
    logger::Info("Server gracefully stopped");
  } else if (err.Is(util::Code::kDeadlineExceeded)) {
    logger::Warn("Server shutdown timed out");
  } else {
    logger::Error("Server Shutdown Error: " + err.Text());
  }
}

}  // namespace server
