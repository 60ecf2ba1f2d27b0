// Reads HTTP/1.x requests from a byte stream into http::Request: the
// request line and headers are kept, the body is counted and dropped (no
// handler reads one). Beast's parser does the reading; this interface keeps
// Beast out of every other file of the module. Internal to the HTTP layer.
#ifndef CORVANE_HTTP_PARSER_H_
#define CORVANE_HTTP_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "http/server.h"

namespace http {

class RequestParser {
 public:
  enum class Result {
    kProgress,        // took some bytes; call again with the rest
    kNeedMore,        // the rest of the data does not complete a step
    kHeaderDone,      // the request line and headers are in (reported once)
    kDone,            // the whole request, body included, has been read
    kHeaderTooLarge,  // answer 431
    kBad,             // answer 400
    kUnsupportedTE,   // a transfer coding other than "chunked": answer 501
  };

  // header_limit: the most bytes the request line and headers may take.
  explicit RequestParser(size_t header_limit);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Reads from the front of `data`; *used tells how many bytes were taken,
  // the rest must be offered again (with more behind it) on the next call.
  // The whole header block must be in one call's data: until it is,
  // kNeedMore takes nothing. Within a chunked body, a line (chunk size and
  // extensions, or a trailer) of more than kMaxBodyLine bytes is kBad, so
  // that what waits to be offered again stays small.
  Result Put(std::string_view data, size_t* used);

  static constexpr size_t kMaxBodyLine = 4096;

  bool header_done() const;
  bool done() const;

  // The request read so far: method, target, headers.
  Request& request();
  int version() const;  // 10 or 11
  // The connection may carry another request after this one.
  bool keep_alive() const;
  // After the head: the body's framing. A request without Content-Length
  // or chunked coding has no body.
  bool chunked() const;
  std::optional<std::uint64_t> content_length() const;
  // Body bytes read (and dropped) so far; chunk framing not counted.
  std::uint64_t body_read() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http

#endif  // CORVANE_HTTP_PARSER_H_
