// The service's icon, built into the program and served on "/favicon.ico".
#ifndef CORVANE_SERVER_HEAD_H_
#define CORVANE_SERVER_HEAD_H_

#include <string>

#include "http/server.h"

namespace server {

// The icon as an ICO file of 4,286 bytes: one 32x32 image, 32 bits per pixel
// with alpha, and its AND mask (1 bits where the pixel is fully transparent).
// The artwork is a blue (#0044D9) shield with three rising bars cut out of it,
// drawn once, on first use, with anti-aliased edges.
const std::string& FaviconBytes();

class favicon {
 public:
  favicon() : body(FaviconBytes()) {}
  // Any method: 200, "image/x-icon", the icon bytes.
  void ServeHTTP(const http::Request& req, http::Response& rsp) const;
  void operator()(const http::Request& req, http::Response& rsp) const { ServeHTTP(req, rsp); }

 private:
  std::string body;
};

// The handler of "/favicon.ico".
inline http::Handler FaviconHandler() { return favicon(); }

}  // namespace server

#endif  // CORVANE_SERVER_HEAD_H_
