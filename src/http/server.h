// A small HTTP/1.1 server on Boost.Beast with Go's net/http behaviour where
// the service relies on it: a path multiplexer with exact routes and "/" as
// the catch-all, no time-outs, graceful shutdown with a limit.
#ifndef CORVANE_HTTP_SERVER_H_
#define CORVANE_HTTP_SERVER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/duration.h"
#include "util/error.h"

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  Headers headers;
  std::string body;
  // First value of a header, case-insensitive name; empty when absent.
  std::string_view Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Called once the answer was written out, or failed to be.
  std::function<void(const util::Error&)> on_written;
  // Replaces a header's value (case-insensitive name), or adds it.
  void Set(std::string_view name, std::string value);
};

using Handler = std::function<void(const Request&, Response&)>;

// Answers like Go's http.Error: the text and a line feed, Content-Type
// "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff".
void Error(Response& rsp, std::string_view text, int status);

class Mux {
 public:
  // pattern: an exact path; "/" catches every path no other route takes.
  // blocking: the handler may block (it runs on a thread of its own, never
  // on an I/O thread).
  void Handle(std::string pattern, Handler handler, bool blocking = false);

  struct Route {
    std::string pattern;
    Handler handler;
    bool blocking = false;
  };
  // The route for a path; nullptr when there is none ("404 page not found").
  const Route* Match(std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

struct Options {
  int io_threads = 1;
  size_t header_limit = 1 << 20;  // larger request headers get 431
};

class Server {
 public:
  Server(std::string address, std::shared_ptr<const Mux> mux, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port" (empty host: every interface) and serves until
  // Shutdown. Errors read as Go's, e.g. "listen tcp 127.0.0.1:8080: bind:
  // address already in use". After Shutdown it returns ErrServerClosed().
  util::Error ListenAndServe();

  // Go's Shutdown: stop accepting, close idle connections, wait for requests
  // in progress to finish, at most `limit`; then "context deadline exceeded".
  util::Error Shutdown(util::Duration limit);

  static bool IsServerClosed(const util::Error& err);  // "http: Server closed"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http

#endif  // CORVANE_HTTP_SERVER_H_
