#include "ipmi/subprocess.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "util/oserror.h"

extern char** environ;

namespace ipmi {
namespace {

using util::ErrnoText;

// Signal names in lower case ("killed"), as ipmitool's callers print them.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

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

// Out of descriptors, processes or memory: the exporter's own trouble, not
// the BMC's.
bool ResourceErrno(int e) { return e == EMFILE || e == ENFILE || e == EAGAIN || e == ENOMEM; }

util::Code CodeOf(int e) {
  return ResourceErrno(e) ? util::Code::kResourceExhausted : util::Code::kUnknown;
}

// For an exec that failed with ENOENT although the file is there: the
// interpreter named on a "#!" line that does not exist; empty otherwise.
std::string MissingInterpreter(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 2 || buf[0] != '#' || buf[1] != '!') return "";
  std::string_view line(buf + 2, static_cast<size_t>(n) - 2);
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = line.find_first_of(" \t\r\n", b);
  std::string interp(line.substr(b, e == std::string_view::npos ? line.size() - b : e - b));
  if (interp.empty() || access(interp.c_str(), F_OK) == 0) return "";
  return interp;
}

// A child's output is the one large buffer this process makes. With the
// mapping threshold fixed, such a buffer gets a mapping of its own that goes
// back to the system when it is freed; left adaptive, malloc raises the
// threshold after the first large buffer is freed and keeps every later one
// in the heap.
void FixMallocMappingThreshold() {
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    return true;
  }();
  (void)done;
}

// Every child between Start and its reaping, for StopChildren.
struct Children {
  std::mutex mu;
  std::condition_variable cv;
  std::map<pid_t, Subprocess*> live;
  // Starts past the refusal whose child is not yet in `live`. StopChildren
  // waits for them too: the process ends right after it, and a child spawned
  // in that gap would run on with nobody left to kill it.
  int starting = 0;
  bool closed = false;
};

Children& TheChildren() {
  static Children* c = new Children();
  return *c;
}

}  // namespace

OutputBudget& OutputBudget::Process() {
  static OutputBudget* b = new OutputBudget();
  return *b;
}

bool OutputBudget::Resize(size_t* held, size_t want) {
  const size_t from = Beyond(*held), to = Beyond(want);
  if (to <= from) {
    used_ -= from - to;
  } else {
    const size_t more = to - from;
    size_t used = used_.load();
    do {
      if (more > shared_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + more));
    size_t peak = peak_.load();
    while (used + more > peak && !peak_.compare_exchange_weak(peak, used + more)) {
    }
  }
  *held = want;
  return true;
}

util::Error LookPath(const std::string& file, std::string_view path, std::string* found) {
  if (file.find('/') != std::string::npos) {
    *found = file;
    return {};
  }
  bool no_permission = false;
  size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    start = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + file;
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (access(candidate.c_str(), X_OK) != 0) {
      no_permission = true;
      continue;
    }
    if (dir[0] != '/') {
      return util::Error::New("exec: \"" + file +
                              "\": cannot run executable found relative to current directory");
    }
    *found = std::move(candidate);
    return {};
  }
  if (no_permission) return util::Error::New("exec: \"" + file + "\": permission denied");
  return util::Error::New("exec: \"" + file + "\": executable file not found in $PATH");
}

void StopChildren(util::Duration limit) {
  Children& c = TheChildren();
  std::unique_lock<std::mutex> lock(c.mu);
  c.closed = true;
  for (auto& [pid, child] : c.live) {
    child->stopped_ = true;
    kill(-pid, SIGKILL);
  }
  c.cv.wait_for(lock, limit, [&] { return c.live.empty() && c.starting == 0; });
}

Subprocess::~Subprocess() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    Reaped();
  }
  Close();
  budget_->Resize(&charged_, 0);
}

std::string Subprocess::TakeOutput() {
  std::string out = std::move(output_);
  output_ = std::string();
  budget_->Resize(&charged_, 0);
  return out;
}

void Subprocess::Close() {
  if (fd_ >= 0) close(fd_);
  if (pidfd_ >= 0) close(pidfd_);
  fd_ = pidfd_ = -1;
}

void Subprocess::Reaped() {
  Children& c = TheChildren();
  std::lock_guard<std::mutex> lock(c.mu);
  c.live.erase(pid_);
  pid_ = -1;
  c.cv.notify_all();
}

