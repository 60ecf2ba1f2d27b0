// The service object: built once at start-up, then serves until told to stop.
#ifndef CORVANE_SERVER_SERVER_H_
#define CORVANE_SERVER_SERVER_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "config/config.h"
#include "exporter/config.h"
#include "http/server.h"
#include "prom/registry.h"
#include "server/lifecycle.h"
#include "server/request.h"
#include "util/error.h"

namespace server {

// A one-shot signal carrying no value: closed once, waited on by many.
class ExitSignal {
 public:
  void Close();
  void Wait();
  bool Closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class Server {
 public:
  Server(std::string name, std::string version, std::shared_ptr<prom::Registry> promReg,
         std::shared_ptr<ExitSignal> exitSignal);

  // Parses the command line, reads the settings and builds logging and HTTP.
  // When the command line asks for help or is malformed, *commandLine says
  // so and nothing else is done; the caller prints it and ends the process.
  util::Error SetUp(const std::vector<std::string>& args, cli::Outcome* commandLine);
  // Starts the signal listener, then serves until Stop.
  util::Error Run();
  // Closes ExitSignal once; safe from any thread.
  void Exit();
  // Graceful shutdown of the HTTP server within 1 s.
  void Stop();
  void PrintVersion();
  void Use(std::vector<HandlerFunc> handlers);

  // The metrics path's handler.
  void ServeHTTP(const http::Request& req, http::Response& rsp);
  void healthzHandler(const http::Request& req, http::Response& rsp);

  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  std::shared_ptr<prom::Registry> promReg;
  std::vector<HandlerFunc> handlers;
  std::shared_ptr<ExitSignal> exitSignal;
  util::Error Error;  // written by the serving task before Exit, read after Stop
  std::once_flag callback;
  config::Settings ExporterConfig;
  // Adds routes beside the designed ones, during the HTTP set-up (after the
  // metrics path, before the landing page); an error fails the set-up.
  std::function<util::Error(http::Mux& mux)> ExtraRoutes;
  // Reads the settings of the additions (extra_metrics) right after the
  // server settings, before logging is set up, so that a bad one fails
  // SetUp with its lines on standard error; the caller hands what it reads
  // to whoever needs it. An error fails SetUp.
  std::function<util::Error()> ReadAdditions;
  // With --web.enable-lifecycle, made by SetUp before the HTTP set-up (so
  // that ExtraRoutes can add its reload steps); null otherwise.
  std::shared_ptr<Reloader> Lifecycle;

 private:
  void loadConfig();
  util::Error setupHttpServer();
  // The start-up line on standard output that names the listen address.
  void announceListening(const std::string& addr);

  std::unique_ptr<http::Server> server_;
  std::string scheme_ = "http";  // "https" when the web config file turns TLS on
};

// The health answer's JSON body, with its line break.
std::string HealthzBody(const std::string& name);

}  // namespace server

#endif  // CORVANE_SERVER_SERVER_H_
