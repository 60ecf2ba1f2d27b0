// Reads HTTP/1.x requests from a byte stream into http::Request. Beast's
// parser does the reading; this interface keeps Beast out of every other
// file of the module. Internal to the HTTP layer.
#ifndef CORVANE_HTTP_PARSER_H_
#define CORVANE_HTTP_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/server.h"

namespace http {

class RequestParser {
 public:
  enum class Result {
    kProgress,        // took some bytes; call again with the rest
    kNeedMore,        // the rest of the data does not complete a step
    kDone,            // one whole request has been read
    kHeaderTooLarge,  // answer 431
    kBodyTooLarge,    // answer 413
    kBad,             // answer 400
  };

  // header_limit: the most bytes the request line and headers may take.
  // body_limit: the most body bytes.
  RequestParser(size_t header_limit, std::uint64_t body_limit);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Reads from the front of `data`; *used tells how many bytes were taken,
  // the rest must be offered again (with more behind it) on the next call.
  // The whole header block must be in one call's data: until it is,
  // kNeedMore takes nothing.
  Result Put(std::string_view data, size_t* used);

  // The request read so far: method, target, headers, body.
  Request& request();
  int version() const;  // 10 or 11
  // The connection may carry another request after this one.
  bool keep_alive() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http

#endif  // CORVANE_HTTP_PARSER_H_
