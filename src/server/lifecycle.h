// --web.enable-lifecycle: the settings that can change without a restart
// (the fleet's modules and their targets, the web configuration file) are
// read again on SIGHUP and on POST or PUT /-/reload, as Prometheus does.
// Without the flag none of this exists: SIGHUP ends the process and the
// route answers 404.
#ifndef CORVANE_SERVER_LIFECYCLE_H_
#define CORVANE_SERVER_LIFECYCLE_H_

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "http/server.h"
#include "prom/collector.h"
#include "util/clock.h"
#include "util/error.h"

namespace server {

inline constexpr const char* kReloadPath = "/-/reload";

// Declares --web.enable-lifecycle. Registration phase.
void RegisterLifecycleFlag(cli::App& app);
// The flag's value; false until the command line is parsed.
bool FlagEnableLifecycle();

// Runs reloads, one at a time, and says how the last one went on the
// metrics page (corvane_config_last_reload_successful and
// corvane_config_last_reload_success_timestamp_seconds).
//
// Each part that can be reloaded adds a step. A reload first prepares every
// step: a step reads and checks its new settings and changes nothing, and
// hands back what puts them in force. Only when every step prepared are
// they put in force, in the order added; when any fails, none is, and the
// settings in force stay as they are. So a bad file never leaves half of a
// reload in force.
class Reloader : public prom::Collector {
 public:
  using Commit = std::function<void()>;
  // Reads and checks; on success sets *commit (may be left empty when
  // nothing changes).
  using Prepare = std::function<util::Error(Commit* commit)>;

  // The settings read at start count as the first successful load, at the
  // time the Reloader is made.
  explicit Reloader(util::Clock& clock = util::RealClock());

  // `what` names the step in errors ("web config file: ...").
  void Add(std::string what, Prepare prepare);

  // One reload, logged. Errors: every failing step's, "; "-joined.
  util::Error Reload();

  // The route's handler: POST and PUT reload (200 with an empty body, or
  // 500 "failed to reload config: <reason>"); other methods get 405 "Only
  // POST or PUT requests allowed".
  void ServeHTTP(const http::Request& req, http::Response& rsp);

  void Describe(prom::DescSink& sink) override;
  void Collect(const util::Context& ctx, prom::Sink& sink) override;

 private:
  struct Step {
    std::string what;
    Prepare prepare;
  };
  util::Clock& clock_;
  std::mutex reloadMu_;  // one reload at a time; guards steps_
  std::vector<Step> steps_;
  std::mutex stateMu_;  // a scrape never waits for a reload
  bool lastOK_ = true;
  double lastSuccess_ = 0;  // seconds since the epoch
};

}  // namespace server

#endif  // CORVANE_SERVER_LIFECYCLE_H_
