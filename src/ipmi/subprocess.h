// One child process whose standard output and standard error are captured
// together, bounded by a context.
#ifndef CORVANE_IPMI_SUBPROCESS_H_
#define CORVANE_IPMI_SUBPROCESS_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/duration.h"
#include "util/error.h"

namespace ipmi {

// A bound on what the output buffers of all children hold together. Each
// child may buffer `reserve` bytes of its own whatever the others hold;
// beyond that it draws on a pool of `shared` bytes for all of them. A child
// that needs more than the pool has left fails as one over its own limit
// does (kOutputTooLarge): a healthy output that fits its reserve is never
// lost to hostile ones, and a larger one is lost only while others hold the
// pool; none waits for it. A child is charged for the bytes it printed,
// from its first read until its output is taken or the Subprocess goes.
// Thread-safe.
class OutputBudget {
 public:
  // Every scrape-time command's output, and an event log of about 10,000
  // entries, fit in the reserve; the pool holds four children at their
  // own limit.
  static constexpr size_t kReserve = 1 << 20;
  static constexpr size_t kShared = 64 << 20;

  explicit OutputBudget(size_t reserve = kReserve, size_t shared = kShared)
      : reserve_(reserve), shared_(shared) {}
  OutputBudget(const OutputBudget&) = delete;
  OutputBudget& operator=(const OutputBudget&) = delete;

  // The one every Subprocess uses unless it is given another.
  static OutputBudget& Process();

  // Changes the charge of one child, *held bytes, to `want` bytes. False,
  // with *held unchanged, when the pool cannot cover the growth.
  bool Resize(size_t* held, size_t want);

  size_t reserve() const { return reserve_; }
  size_t shared() const { return shared_; }
  // Bytes of the pool in use now, and their most since the budget was made.
  size_t SharedInUse() const { return used_.load(); }
  size_t SharedPeak() const { return peak_.load(); }

 private:
  size_t Beyond(size_t n) const { return n > reserve_ ? n - reserve_ : 0; }

  const size_t reserve_;
  const size_t shared_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> peak_{0};
};

// Passive: Start spawns, Finish collects and reaps. Expects the caller to
// call Finish after a successful Start; the destructor only kills and reaps
// as a safety net for paths that skip it. Not thread-safe; use one per child.
class Subprocess {
 public:
  // More output than this is an error, never half-used data. The largest
  // real output, a full event log of 65,535 entries, is about 7 MiB.
  static constexpr size_t kMaxOutput = 16 << 20;

  explicit Subprocess(size_t max_output = kMaxOutput,
                      OutputBudget* budget = &OutputBudget::Process())
      : max_output_(max_output), budget_(budget) {}
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  // Starts `program` with argv {program, args...}; a name without "/" is
  // looked up on PATH as LookPath does, no shell takes part. The child gets
  // this process's environment with `extra_env` ("NAME=value", replacing any
  // variable of that name) added in its copy only, standard input from
  // /dev/null, standard output and standard error on one pipe, no other
  // descriptor, default signal dispositions, and a process group of its own
  // so that a kill reaches whatever it started. On failure nothing is left
  // open or running. Errors: LookPath's; "fork/exec <path>: <cause>" when
  // the program cannot be executed (a script whose interpreter is missing
  // says so); code kResourceExhausted when this process is out of
  // descriptors, processes or memory; kCanceled once StopChildren was
  // called (decided right before the spawn, after whatever the caller
  // waited for).
  util::Error Start(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env);

  // Reads output until the child has exited and the pipe is at end of file,
  // or until `ctx` is done: then the child's process group is killed with
  // SIGKILL and reading stops, even if a descendant that left the group
  // still holds the pipe open. Always reaps the child and closes our
  // descriptors. Returns no error for exit status 0, else "exit status N" or
  // "signal: killed" (code kCanceled or kDeadlineExceeded when ctx ended it,
  // kCanceled when StopChildren did), ctx's error when the child itself
  // exited 0 but its output was cut short by the context, or "output over
  // the limit of N bytes" (code kOutputTooLarge: the child is killed as soon
  // as its output passes the limit), or "output over the limit of N bytes
  // shared by all ipmitool runs" (kOutputTooLarge as well: the budget's pool
  // could not cover it; the child is killed at once too).
  // REQUIRES: Start succeeded; call once.
  util::Error Finish(const util::Context& ctx);

  // Everything the child wrote, in write order, up to the limit.
  const std::string& output() const { return output_; }
  // Hands the output over; the budget no longer counts it.
  std::string TakeOutput();
  pid_t pid() const { return pid_; }

 private:
  friend void StopChildren(util::Duration limit);
  void Close();
  void Reaped();
  // False, with nothing appended, when the budget cannot cover the growth.
  bool Append(const char* data, size_t n);

  const size_t max_output_;
  OutputBudget* const budget_;
  size_t charged_ = 0;  // bytes of output_ charged to budget_
  std::string output_;
  pid_t pid_ = -1;                    // -1 once reaped
  int fd_ = -1;                       // read end of the output pipe
  int pidfd_ = -1;                    // pollable handle on the child; -1 on kernels without one
  std::atomic<bool> stopped_{false};  // killed by StopChildren
};

// Looks `file` up on the search path `path` (PATH's value): the first
// executable regular file of that name in its directories, an empty element
// meaning the working directory. A name holding "/" is taken as it is.
// Errors, after `exec: "<file>": `: "executable file not found in $PATH";
// "cannot run executable found relative to current directory" when the
// first one found is in a relative directory (an empty element included):
// a program planted in whatever directory the service runs from is never
// run, as Go's exec.LookPath refuses it too; "permission denied" when only
// files without execute permission were found.
util::Error LookPath(const std::string& file, std::string_view path, std::string* found);

// For the end of the stop sequence: kills the process group of every child
// still running, makes every later Start fail (kCanceled), and waits up to
// `limit` until each of them has been reaped by its owner and no Start that
// began before is still spawning (its child is killed as soon as it exists).
// Once it returns, no child of this process is left to run.
void StopChildren(util::Duration limit);

}  // namespace ipmi

#endif  // CORVANE_IPMI_SUBPROCESS_H_
