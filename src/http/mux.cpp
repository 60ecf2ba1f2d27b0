// The parts of the HTTP layer that need no networking: request and response
// helpers, status texts and the path multiplexer. Kept apart from the Beast
// code so that they compile fast and test without sockets.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "http/server.h"
#include "util/strings.h"

namespace http {

namespace {

// The match is ASCII case-insensitive and the first one wins; later duplicates are ignored. An
// empty view means the name is absent, which cannot be told apart from an empty value. The view
// points into headers and lasts only while they are unchanged.
std::string_view FirstValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (util::EqualFoldASCII(key, name)) return value;
  }
  return {};
}

}  // namespace

// Uses the first matching header only, so of two "Accept" lines only the first is ever seen.
std::string_view Request::Header(std::string_view name) const { return FirstValue(headers, name); }

std::string_view Response::Get(std::string_view name) const { return FirstValue(headers, name); }

// An existing name keeps its position and its stored spelling. Only a new name is appended, with
// the spelling given here. For example, {content-type:a, X-Other:b, Content-Type:c} after
// Set("Content-Type", "text/html") becomes {content-type:text/html, X-Other:b}.
void Response::Set(std::string_view name, std::string value) {
  auto same = [&](const auto& h) { return util::EqualFoldASCII(h.first, name); };
  auto it = std::find_if(headers.begin(), headers.end(), same);
  if (it == headers.end()) {
    headers.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  // Set means one value, as in Go: drop any further copies of the name.
  headers.erase(std::remove_if(std::next(it), headers.end(), same), headers.end());
}

// Any Content-Type set before is overwritten, status is replaced, and the body becomes exactly
// text plus one newline. Other headers are left as they were.
void Error(Response& rsp, std::string_view text, int status) {
  rsp.Set("Content-Type", "text/plain; charset=utf-8");
  rsp.Set("X-Content-Type-Options", "nosniff");
  rsp.status = status;
  rsp.body.assign(text);
  rsp.body += '\n';
}

// Codes not listed, such as 599, give an empty view, so callers must handle a missing reason
// phrase.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// Checks run in this order: rooted pattern, non-empty handler, then no identical pattern already
// registered. Any failure leaves routes_ unchanged. "/a" and "/a/" are distinct patterns, since
// the comparison is exact.
util::Error Mux::Handle(std::string pattern, Handler handler, bool blocking) {
  // Only rooted paths: host-specific patterns are of no use to this service.
  if (pattern.empty() || pattern[0] != '/') {
    return util::Error::New("http: invalid pattern");
  }
  if (!handler) return util::Error::New("http: nil handler");
  for (const auto& r : routes_) {
    if (r.pattern == pattern) {
      return util::Error::New("http: multiple registrations for " + pattern);
    }
  }
  // blocking is kept with the route and handed back through Match, so a caller can read it from
  // the chosen route.
  routes_.push_back(Route{std::move(pattern), std::move(handler), blocking});
  return {};
}

// An exact match returns at once. Otherwise only patterns ending in '/' act as prefixes, and the
// longest one that matches wins. For "/static/a/b.css", both "/" and "/static/" match and
// "/static/" wins. For "/static", "/static/" is not a prefix, so "/" is chosen. Matching is
// case-sensitive.
const Mux::Route* Mux::Match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.pattern == path) return &r;
    // back() is never called on an empty pattern because Handle refuses those. substr clamps to
    // the path's length, so a path shorter than the pattern simply compares unequal.
    if (r.pattern.back() != '/' || path.substr(0, r.pattern.size()) != r.pattern) {
      continue;
    }
    // Ties cannot occur: two prefixes of the same path with equal length would be the same string,
    // which Handle refuses to register twice.
    if (best == nullptr || r.pattern.size() > best->pattern.size()) best = &r;
  }
  // Null when nothing matches, which is always possible when no "/" route is registered.
  return best;
}

}  // namespace http
