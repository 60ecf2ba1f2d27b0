/*
 * Stands in for the command runner in tests: each command, keyed by its words joined with single
 * spaces, has a script holding an output or an error and a blocked flag. Execute logs a "start"
 * event, waits while its command is blocked, answers from the script and logs "end". Calls, Events
 * and WaitStarted read that log. One mutex guards scripts and events, and the condition variable
 * wakes both the waiting tests and the blocked runs.
 */
#include "testing/scripted_runner.h"

#include <algorithm>
#include <chrono>

#include "util/strings.h"

namespace testutil {
namespace {

// Joins the fields with single spaces, so extra spacing in a command still finds the same script.
std::string Key(std::string_view command) {
  std::string key;
  for (const std::string& w : util::Fields(command)) key += (key.empty() ? "" : " ") + w;
  return key;
}

util::Error RunnerError(util::Code code, std::string_view cause, std::string_view output) {
  return util::Error::New(code, "command failed after 0 retries: " + std::string(cause) +
                                    "\nOutput: " + std::string(output));
}

}  // namespace

// Clears any earlier error, so a command once failed now answers; a block set earlier stays.
void ScriptedRunner::Reply(std::string_view command, std::string output) {
  std::lock_guard<std::mutex> lock(mu_);
  Script& s = scripts_[Key(command)];
  s.output = std::move(output);
  s.err = util::Error();
  s.scripted = true;
}

void ScriptedRunner::Fail(std::string_view command, std::string output) {
  FailWith(command, RunnerError(util::Code::kUnknown, "exit status 1", output));
}

void ScriptedRunner::FailWith(std::string_view command, util::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  Script& s = scripts_[Key(command)];
  s.output.clear();
  s.err = std::move(err);
  s.scripted = true;
}

void ScriptedRunner::Block(std::string_view command) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[Key(command)].blocked = true;
}

void ScriptedRunner::Release(std::string_view command) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[Key(command)].blocked = false;
  cv_.notify_all();
}

// Counts every start so far, earlier calls included, so n is a running total; gives up with false
// after five seconds.
bool ScriptedRunner::WaitStarted(std::string_view command, int n) {
  std::unique_lock<std::mutex> lock(mu_);
  const std::string start = "start " + Key(command);
  return cv_.wait_for(lock, std::chrono::seconds(5),
                      [&] { return std::count(events_.begin(), events_.end(), start) >= n; });
}

int ScriptedRunner::Calls(std::string_view command) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(std::count(events_.begin(), events_.end(), "start " + Key(command)));
}

std::vector<std::string> ScriptedRunner::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

ipmi::Result ScriptedRunner::Execute(const util::Context& ctx, std::string_view command,
                                     const std::vector<std::string>&) const {
  const std::string key = Key(command);
  std::unique_lock<std::mutex> lock(mu_);
  // As the real runner: a context that has ended starts nothing.
  if (util::Error err = ctx.Err()) return {"", RunnerError(err.code(), err.Text(), "")};
  // Logged before the blocked wait, so WaitStarted sees a run that is held.
  events_.push_back("start " + key);
  cv_.notify_all();
  ipmi::Result r;
  for (;;) {
    auto it = scripts_.find(key);
    if (it == scripts_.end() || !it->second.blocked) break;
    // A context ending while blocked ends the run with the context's code, "signal: killed" and an
    // "end" event.
    if (util::Error err = ctx.Err()) {
      r.err = RunnerError(err.code(), "signal: killed", "");
      events_.push_back("end " + key);
      cv_.notify_all();
      return r;
    }
    // A context's end wakes nobody here: look again soon.
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  auto it = scripts_.find(key);
  // A command nobody scripted fails as a BMC that cannot be reached.
  if (it == scripts_.end() || !it->second.scripted) {
    r.err = RunnerError(util::Code::kUnknown, "exit status 1",
                        "Error: Unable to establish IPMI v2 / RMCP+ session\n");
  } else if (it->second.err) {
    r.err = it->second.err;
  } else {
    r.output = it->second.output;
  }
  events_.push_back("end " + key);
  cv_.notify_all();
  return r;
}

}  // namespace testutil
