// The only file of the module that includes Beast: it is slow to compile.
#include "http/parser.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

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
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length && *length <= (1u << 20)) req.body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(beast::string_view body, error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace

struct RequestParser::Impl {
  Parser parser;
};

RequestParser::RequestParser(size_t header_limit, std::uint64_t body_limit)
    : impl_(std::make_unique<Impl>()) {
  impl_->parser.header_limit(
      static_cast<std::uint32_t>(std::min<size_t>(header_limit, UINT32_MAX)));
  impl_->parser.body_limit(body_limit);
  impl_->parser.eager(true);
}

RequestParser::~RequestParser() = default;

RequestParser::Result RequestParser::Put(std::string_view data, size_t* used) {
  *used = 0;
  Parser& p = impl_->parser;
  if (p.is_done()) return Result::kDone;
  error_code ec;
  *used = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (ec == beast::http::error::need_more) return Result::kNeedMore;
  if (ec == beast::http::error::header_limit) return Result::kHeaderTooLarge;
  if (ec == beast::http::error::body_limit) return Result::kBodyTooLarge;
  if (ec) return Result::kBad;
  return p.is_done() ? Result::kDone : Result::kProgress;
}

Request& RequestParser::request() { return impl_->parser.req; }

int RequestParser::version() const { return impl_->parser.version; }

bool RequestParser::keep_alive() const { return impl_->parser.keep_alive(); }

}  // namespace http
