// The bytes of an answer: the status line and header block that go before a
// handler's body, and the fixed answers given to requests that cannot be
// served. Written by hand so that the order and spelling of what goes on the
// wire match Go's server. Internal to the HTTP layer.
#ifndef CORVANE_HTTP_WRITER_H_
#define CORVANE_HTTP_WRITER_H_

#include <string>
#include <string_view>

#include "http/server.h"

namespace http {

// True when a comma-separated header value holds the token (any case).
bool HasToken(std::string_view value, std::string_view token);

struct HeadOptions {
  int version = 11;        // of the request: 10 or 11
  bool head_only = false;  // a HEAD request: the length is told, no body sent
  bool close = false;      // the connection closes after this answer
};

// The status line and headers for `rsp`, ending in the blank line. Adds
// Content-Type (sniffed as text), Date, Content-Length and Connection as Go
// does; drops handler headers that are not tokens or that framing owns
// (Content-Length, Transfer-Encoding, Connection); folds CR and LF in
// values to blanks. Clears rsp.body where no body may be sent (1xx, 204,
// 304, HEAD). A status outside 100..999 is logged and sent as 500.
std::string FormatHead(Response& rsp, const HeadOptions& opts);

// Go's answer to a request it cannot serve, to be followed by closing the
// connection: "HTTP/1.1 <status>", Content-Type text/plain, "Connection:
// close", and `body` (by default the status itself).
std::string ErrorReply(std::string_view status, std::string_view body = {});

}  // namespace http

#endif  // CORVANE_HTTP_WRITER_H_
