// Precise client side of the benchmarks: HTTP requests on one keep-alive
// connection with per-request latency, the "floor" of a scrape (the same
// ipmitool commands run one after another without the exporter), readiness
// polling and a start stamp. Loopback only.
//
//   loadclient get PORT PATH N [--samples] [--header "Name: value"]...
//       N requests one after another; prints "n p50 p90 p99 max mean errors"
//       in microseconds (and every sample with --samples).
//   loadclient pair PORT PATH N --ipmitool "OPTIONS" --cmd "WORDS"...
//       N rounds of: run "ipmitool OPTIONS WORDS" for each command serially (as the exporter runs
//       them: posix_spawnp, output captured through a pipe, waited for), and one request; even
//       rounds run the commands first, odd rounds the request first, so that neither always follows
//       the other. Prints "floor_us scrape_us floor_start_ns scrape_start_ns" per round (starts on
//       CLOCK_MONOTONIC).
//   loadclient ready PORT TIMEOUT_MS
//       polls /healthz until it answers 200; prints CLOCK_MONOTONIC in ns.
//   loadclient stamp FILE PROGRAM ARGS...
//       writes CLOCK_MONOTONIC in ns to FILE, then execs PROGRAM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One keep-alive connection that reconnects when the server closes it.
class Conn {
 public:
  explicit Conn(int port) : port_(port) {}
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }

  // Sends one request and reads the whole answer; returns its status, or -1.
  int Do(const std::string& req, size_t* body_len = nullptr) {
    for (int attempt = 0; attempt < 2; attempt++) {
      if (fd_ < 0 && (fd_ = Dial(port_)) < 0) return -1;
      buf_.clear();
      if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        int st = Read(body_len);
        if (st > 0) return st;
      }
      close(fd_);
      fd_ = -1;
    }
    return -1;
  }

 private:
  bool Fill() {
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int Read(size_t* body_len) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return -1;
    int status = std::atoi(buf_.c_str() + 9);
    std::string head = buf_.substr(0, end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t cl = head.find("content-length:");
    if (cl != std::string::npos) {
      size_t length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      while (buf_.size() < end + 4 + length)
        if (!Fill()) return -1;
      if (body_len) *body_len = length;
    } else if (head.find("transfer-encoding: chunked") != std::string::npos) {
      size_t pos = end + 4, total = 0;
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n", pos)) == std::string::npos)
          if (!Fill()) return -1;
        size_t size = std::strtoul(buf_.c_str() + pos, nullptr, 16);
        size_t next = eol + 2 + size + 2;
        while (buf_.size() < next)
          if (!Fill()) return -1;
        pos = next;
        total += size;
        if (size == 0) break;
      }
      if (body_len) *body_len = total;
    } else {
      while (Fill()) {
      }
      close(fd_);
      fd_ = -1;
    }
    if (head.find("connection: close") != std::string::npos && fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    return status;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

std::string Request(const std::string& path, const std::vector<std::string>& headers) {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  return r + "\r\n";
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Runs one ipmitool command the way the exporter does, output through a
// pipe read to the end. Returns false on a failed start or exit.
bool RunChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  char buf[65536];
  while (read(fds[0], buf, sizeof buf) > 0) {
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Usage() {
  std::fprintf(stderr, "usage: loadclient get|pair|ready|stamp ... (see the comment at the top)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string mode = argv[1];

  if (mode == "stamp" && argc >= 4) {
    FILE* f = std::fopen(argv[2], "w");
    if (f) {
      std::fprintf(f, "%lld\n", static_cast<long long>(NowNs()));
      std::fclose(f);
    }
    execv(argv[3], argv + 3);
    std::perror("loadclient stamp: execv");
    return 127;
  }

  if (mode == "ready" && argc == 4) {
    int port = std::atoi(argv[2]);
    int64_t deadline = NowNs() + std::atoll(argv[3]) * 1000000;
    std::string req = Request("/healthz", {});
    while (NowNs() < deadline) {
      Conn c(port);
      if (c.Do(req) == 200) {
        std::printf("%lld\n", static_cast<long long>(NowNs()));
        return 0;
      }
      timespec ts{0, 200000};  // 0.2 ms between tries
      nanosleep(&ts, nullptr);
    }
    return 1;
  }

  if ((mode == "get" || mode == "pair") && argc >= 5) {
    int port = std::atoi(argv[2]);
    std::string path = argv[3];
    int n = std::atoi(argv[4]);
    bool samples = false;
    std::vector<std::string> headers, prefix;
    std::vector<std::vector<std::string>> cmds;
    for (int i = 5; i < argc; i++) {
      std::string a = argv[i];
      if (a == "--samples")
        samples = true;
      else if (a == "--header" && i + 1 < argc)
        headers.push_back(argv[++i]);
      else if (a == "--ipmitool" && i + 1 < argc) {
        prefix = {"ipmitool"};
        for (auto& w : Words(argv[++i])) prefix.push_back(w);
      } else if (a == "--cmd" && i + 1 < argc) {
        std::vector<std::string> c = prefix;
        for (auto& w : Words(argv[++i])) c.push_back(w);
        cmds.push_back(c);
      } else
        return Usage();
    }
    std::string req = Request(path, headers);
    Conn c(port);
    std::vector<double> us;
    int errors = 0, child_errors = 0;
    size_t body = 0;
    for (int i = 0; i < n; i++) {
      int64_t f0 = 0, floor_ns = 0;
      auto run_floor = [&] {
        f0 = NowNs();
        for (const auto& cmd : cmds) child_errors += !RunChild(cmd);
        floor_ns = NowNs() - f0;
      };
      bool pair = mode == "pair";
      if (pair && i % 2 == 0) run_floor();
      int64_t t0 = NowNs();
      int st = c.Do(req, &body);
      double dt = double(NowNs() - t0) / 1e3;
      if (pair && i % 2 == 1) run_floor();
      if (st != 200) errors++;
      us.push_back(dt);
      if (pair)
        std::printf("%.1f %.1f %lld %lld\n", double(floor_ns) / 1e3, dt, static_cast<long long>(f0),
                    static_cast<long long>(t0));
      else if (samples)
        std::printf("%.1f\n", dt);
    }
    if (mode == "get") {
      double sum = 0;
      for (double x : us) sum += x;
      std::printf("n=%d p50=%.1f p90=%.1f p99=%.1f max=%.1f mean=%.1f errors=%d body=%zu\n", n,
                  Pct(us, 0.5), Pct(us, 0.9), Pct(us, 0.99), Pct(us, 1.0), n ? sum / n : 0.0,
                  errors, body);
    } else if (errors || child_errors) {
      std::fprintf(stderr, "loadclient: %d failed requests, %d failed children\n", errors,
                   child_errors);
    }
    return errors ? 1 : 0;
  }
  return Usage();
}
