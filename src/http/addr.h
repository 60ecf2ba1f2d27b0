// Listen addresses and request targets, read and printed as Go's net and
// net/url packages do. No networking: these are pure functions over text.
#ifndef CORVANE_HTTP_ADDR_H_
#define CORVANE_HTTP_ADDR_H_

#include <string>
#include <string_view>

#include "util/error.h"

namespace http {

// "host:port", with the host in brackets when it holds a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);

// Go's net.SplitHostPort: "host:port" or "[host]:port"; the host may be
// empty. Errors read "address X: missing port in address", "too many colons
// in address", "missing ']' in address", "unexpected '[' in address".
util::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// Go's port lookup for "tcp": decimal (signed, range checked), an empty text
// for 0, else a service name from the services database. Errors read
// "address 99999: invalid port" or "lookup tcp/name: unknown port".
util::Error LookupPort(const std::string& service, int* port);

// The percent-decoded path of a request target, as Go's URL.Path: the
// origin form ("/a%2Fb?q" gives "/a/b"), the absolute form
// ("http://host/x" gives "/x", "http://host" gives "/") or "*". False when
// the target does not read: not rooted, a bad scheme, a broken escape.
bool PathOf(std::string_view target, std::string* path);

}  // namespace http

#endif  // CORVANE_HTTP_ADDR_H_
