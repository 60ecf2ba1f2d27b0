// One metrics request as it passes through the middleware chain.
#ifndef CORVANE_SERVER_REQUEST_H_
#define CORVANE_SERVER_REQUEST_H_

#include <functional>
#include <vector>

#include "http/server.h"
#include "util/error.h"

namespace server {

struct Request;

// A middleware function. To refuse the request it sets Error and writes the
// answer itself, normally through Fail.
using HandlerFunc = std::function<void(Request&)>;

struct Request {
  const http::Request& HttpRequest;  // the incoming request, as received
  http::Response& ResponseWriter;
  util::Error Error;
  std::vector<HandlerFunc> handlers;

  // Refuses the request: Content-Type "text/html", the status, and the text
  // of Error as the whole body.
  void Fail(int code);
};

}  // namespace server

#endif  // CORVANE_SERVER_REQUEST_H_
