// Checks of the scrape URI given on the command line.
#ifndef CORVANE_UTIL_URI_H_
#define CORVANE_UTIL_URI_H_

#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// The parts of a request URI that callers look at.
struct RequestURI {
  std::string scheme;  // lower case; empty for an absolute path
  std::string opaque;  // "mailto:x" keeps "x" here
  std::string user;    // the raw userinfo, without "@"
  std::string host;    // host[:port], unescaped
  std::string path;    // unescaped
  std::string raw_query;
};

// Reads an absolute URI or an absolute path, with no fragment handling.
// Errors read `parse "x": invalid URI for request`, the words of Go's
// url.ParseRequestURI.
util::Error ParseRequestURI(std::string_view raw, RequestURI* out);

// Go's url.PathUnescape: decodes %XX escapes; false when an escape is
// incomplete or not hexadecimal.
bool PathUnescape(std::string_view s, std::string* out);
// Go's url.QueryUnescape: the same, and "+" stands for a blank.
bool QueryUnescape(std::string_view s, std::string* out);

// Accepts only request URIs with the scheme http or https. Errors:
// "invalid URI format: <parse error>" or "unsupported scheme: <scheme>".
util::Error ValidateURI(std::string_view text);

}  // namespace util

#endif  // CORVANE_UTIL_URI_H_
