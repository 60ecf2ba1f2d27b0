// Measures the HTTP server the way the exporter loads it: health checks while
// scrapes block, the memory cost of idle keep-alive connections, and health
// check throughput. The server runs in a child process so that its memory is
// measured alone. Prints figures; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Number of /metrics requests held open in test 1. The server answers each only after /release.
constexpr int kBlockedScrapes = 50;
// This also sizes the descriptor limit in main: 2 * 2000 + 256 = 4256, since both the client and
// the server hold one descriptor per connection.
constexpr int kIdleConnections = 2000;
constexpr int kLatencySamples = 2000;
constexpr auto kThroughputTime = std::chrono::seconds(3);
constexpr int kThroughputClients = 8;

// --- the server side, in the child ---

[[noreturn]] void RunServer(int report_fd) {
  // The lock, condition variable and flag sit behind shared_ptrs so the [=] handlers can copy
  // them. Each copy still points at the same state, which links /metrics to /release.
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto released = std::make_shared<bool>(false);
  auto mux = std::make_shared<http::Mux>();
  (void)mux->Handle("/healthz", [](const http::Request&, http::Response& rsp) {
    rsp.Set("Content-Type", "application/json");
    rsp.body = "{\"status\":\"ok\",\"message\":\"corvane is running normally.\"}\n";
  });
  (void)mux->Handle(
      "/metrics",
      [=](const http::Request&, http::Response& rsp) {
        // Waits under the lock until /release sets the flag; the predicate also covers spurious
        // wakeups. The flag is never reset, so any /metrics request after the release answers at
        // once.
        std::unique_lock<std::mutex> lock(*mu);
        cv->wait(lock, [&] { return *released; });
        rsp.body = "# metrics\n";
      },
      /*blocking=*/true);
  (void)mux->Handle("/release", [=](const http::Request&, http::Response& rsp) {
    // The flag is set under the same lock the waiters use, so a /metrics handler between its check
    // and its wait cannot miss the notify.
    std::lock_guard<std::mutex> lock(*mu);
    *released = true;
    cv->notify_all();
    rsp.body = "released\n";
  });
  // Port 0 lets the kernel pick a free port, and Addr() reports the one chosen.
  http::Server server("127.0.0.1:0", mux);
  if (util::Error err = server.Listen()) {
    std::fprintf(stderr, "http_bench: %s\n", err.Text().c_str());
    _exit(1);
  }
  std::string addr = server.Addr() + "\n";
  // Sends "host:port\n" to the parent. The parent takes the port from after the last ':'.
  if (write(report_fd, addr.data(), addr.size()) < 0) _exit(1);
  close(report_fd);
  server.Serve();
  // _exit skips the exit handlers and static destructors the child inherited from the parent
  // through fork.
  _exit(0);
}

// --- the client side ---

class Conn {
 public:
  // Any failure to connect ends the whole benchmark, because the figures would be meaningless
  // without the connection.
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Disables Nagle's algorithm so a small request is not held back waiting for an ACK, which
    // would inflate the measured latency.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  ~Conn() { close(fd_); }
  // Copying is deleted because the destructor closes fd_, so two copies would close the same
  // descriptor.
  Conn(const Conn&) = delete;

  void Send(const std::string& s) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A short send is
    // treated as a failure too.
    if (send(fd_, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size())) {
      std::perror("send");
      std::exit(1);
    }
  }

  // Reads one answer with a Content-Length; returns its status code.
  int Read() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    // The status starts 9 bytes in, after "HTTP/1.1 "; for example "HTTP/1.1 200 OK" gives 200.
    int status = std::atoi(buf_.c_str() + 9);
    size_t cl = buf_.find("Content-Length: ");
    // The header match is case-sensitive and only counts if it lies inside the head. With no
    // Content-Length the body length is taken as 0.
    size_t length = cl < end ? std::strtoul(buf_.c_str() + cl + 16, nullptr, 10) : 0;
    while (buf_.size() < end + 4 + length) Fill();
    // Only this answer is erased, so bytes already received for a following answer stay for the
    // next Read.
    buf_.erase(0, end + 4 + length);
    return status;
  }

 private:
  void Fill() {
    char chunk[4096];
    // End of stream or a receive error ends the process, because Read has no failure result to
    // return.
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      std::fprintf(stderr, "http_bench: connection closed\n");
      std::exit(1);
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }

  int fd_;
  std::string buf_;
};

const std::string kHealth = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";

// Returns the number after "key:" in /proc/PID/status, or -1 if the key is absent. Despite its
// name it also reads the Threads count, which is not in KiB.
long ProcStatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Takes the vector by value so sorting leaves the caller's samples alone. The index is rounded:
// with 2000 samples and p = 0.99, 0.99 * 1999 + 0.5 = 1979.51 gives index 1979.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

}  // namespace

