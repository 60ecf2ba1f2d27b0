// TLS client side of the benchmarks, on OpenSSL. Loopback only.
//
//   tlsload get PORT PATH N --ca FILE [--header "Name: value"]...
//       N requests one after another on one keep-alive connection; prints
//       "n p50 p90 p99 max mean errors" in microseconds.
//   tlsload rate PORT PATH SECONDS CLIENTS --ca FILE [--header ...]
//       CLIENTS keep-alive connections asking as fast as they can; prints
//       "requests seconds errors".
//   tlsload connect PORT PATH RATE SECONDS --ca FILE [--header ...]
//       a new connection (TCP, full handshake, one request, close) every
//       1/RATE s; prints the summary of whole-exchange latencies, then
//       "achieved RATE" on a second line.
//   tlsload idle PORT N --ca FILE [--header ...]
//       opens N connections, each makes one request and stays open; prints
//       "ready OK ERRORS" and holds them until standard input ends.
//   tlsload flood PORT PATH N CLIENTS --ca FILE --header ...
//       N requests spread over CLIENTS keep-alive connections; prints the
//       count of each status ("401:990 503:10") and the seconds taken.
//   tlsload guess PORT PATH CLIENTS USER same|distinct|reconnect --ca FILE
//       CLIENTS clients send USER with a wrong password (the same one, or a
//       new one every time; keep-alive, or with reconnect a new connection
//       and a new password every time) until standard input ends; prints
//       "started" once each has had an answer, then the count of each status
//       and the seconds taken.
// Every mode takes --from ADDR: the local address to connect from (such as
// 127.0.0.2), so that the exporter sees another client host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

SSL_CTX* g_ctx = nullptr;
int g_port = 0;
std::string g_request;
std::string g_from;

