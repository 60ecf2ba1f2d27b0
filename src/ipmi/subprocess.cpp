#include "ipmi/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "util/oserror.h"

extern char** environ;

namespace ipmi {
namespace {

// Signal names in lower case ("killed"), as ipmitool's callers print them.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

using util::ErrnoText;

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Copies the environment now rather than handing `environ` itself to the
// child, and adds the extra variables to the copy only: our own environment
// never holds them.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = NameOf(entry);
    bool replaced = std::any_of(extra.begin(), extra.end(),
                                [&](const std::string& x) { return NameOf(x) == name; });
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// "exit status N", "signal: killed" and the like.
util::Error StatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return util::Error();
    return util::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    // glibc's descriptions are the usual signal names with a capital letter.
    const char* d = sigdescr_np(WTERMSIG(status));
    std::string name = d ? LowerFirst(d) : "signal " + std::to_string(WTERMSIG(status));
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return util::Error::New(text);
  }
  return util::Error::New("unknown wait status " + std::to_string(status));
}

}  // namespace

Subprocess::~Subprocess() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  Close();
}

void Subprocess::Close() {
  if (fd_ >= 0) close(fd_);
  if (pidfd_ >= 0) close(pidfd_);
  fd_ = pidfd_ = -1;
}

util::Error Subprocess::Start(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv_s;
  argv_s.reserve(args.size() + 1);
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = ChildEnvironment(extra_env);
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return util::Error::New("exec: \"" + program + "\": pipe: " + ErrnoText(errno));

  // The dup2s clear close-on-exec on 1 and 2 in the child only. They come
  // before the open of 0 so that a write end that happens to be 0 (our own
  // standard input closed) is copied before it is replaced.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  // A caller may block or ignore signals (a signal-listener thread, SIGPIPE);
  // the child should not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    if (rc == ENOENT)
      return util::Error::New("exec: \"" + program + "\": executable file not found in $PATH");
    return util::Error::New("exec: \"" + program + "\": " + ErrnoText(rc));
  }
  pid_ = pid;
  fd_ = fds[0];
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  // A pidfd is always close-on-exec. Kernels before 5.3 give -1.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return util::Error();
}

util::Error Subprocess::Finish(const util::Context& ctx) {
  const int cancel_fd = ctx.CancelFd();
  bool eof = false;
  bool exited = false;
  bool killed = false;
  util::Error stop_err;  // why we killed
  char buf[64 << 10];

  while (!eof || !exited) {
    if (ctx.Done()) {
      // Killing before reaping: while the child is unreaped its pid cannot
      // be reused, so the group we signal is surely its own.
      kill(-pid_, SIGKILL);
      killed = true;
      stop_err = ctx.Err();
      break;
    }
    int timeout_ms = -1;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    // Without a pollable cancel signal or child handle, look again soon.
    auto cap = [&](int ms) { timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms); };
    if (cancel_fd < 0) cap(100);
    if (pidfd_ < 0 && eof) cap(10);

    pollfd pfds[3];
    nfds_t n = 0;
    int out_i = -1, pid_i = -1;
    if (!eof) {
      out_i = static_cast<int>(n);
      pfds[n++] = {fd_, POLLIN, 0};
    }
    if (!exited && pidfd_ >= 0) {
      pid_i = static_cast<int>(n);
      pfds[n++] = {pidfd_, POLLIN, 0};
    }
    pfds[n++] = {cancel_fd, POLLIN, 0};
    if (poll(pfds, n, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      // Cannot wait properly any more: end the child rather than spin.
      stop_err = util::Error::New("poll: " + ErrnoText(errno));
      kill(-pid_, SIGKILL);
      killed = true;
      break;
    }

    if (out_i >= 0 && pfds[out_i].revents != 0) {
      ssize_t got = read(fd_, buf, sizeof buf);
      if (got > 0) {
        size_t room = kMaxOutput - output_.size();
        output_.append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        eof = true;
      }
    }
    if (pid_i >= 0 && pfds[pid_i].revents != 0) exited = true;
    if (pidfd_ < 0 && !exited) {
      // WNOWAIT leaves the child unreaped, for the reason given above.
      siginfo_t info{};
      if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
        exited = true;
    }
  }

  int status = 0;
  pid_t r;
  while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  int wait_errno = errno;
  pid_ = -1;
  // Also when a descendant still holds the write end: we stop reading here.
  Close();
  if (r < 0) return util::Error::New("wait: " + ErrnoText(wait_errno));
  util::Error err = StatusError(status);
  if (!err && killed) return stop_err;
  return err;
}

}  // namespace ipmi
