// A Runner for collector tests: answers each command as the test scripted
// it, in memory, and records what ran. Starts no process.
#ifndef CORVANE_TESTING_SCRIPTED_RUNNER_H_
#define CORVANE_TESTING_SCRIPTED_RUNNER_H_

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ipmi/runner.h"
#include "util/error.h"

namespace testutil {

// Commands are named by their words joined by single blanks ("sel list").
// An unscripted command fails as an unreachable BMC does. Safe to use from
// several threads at once.
class ScriptedRunner : public ipmi::Runner {
 public:
  // `command` prints `output` and succeeds.
  void Reply(std::string_view command, std::string output);
  // `command` fails as a failed ipmitool run does: "command failed after 0
  // retries: exit status 1\nOutput: <output>".
  void Fail(std::string_view command,
            std::string output = "Error: Unable to establish IPMI v2 / RMCP+ session\n");
  // `command` fails with exactly this error.
  void FailWith(std::string_view command, util::Error err);
  // Runs of `command` wait, once started, until Release or until their
  // context ends (then they fail as a killed child does: "signal: killed",
  // with the context's error code).
  void Block(std::string_view command);
  void Release(std::string_view command);
  // Waits up to 5 s until `n` runs of `command` have started in all.
  bool WaitStarted(std::string_view command, int n = 1);

  // How many runs of `command` have started.
  int Calls(std::string_view command) const;
  // "start <command>" and "end <command>" for every run, in order.
  std::vector<std::string> Events() const;

  ipmi::Result Execute(const util::Context& ctx, std::string_view command,
                       const std::vector<std::string>& extra = {}) const override;

 private:
  struct Script {
    std::string output;
    util::Error err;
    bool scripted = false;
    bool blocked = false;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Script, std::less<>> scripts_;
  mutable std::vector<std::string> events_;
};

}  // namespace testutil

#endif  // CORVANE_TESTING_SCRIPTED_RUNNER_H_