std::string Base64(const std::string& in) {
  static const char* const kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

int Dial() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!g_from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, g_from.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(g_port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One TLS connection that reconnects when the server closes it.
class Conn {
 public:
  ~Conn() { Drop(); }

  bool Open() {
    Drop();
    fd_ = Dial();
    if (fd_ < 0) return false;
    ssl_ = SSL_new(g_ctx);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) {
      ERR_clear_error();
      Drop();
      return false;
    }
    return true;
  }

  // One request and its whole answer; the status, or -1.
  int Do(const std::string& request = g_request) {
    for (int attempt = 0; attempt < 2; attempt++) {
      if (ssl_ == nullptr && !Open()) return -1;
      buf_.clear();
      size_t n = 0;
      if (SSL_write_ex(ssl_, request.data(), request.size(), &n) == 1) {
        int st = Read();
        if (st > 0) return st;
      }
      ERR_clear_error();
      Drop();
    }
    return -1;
  }

  void Drop() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    ssl_ = nullptr;
    fd_ = -1;
  }

 private:
  bool Fill() {
    char chunk[65536];
    size_t n = 0;
    if (SSL_read_ex(ssl_, chunk, sizeof chunk, &n) != 1) return false;
    buf_.append(chunk, n);
    return true;
  }

  int Read() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return -1;
    int status = std::atoi(buf_.c_str() + 9);
    std::string head = buf_.substr(0, end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t cl = head.find("content-length:");
    size_t length = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10);
    while (buf_.size() < end + 4 + length)
      if (!Fill()) return -1;
    if (head.find("connection: close") != std::string::npos) Drop();
    return status;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

struct Summary {
  std::vector<double> us;
  int errors = 0;
};

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void Print(const Summary& s) {
  double mean = 0;
  for (double x : s.us) mean += x;
  if (!s.us.empty()) mean /= static_cast<double>(s.us.size());
  std::printf("%zu %.1f %.1f %.1f %.1f %.1f %d\n", s.us.size(), Pct(s.us, 0.5), Pct(s.us, 0.9),
              Pct(s.us, 0.99), s.us.empty() ? 0 : *std::max_element(s.us.begin(), s.us.end()), mean,
              s.errors);
}

int Usage() {
  std::fprintf(stderr,
               "usage: tlsload get|rate|connect|idle|flood|guess ... (see the comment at the "
               "top)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write(2)
  if (argc < 4) return Usage();
  std::string mode = argv[1];
  g_port = std::atoi(argv[2]);
  std::vector<std::string> pos, headers;
  std::string ca;
  for (int i = 3; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--ca" && i + 1 < argc) {
      ca = argv[++i];
    } else if (a == "--header" && i + 1 < argc) {
      headers.push_back(argv[++i]);
    } else if (a == "--from" && i + 1 < argc) {
      g_from = argv[++i];
    } else {
      pos.push_back(a);
    }
  }
  g_ctx = SSL_CTX_new(TLS_client_method());
  if (!ca.empty()) {
    if (SSL_CTX_load_verify_locations(g_ctx, ca.c_str(), nullptr) != 1) {
      std::fprintf(stderr, "tlsload: cannot read %s\n", ca.c_str());
      return 1;
    }
    SSL_CTX_set_verify(g_ctx, SSL_VERIFY_PEER, nullptr);
  }
  std::string path = mode == "idle" ? "/healthz" : pos.empty() ? "/" : pos[0];
  if (mode != "idle" && !pos.empty()) pos.erase(pos.begin());
  g_request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) g_request += h + "\r\n";
  g_request += "\r\n";

  if (mode == "get" && pos.size() == 1) {
    int n = std::atoi(pos[0].c_str());
    Conn c;
    Summary s;
    for (int i = 0; i < n; i++) {
      int64_t t0 = NowNs();
      int st = c.Do();
      if (st != 200) s.errors++;
      s.us.push_back(static_cast<double>(NowNs() - t0) / 1000);
    }
    Print(s);
    return 0;
  }
  if (mode == "rate" && pos.size() == 2) {
    double seconds = std::atof(pos[0].c_str());
    int clients = std::atoi(pos[1].c_str());
    std::atomic<long> done{0}, errors{0};
    int64_t until = NowNs() + static_cast<int64_t>(seconds * 1e9);
    std::vector<std::thread> ts;
    int64_t t0 = NowNs();
    for (int i = 0; i < clients; i++) {
      ts.emplace_back([&] {
        Conn c;
        while (NowNs() < until) {
          if (c.Do() == 200) {
            done++;
          } else {
            errors++;
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    std::printf("%ld %.3f %ld\n", done.load(), static_cast<double>(NowNs() - t0) / 1e9,
                errors.load());
    return 0;
  }
  if (mode == "connect" && pos.size() == 2) {
    double rate = std::atof(pos[0].c_str());
    double seconds = std::atof(pos[1].c_str());
    int total = static_cast<int>(rate * seconds);
    int64_t step = static_cast<int64_t>(1e9 / rate);
    std::mutex mu;
    Summary s;
    std::vector<std::thread> ts;
    int64_t t0 = NowNs();
    // Each exchange on a thread of its own, started on the clock, so that a
    // slow answer does not delay the next connection.
    for (int i = 0; i < total; i++) {
      int64_t at = t0 + i * step;
      while (NowNs() < at) {
        timespec d{0, 100000};
        nanosleep(&d, nullptr);
      }
      ts.emplace_back([&] {
        int64_t start = NowNs();
        Conn c;
        int st = c.Do();
        double us = static_cast<double>(NowNs() - start) / 1000;
        std::lock_guard<std::mutex> lock(mu);
        s.us.push_back(us);
        if (st != 200) s.errors++;
      });
      if (ts.size() >= 64) {
        ts.front().join();
        ts.erase(ts.begin());
      }
    }
    for (auto& t : ts) t.join();
    double took = static_cast<double>(NowNs() - t0) / 1e9;
    Print(s);
    std::printf("achieved %.1f\n", total / took);
    return 0;
  }
  if (mode == "idle" && pos.size() == 1) {
    int n = std::atoi(pos[0].c_str());
    std::vector<std::unique_ptr<Conn>> conns;
    int ok = 0, errors = 0;
    for (int i = 0; i < n; i++) {
      conns.push_back(std::make_unique<Conn>());
      if (conns.back()->Do() == 200) {
        ok++;
      } else {
        errors++;
      }
    }
    std::printf("ready %d %d\n", ok, errors);
    std::fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    return 0;
  }
  if (mode == "flood" && pos.size() == 2) {
    int n = std::atoi(pos[0].c_str());
    int clients = std::atoi(pos[1].c_str());
    std::atomic<int> next{0};
    std::mutex mu;
    std::map<int, int> statuses;
    int64_t t0 = NowNs();
    std::vector<std::thread> ts;
    for (int i = 0; i < clients; i++) {
      ts.emplace_back([&] {
        Conn c;
        while (next++ < n) {
          int st = c.Do();
          std::lock_guard<std::mutex> lock(mu);
          statuses[st]++;
        }
      });
    }
    for (auto& t : ts) t.join();
    for (const auto& [st, count] : statuses) std::printf("%d:%d ", st, count);
    std::printf("%.3f\n", static_cast<double>(NowNs() - t0) / 1e9);
    return 0;
  }
  if (mode == "guess" && pos.size() == 3) {
    int clients = std::atoi(pos[0].c_str());
    std::string user = pos[1];
    bool same = pos[2] == "same";
    bool reconnect = pos[2] == "reconnect";
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::mutex mu;
    std::map<int, int> statuses;
    int64_t t0 = NowNs();
    std::vector<std::thread> ts;
    for (int i = 0; i < clients; i++) {
      ts.emplace_back([&, i] {
        Conn c;
        for (long j = 0; !stop; j++) {
          std::string password =
              same ? "wrong" : "guess-" + std::to_string(i) + "-" + std::to_string(j);
          std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                                Base64(user + ":" + password) + "\r\n\r\n";
          if (reconnect) c.Drop();
          int st = c.Do(request);
          if (j == 0) started++;
          std::lock_guard<std::mutex> lock(mu);
          statuses[st]++;
        }
      });
    }
    while (started < clients) {
      timespec d{0, 10000000};
      nanosleep(&d, nullptr);
    }
    std::printf("started\n");
    std::fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    stop = true;
    for (auto& t : ts) t.join();
    for (const auto& [st, count] : statuses) std::printf("%d:%d ", st, count);
    std::printf("%.3f\n", static_cast<double>(NowNs() - t0) / 1e9);
    return 0;
  }
  return Usage();
}