util::Error Subprocess::Start(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& extra_env) {
  FixMallocMappingThreshold();
  std::string path;
  const char* search = getenv("PATH");
  if (util::Error err = LookPath(program, search ? search : "", &path)) return err;

  std::vector<std::string> argv_s;
  argv_s.reserve(args.size() + 1);
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = ChildEnvironment(extra_env);
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    int e = errno;
    return util::Error::New(CodeOf(e), "exec: \"" + program + "\": pipe: " + ErrnoText(e));
  }

  // The dup2s clear close-on-exec on 1 and 2 in the child only. They come
  // before the open of 0 so that a write end that happens to be 0 (our own
  // standard input closed) is copied before it is replaced. Then everything
  // above 2 is closed: a descriptor some other part of the process made
  // without close-on-exec (a listening socket, a client's connection) must
  // not outlive us in a child.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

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

  // The refusal is decided here, right before the spawn and after every
  // wait of the caller's (a slot of the limiter, the password file): a stop
  // that began meanwhile is seen. From here until the child is in `live`,
  // StopChildren waits for this start.
  Children& c = TheChildren();
  bool refused;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    refused = c.closed;
    if (!refused) ++c.starting;
  }
  if (refused) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[0]);
    close(fds[1]);
    return util::Error::New(util::Code::kCanceled,
                            "exec: \"" + program + "\": the exporter is stopping");
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    {
      std::lock_guard<std::mutex> lock(c.mu);
      --c.starting;
      c.cv.notify_all();
    }
    close(fds[0]);
    std::string text = "fork/exec " + path + ": " + ErrnoText(rc);
    if (rc == ENOENT) {
      std::string interp = MissingInterpreter(path);
      if (!interp.empty()) text += " (its interpreter \"" + interp + "\" does not exist)";
    }
    return util::Error::New(CodeOf(rc), text);
  }
  pid_ = pid;
  fd_ = fds[0];
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  // A pidfd is always close-on-exec. Kernels before 5.3 give -1.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

  std::lock_guard<std::mutex> lock(c.mu);
  c.live[pid] = this;
  --c.starting;
  // StopChildren ran while this child was being started.
  if (c.closed) {
    stopped_ = true;
    kill(-pid, SIGKILL);
  }
  c.cv.notify_all();
  return util::Error();
}

bool Subprocess::Append(const char* data, size_t n) {
  size_t need = output_.size() + n;
  if (!budget_->Resize(&charged_, need)) return false;
  if (need > output_.capacity()) {
    // Up to the reserve the buffer grows by doubling. Past it, it is made as
    // large as the limit at once: a block that size is a mapping of its own
    // (see FixMallocMappingThreshold) whose pages cost memory only once they
    // are written, so a child costs what it printed, as charged, and no
    // large buffer is ever copied (a doubling would hold both for a moment).
    size_t grown = need <= budget_->reserve()
                       ? std::max({need, 2 * output_.capacity(), size_t{4096}})
                       : max_output_;
    output_.reserve(std::min(max_output_, grown));
  }
  output_.append(data, n);
  return true;
}

util::Error Subprocess::Finish(const util::Context& ctx) {
  const int cancel_fd = ctx.CancelFd();
  bool eof = false;
  bool exited = false;
  bool killed = false;
  util::Error stop_err;  // why we killed
  char buf[64 << 10];

  while (!eof || !exited) {
    if (stopped_) {
      killed = true;
      stop_err = util::Error::New(util::Code::kCanceled, "the exporter is stopping");
      break;
    }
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
    if (pidfd_ < 0) cap(eof ? 10 : 100);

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
        if (output_.size() + static_cast<size_t>(got) > max_output_) {
          // More would be half-used data: stop it here, with what fits kept
          // for the quote in the error.
          (void)Append(buf, max_output_ - output_.size());
          kill(-pid_, SIGKILL);
          killed = true;
          stop_err = util::Error::New(
              util::Code::kOutputTooLarge,
              "output over the limit of " + std::to_string(max_output_) + " bytes");
          break;
        }
        if (!Append(buf, static_cast<size_t>(got))) {
          // What all children hold together is at its bound: the same
          // failure, for this child only, with what it has quoted.
          kill(-pid_, SIGKILL);
          killed = true;
          stop_err =
              util::Error::New(util::Code::kOutputTooLarge,
                               "output over the limit of " + std::to_string(budget_->shared()) +
                                   " bytes shared by all ipmitool runs");
          break;
        }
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

  if (stopped_ && !killed) {
    // StopChildren's kill ended the child before the loop looked.
    killed = true;
    stop_err = util::Error::New(util::Code::kCanceled, "the exporter is stopping");
  }
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  int wait_errno = errno;
  Reaped();
  // Also when a descendant still holds the write end: we stop reading here.
  Close();
  if (r < 0) return util::Error::New("wait: " + ErrnoText(wait_errno));
  if (stop_err.Is(util::Code::kOutputTooLarge)) return stop_err;
  util::Error err = StatusError(status);
  if (killed && err) return util::Error::New(stop_err.code(), err.Text());
  if (killed) return stop_err;
  return err;
}

}  // namespace ipmi