int main() {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // The soft limit is raised before fork so the server child inherits it. It is capped at the hard
  // limit, which may leave it below what is wanted.
  rlim_t want = 2 * kIdleConnections + 256;
  if (rl.rlim_cur < want) {
    rl.rlim_cur = std::min(want, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    RunServer(fds[1]);
  }
  // The parent closes its copy of the write end so read returns end of file if the child exits
  // without reporting.
  close(fds[1]);
  char addr[128] = {};
  // Reads once. The zero-filled buffer and the size - 1 limit keep addr terminated for strrchr.
  ssize_t n = read(fds[0], addr, sizeof addr - 1);
  close(fds[0]);
  if (n <= 0) return 1;
  int port = std::atoi(std::strrchr(addr, ':') + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // This RSS baseline is later subtracted to get the per-connection memory cost in test 2.
  long rest = ProcStatusKiB(child, "VmRSS");
  std::printf("server at %.*s", static_cast<int>(n), addr);
  std::printf("RSS at rest: %.1f MiB, %ld threads\n", rest / 1024.0,
              ProcStatusKiB(child, "Threads"));

  // 1. Health latency while scrapes block on their own threads.
  {
    std::vector<std::unique_ptr<Conn>> scrapes;
    for (int i = 0; i < kBlockedScrapes; i++) {
      scrapes.push_back(std::make_unique<Conn>(port));
      scrapes.back()->Send("GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n");
    }
    // The pause lets every scrape reach its handler and block before the thread count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long threads = ProcStatusKiB(child, "Threads");
    // Health checks use their own connection, so none queues behind a blocked scrape on a shared
    // socket.
    Conn c(port);
    std::vector<double> ms;
    ms.reserve(kLatencySamples);
    for (int i = 0; i < kLatencySamples; i++) {
      auto t0 = Clock::now();
      c.Send(kHealth);
      c.Read();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf(
        "/healthz latency with %d scrapes blocked (%ld server threads): p50 %.3f ms, "
        "p99 %.3f ms   [target: /healthz p99 while scrapes block < 5 ms]\n",
        kBlockedScrapes, threads, Percentile(ms, 0.5), Percentile(ms, 0.99));
    // The release goes over a fresh connection. Its answer arrives at once, after which each
    // blocked scrape should complete.
    Conn release(port);
    release.Send("GET /release HTTP/1.1\r\nHost: bench\r\n\r\n");
    release.Read();
    int ok = 0;
    // Counts scrapes whose status is 200; Read leaves the process if any connection closes
    // instead.
    for (auto& s : scrapes) ok += s->Read() == 200;
    std::printf("released scrapes answered: %d of %d\n", ok, kBlockedScrapes);
  }

  // 2. Memory with many idle keep-alive connections, each used once.
  {
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < kIdleConnections; i++) {
      // Each connection makes one request so the server has set it up, and it stays open until the
      // block ends.
      idle.push_back(std::make_unique<Conn>(port));
      idle.back()->Send(kHealth);
      idle.back()->Read();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long with = ProcStatusKiB(child, "VmRSS");
    // The per-connection cost is the RSS growth over the baseline divided by the count. For
    // example, 10240 - 6144 = 4096 KiB over 2000 connections gives 2.0 KiB each.
    std::printf(
        "RSS with %d idle connections: %.1f MiB (+%.1f KiB each), %ld threads   "
        "[target: RSS with 2,000 idle connections < 16 MiB]\n",
        kIdleConnections, with / 1024.0, double(with - rest) / kIdleConnections,
        ProcStatusKiB(child, "Threads"));
  }

  // 3. Health throughput, answered on the I/O thread.
  {
    std::atomic<long> total{0};
    std::vector<std::thread> clients;
    auto stop_at = Clock::now() + kThroughputTime;
    for (int i = 0; i < kThroughputClients; i++) {
      // Each client counts locally and adds to the atomic once at the end, so the atomic adds no
      // contention per request.
      clients.emplace_back([&] {
        Conn c(port);
        long count = 0;
        // A request started just before stop_at is still counted. The rate divides by the nominal
        // 3 s, not the measured time.
        while (Clock::now() < stop_at) {
          c.Send(kHealth);
          c.Read();
          count++;
        }
        total += count;
      });
    }
    for (auto& t : clients) t.join();
    double secs = std::chrono::duration<double>(kThroughputTime).count();
    std::printf(
        "/healthz throughput: %.0f req/s (%d keep-alive clients, %.0f s, 2 cores shared "
        "with the clients)\n",
        total / secs, kThroughputClients, secs);
  }

  kill(child, SIGTERM);
  // Reaping the child after SIGTERM keeps it from staying a zombie until the benchmark exits.
  waitpid(child, nullptr, 0);
  return 0;
}
