// The one loopback client of the tests: a blocking TCP connection to
// 127.0.0.1 and a plain HTTP/1.1 reader over it. Reads give up after a few
// seconds so that a fault fails the test instead of hanging it.
#ifndef CORVANE_TESTING_LOOPBACK_H_
#define CORVANE_TESTING_LOOPBACK_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testutil {

// A socket connected to 127.0.0.1:port whose reads time out after
// `timeoutSeconds`; -1 when the connection failed (the socket is closed).
inline int ConnectLoopback(int port, int timeoutSeconds = 10) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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

class LoopbackClient {
 public:
  struct Reply {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name, letter case ignored; "" when none.
    std::string Header(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
      return "";
    }
  };

  explicit LoopbackClient(int port) : fd_(ConnectLoopback(port)) {}
  ~LoopbackClient() { Close(); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one answer; `head` for the answer to a HEAD request.
  Reply Read(bool head = false) {
    Reply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t eol = head_text.find("\r\n");
    r.status_line = head_text.substr(0, eol);
    while (eol != std::string::npos) {
      size_t next = head_text.find("\r\n", eol + 2);
      std::string line =
          head_text.substr(eol + 2, next == std::string::npos ? next : next - eol - 2);
      size_t colon = line.find(": ");
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      eol = next;
    }
    std::string length = r.Header("Content-Length");
    if (head) return r;
    if (length.empty()) {
      while (Fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
      return r;
    }
    size_t n = std::stoul(length);
    while (buf_.size() < n && Fill()) {
    }
    r.body = buf_.substr(0, n);
    buf_.erase(0, std::min(n, buf_.size()));
    return r;
  }

  // Everything up to the end of the stream.
  std::string ReadAll() {
    while (Fill()) {
    }
    std::string all = std::move(buf_);
    buf_.clear();
    return all;
  }

  bool AtEOF() { return buf_.empty() && !Fill(); }

  // Closes with a reset, as a client that vanishes does.
  void Abort() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Closes only the sending half: the client still reads.
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }

 private:
  bool Fill() {
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace testutil

#endif  // CORVANE_TESTING_LOOPBACK_H_
