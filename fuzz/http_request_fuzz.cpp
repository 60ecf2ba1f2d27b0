// The HTTP request reader as the server drives it: bytes off the wire in
// reads of any size, several requests on one connection, then the path of
// each and an answer carrying its headers.
#include <optional>
#include <string>

#include "fuzz_util.h"
#include "http/addr.h"
#include "http/parser.h"
#include "http/writer.h"

namespace {

// The answer's head may hold no line break but those that end its lines,
// whatever the request's headers held.
void CheckHead(const std::string& head) {
  for (size_t i = 0; i < head.size(); i++) {
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) __builtin_trap();
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) __builtin_trap();
  }
  if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  if (size < 1) return 0;
  // The first byte sets the size of each read, as the network cuts the stream.
  const size_t step = 1 + data[0] % 97;
  std::string_view in = fuzz::Text(data + 1, size - 1);
  std::string buffer;
  size_t fed = 0;
  std::optional<http::RequestParser> parser;
  for (int requests = 0; requests < 32;) {
    if (!parser) parser.emplace(2048);  // small, so that the header limit is met
    size_t used = 0;
    auto r = buffer.empty() && !parser->done() ? http::RequestParser::Result::kNeedMore
                                               : parser->Put(buffer, &used);
    if (used > buffer.size()) __builtin_trap();
    buffer.erase(0, used);
    switch (r) {
      case http::RequestParser::Result::kHeaderDone: {
        if (!parser->header_done()) __builtin_trap();
        int version = parser->version();
        if (version != 10 && version != 11) __builtin_trap();
        std::string path;
        (void)http::PathOf(parser->request().target, &path);
        (void)parser->content_length();
        (void)parser->chunked();
        break;
      }
      case http::RequestParser::Result::kDone: {
        if (!parser->done()) __builtin_trap();
        auto length = parser->content_length();
        if (length && parser->body_read() != *length) __builtin_trap();
        http::Response rsp;
        rsp.status = static_cast<int>(parser->body_read() % 1100);
        rsp.headers = parser->request().headers;
        rsp.body = parser->request().target;
        (void)http::HasToken(rsp.Get("Connection"), "close");
        CheckHead(http::FormatHead(rsp, http::HeadOptions{parser->version(), false, false}));
        parser.reset();
        requests++;
        break;
      }
      case http::RequestParser::Result::kProgress:
        if (used == 0) __builtin_trap();  // would spin
        break;
      case http::RequestParser::Result::kNeedMore:
        // What waits to be offered again stays small once the head is in.
        if (parser->header_done() && buffer.size() > http::RequestParser::kMaxBodyLine + step) {
          __builtin_trap();
        }
        if (fed == in.size()) return 0;
        buffer.append(in.substr(fed, step));
        fed += std::min(step, in.size() - fed);
        break;
      default:
        return 0;  // an error answer, and the connection closes
    }
  }
  return 0;
}
