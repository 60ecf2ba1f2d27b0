/*
 * Parses and prints host:port pairs and request targets, following Go's net and net/url rules.
 * LookupPort turns digits or a service name into a port number. PathOf reduces a request target to
 * its decoded path.
 */
#include "http/addr.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>

#include "util/uri.h"

namespace http {

namespace {

util::Error AddrError(std::string_view addr, std::string_view why) {
  return util::Error::New("address " + std::string(addr) + ": " + std::string(why));
}

bool SchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

util::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  // The last colon separates the port, so in "[::1]:80" it is the colon right after the bracket.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, "missing port in address");
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, "missing port in address");
    // The closing bracket must be followed directly by that last colon: "[::1]x:80" reports a
    // missing port and "[::1]::80" reports too many colons.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return AddrError(hostport, "too many colons in address");
      return AddrError(hostport, "missing port in address");
    }
    *host = std::string(hostport.substr(1, end - 1));
    // j and k step past the brackets already accepted, so the scans below catch only extra
    // brackets.
    j = 1;
    k = end + 1;
  } else {
    *host = std::string(hostport.substr(0, i));
    if (host->find(':') != std::string::npos) {
      return AddrError(hostport, "too many colons in address");
    }
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  *port = std::string(hostport.substr(i + 1));
  return {};
}

util::Error LookupPort(const std::string& service, int* port) {
  if (service.empty()) {
    *port = 0;
    return {};
  }
  std::string_view digits = service;
  bool neg = false;
  // A leading sign is accepted, so "+80" reads as 80, while "-1" parses and then fails the range
  // check.
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = true;
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  long long n = 0;
  if (numeric) {
    for (char c : digits) {
      n = n * 10 + (c - '0');
      if (n > (1LL << 30)) break;  // out of range anyway; stop before overflow
    }
    if (neg) n = -n;
  } else {
    struct servent entry, *result = nullptr;
    char buf[1024];
    if (getservbyname_r(service.c_str(), "tcp", &entry, buf, sizeof buf, &result) != 0 ||
        result == nullptr) {
      return util::Error::New("lookup tcp/" + service + ": unknown port");
    }
    // s_port is in network byte order.
    n = ntohs(static_cast<uint16_t>(result->s_port));
  }
  if (n < 0 || n > 65535) return AddrError(service, "invalid port");
  *port = static_cast<int>(n);
  return {};
}

bool PathOf(std::string_view target, std::string* path) {
  if (target == "*") {
    *path = "*";
    return true;
  }
  // The query is cut off before decoding, so an escaped "%3F" in the path stays part of the path.
  target = target.substr(0, target.find('?'));
  if (target.empty() || target[0] != '/') {
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    for (char c : target.substr(0, scheme_end)) {
      if (!SchemeChar(c)) return false;
    }
    size_t slash = target.find('/', scheme_end + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return util::PathUnescape(target, path);
}

}  // namespace http
