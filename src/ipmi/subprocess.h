// One child process whose standard output and standard error are captured
// together, bounded by a context.
#ifndef CORVANE_IPMI_SUBPROCESS_H_
#define CORVANE_IPMI_SUBPROCESS_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace ipmi {

// Passive: Start forks, Finish collects and reaps. Expects the caller to call
// Finish after a successful Start; the destructor only kills and reaps as a
// safety net for paths that skip it. Not thread-safe; use one per child.
class Subprocess {
 public:
  // Output past this is read and thrown away, so that a runaway child can
  // neither fill our memory nor block on a full pipe. No BMC command prints
  // anything near it.
  static constexpr size_t kMaxOutput = 64 << 20;

  Subprocess() = default;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  // Starts `program`, looked up on PATH as execvp does (no shell), with
  // argv {program, args...}. The child gets this process's environment with
  // `extra_env` ("NAME=value", replacing any variable of that name) added in
  // its copy only, standard input from /dev/null, standard output and
  // standard error on one pipe, default signal dispositions, and a process
  // group of its own so that a kill reaches whatever it started. Every
  // descriptor made here is close-on-exec, so children spawned concurrently
  // by other threads never inherit our pipe. On failure nothing is left
  // open or running, and the error names the program and the cause, e.g.
  // `exec: "ipmitool": executable file not found in $PATH`.
  util::Error Start(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env);

  // Reads output until the child has exited and the pipe is at end of file,
  // or until `ctx` is done: then the child's process group is killed with
  // SIGKILL and reading stops, even if a descendant that left the group
  // still holds the pipe open. Always reaps the child and closes our
  // descriptors. Returns no error for exit status 0, else "exit status N",
  // "signal: killed", or ctx's error when the child itself
  // exited 0 but its output was cut short by the context.
  // REQUIRES: Start succeeded; call once.
  util::Error Finish(const util::Context& ctx);

  // Everything the child wrote, in write order, up to kMaxOutput bytes.
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  void Close();

  std::string output_;
  pid_t pid_ = -1;  // -1 once reaped
  int fd_ = -1;     // read end of the output pipe
  int pidfd_ = -1;  // pollable handle on the child; -1 on kernels without one
};

}  // namespace ipmi

#endif  // CORVANE_IPMI_SUBPROCESS_H_
