// A small HTTP/1.1 server on Boost.Beast with Go's net/http behaviour where
// the service relies on it: a path multiplexer with exact routes and "/" as
// the catch-all, no read or idle time-outs, graceful shutdown with a limit.
//
// Connections are served asynchronously on a few I/O threads; an idle
// keep-alive connection holds no thread. Handlers registered as blocking run
// on a thread of their own per request, so a slow scrape never delays a
// health check.
//
// Inside the module: addr (addresses and request paths), parser (reading
// requests; the only user of Beast), writer (the bytes of an answer),
// session (one connection's state machine) and server.cpp (listening,
// accepting, shutdown).
#ifndef CORVANE_HTTP_SERVER_H_
#define CORVANE_HTTP_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/duration.h"
#include "util/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query, percent-decoded
  Headers headers;     // names as sent, in the order received
  // The client's address and port, as Go's RemoteAddr: "127.0.0.1:41234",
  // "[::1]:41234".
  std::string remote_addr;
  // The connection's number, never given to another connection of the
  // server (from 1).
  uint64_t connection = 0;
  // The body is not kept: no handler reads one. It is read and dropped
  // (up to 256 KiB) so that the connection can carry the next request; a
  // larger or unfinished one closes the connection after the answer.
  // Done once the client has gone (its connection closed) or the server gave
  // up on the request; a handler that runs long passes it on to its work.
  util::Context ctx = util::Context::Background();
  // First value of a header, case-insensitive name; empty when absent.
  std::string_view Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Called once the answer was written out, or failed to be. Runs on an I/O
  // thread: it must not block.
  std::function<void(const util::Error&)> on_written;
  // Replaces a header's value (case-insensitive name), or adds it.
  void Set(std::string_view name, std::string value);
  // The header's value (case-insensitive name); empty when absent.
  std::string_view Get(std::string_view name) const;
};

// Handlers must not throw; one that does is logged and its connection
// closed without an answer, as Go does after a handler panic.
using Handler = std::function<void(const Request&, Response&)>;

// Answers like Go's http.Error: the text and a line feed, Content-Type
// "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff".
void Error(Response& rsp, std::string_view text, int status);

// Go's http.StatusText: "Not Found" for 404; empty for an unknown code.
std::string_view StatusText(int code);

class Mux {
 public:
  // pattern: a path that must equal the request path; a pattern that ends in
  // "/" also takes every path below it (the longest such pattern wins), so
  // "/" catches every path no other route takes.
  // blocking: the handler may block (it runs on a thread of its own, never
  // on an I/O thread).
  // Errors, as Go's panics: "http: invalid pattern" (empty or not rooted),
  // "http: nil handler", "http: multiple registrations for /x".
  util::Error Handle(std::string pattern, Handler handler, bool blocking = false);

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

// A gate decides on every request before the multiplexer routes it: it
// calls `done` exactly once, with no answer to let the request go on to its
// route, or with the answer to give instead. It runs on an I/O thread and
// must not block; `done` may be called at once or later from any thread.
// The request is valid only during the call: a gate that answers later
// keeps copies of what it needs.
using GateDone = std::function<void(std::optional<Response>)>;
using Gate = std::function<void(const Request&, GateDone done)>;

// The TLS context for a new connection, or nullptr to close it. Called on
// an I/O thread as each connection's handshake begins, so a context that
// changes (renewed certificates) takes effect at the next connection; it
// must not block for long.
using TLSContextSource = std::function<std::shared_ptr<ssl_ctx_st>()>;

struct Options {
  int io_threads = 1;
  size_t header_limit = 1 << 20;  // larger request headers get 431
  // The most client connections open at once. 0: derived from the
  // open-file soft limit when the server starts listening, keeping a
  // reserve of descriptors for the work the handlers do (child processes'
  // pipes, the log): min(limit / 2, 64 + limit / 16). At the cap a new
  // connection makes room by closing the one idle longest: one with no
  // request in progress, idle since its last answer, its handshake or its
  // accept (a connection that never finished a request or a handshake is
  // idle since it came, whatever it sends meanwhile). Only when every
  // connection has a request in progress is the new one closed at once.
  // Both are logged, at most one line a second.
  int max_connections = 0;
  // Every connection speaks TLS when set. The handshake runs on the I/O
  // threads without holding one; a connection that never finishes it
  // costs its socket only until the first byte, then OpenSSL's state. A
  // plain-HTTP request on the port gets "400 Bad Request" with "Client
  // sent an HTTP request to an HTTPS server." and the connection closes.
  // Failed handshakes are logged, at most one line a second.
  TLSContextSource tls;
  // A TLS connection whose handshake is not done this long after its
  // accept is closed (and logged as a failed handshake); 0 for no limit.
  // Plain HTTP has no such limit, and neither has a TLS connection once
  // its handshake is done. Prometheus gives up on a handshake after 10 s.
  util::Duration handshake_timeout = std::chrono::seconds(10);
  // Runs before the multiplexer for every request, 404s included.
  Gate gate;
  // Set on every answer from a handler, the gate or the multiplexer's 404,
  // unless the answer has the header already.
  Headers headers;
  // When set, read for every answer in place of `headers` (headers that
  // change while the server runs).
  std::function<Headers()> header_source;
};

class Server {
 public:
  Server(std::string address, std::shared_ptr<const Mux> mux, Options options = {});
  // Stops the I/O threads. Blocking handlers still running have their
  // contexts cancelled and are left to finish on their own; their answers
  // are dropped.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen, then Serve. Returns only when serving ended: ErrServerClosed
  // after Shutdown, or the listen or accept error.
  util::Error ListenAndServe();

  // Go's net.Listen("tcp", address): "host:port", empty host for every
  // interface, IPv6 literals in brackets, host names resolved, port 0 for any
  // free port. Errors read as Go's, e.g. "listen tcp 127.0.0.1:8080: bind:
  // address already in use", "listen tcp: address 127.0.0.1: missing port in
  // address". After Shutdown it returns ErrServerClosed.
  util::Error Listen();

  // Serves on the listener that Listen opened until Shutdown (then it
  // returns ErrServerClosed at once, while Shutdown still waits for the
  // requests in progress) or until accepting fails for good.
  util::Error Serve();

  // The bound address as "host:port" ("127.0.0.1:41235", "[::]:8080") once
  // Listen succeeded; empty before.
  std::string Addr() const;

  // Go's Shutdown: stop accepting, close idle connections, wait for requests
  // in progress to finish and their answers to be written, at most `limit`;
  // then "context deadline exceeded". A connection that turns idle meanwhile
  // is closed. Requests still running after the limit are abandoned: their
  // contexts are cancelled.
  util::Error Shutdown(util::Duration limit);

  static util::Error ErrServerClosed();  // "http: Server closed"
  static bool IsServerClosed(const util::Error& err);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http

#endif  // CORVANE_HTTP_SERVER_H_
