// The only file of the module that includes Beast: it is slow to compile.
#include "http/parser.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

#include "util/strings.h"

namespace http {

namespace {

namespace beast = boost::beast;
using boost::system::error_code;

// Keeps the fields itself rather than in Beast's field container, which
// holds a header's length in 16 bits and throws on longer ones; so any
// header that fits the total limit is taken.
class Parser : public beast::http::basic_parser<true> {
 public:
  Request req;
  int version = 11;
  std::uint64_t body_read = 0;
  bool unsupported_te = false;

 private:
  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target,
                       int ver, error_code&) override {
    req.method.assign(method.data(), method.size());
    req.target.assign(target.data(), target.size());
    version = ver;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    req.headers.emplace_back(std::string(name.data(), name.size()),
                             std::string(value.data(), value.size()));
  }
  // Beast takes any coding list that ends in "chunked", and reads a request
  // whose codings do not end in it as having no body, so that the body
  // would be read as the next request. Only a single "chunked" is taken
  // here, as Go does; anything else is refused before the body is looked
  // at (RFC 9112 section 6.3). HTTP/1.0 has no transfer codings: a request
  // that names one has faulty framing (section 6.1).
  void on_header_impl(error_code& ec) override {
    int count = 0;
    std::string_view coding;
    for (const auto& [name, value] : req.headers) {
      if (!util::EqualFoldASCII(name, "Transfer-Encoding")) continue;
      count++;
      coding = util::TrimSpace(value);
    }
    if (count == 0) return;
    if (version < 11) {
      ec = beast::http::error::bad_transfer_encoding;
      return;
    }
    if (count > 1 || !util::EqualFoldASCII(coding, "chunked")) {
      unsupported_te = true;
      ec = beast::http::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override {
    body_read += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    body_read += body.size();
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace

struct RequestParser::Impl {
  Parser parser;
  bool header_reported = false;
};

RequestParser::RequestParser(size_t header_limit) : impl_(std::make_unique<Impl>()) {
  Parser& p = impl_->parser;
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(header_limit, UINT32_MAX)));
  // The body is dropped as it comes, so any length will do. (boost::none,
  // meant as "no limit", compares below every length in Beast 1.74.)
  p.body_limit(UINT64_MAX);
  p.eager(false);  // stop after the head, so that it can be looked at
}

RequestParser::~RequestParser() = default;

RequestParser::Result RequestParser::Put(std::string_view data, size_t* used) {
  *used = 0;
  Parser& p = impl_->parser;
  if (p.is_done()) return Result::kDone;
  error_code ec;
  *used = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (p.unsupported_te) return Result::kUnsupportedTE;
  if (ec == beast::http::error::need_more) {
    if (p.is_header_done() && data.size() - *used > kMaxBodyLine) return Result::kBad;
    return Result::kNeedMore;
  }
  if (ec == beast::http::error::header_limit) return Result::kHeaderTooLarge;
  if (ec) return Result::kBad;
  if (!impl_->header_reported && p.is_header_done()) {
    impl_->header_reported = true;
    return Result::kHeaderDone;
  }
  return p.is_done() ? Result::kDone : Result::kProgress;
}

bool RequestParser::header_done() const { return impl_->parser.is_header_done(); }

bool RequestParser::done() const { return impl_->parser.is_done(); }

Request& RequestParser::request() { return impl_->parser.req; }

int RequestParser::version() const { return impl_->parser.version; }

bool RequestParser::keep_alive() const { return impl_->parser.keep_alive(); }

bool RequestParser::chunked() const { return impl_->parser.chunked(); }

std::optional<std::uint64_t> RequestParser::content_length() const {
  if (!impl_->parser.is_header_done()) return std::nullopt;
  auto n = impl_->parser.content_length();
  if (!n) return std::nullopt;
  return *n;
}

std::uint64_t RequestParser::body_read() const { return impl_->parser.body_read; }

}  // namespace http
