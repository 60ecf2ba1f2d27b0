/*
 * Parses a request URI into the parts of RequestURI in the manner of Go's url.ParseRequestURI, and
 * checks the scheme of the scrape target. Parse first refuses control characters. It then takes
 * off the scheme, the query at the first '?', and an authority after "//" (only when there is a
 * scheme), and unescapes what is left as the path. ParseAuthority splits the userinfo off at the
 * last '@', and ParseHost checks the port before Unescape decodes the host. Helpers report through
 * a bool and an error text, which ParseRequestURI prefixes with the quoted input and ValidateURI
 * wraps.
 */
#include "util/uri.h"

#include <cstring>

#include "util/strconv.h"

namespace util {
namespace {

// kQuery reads '+' as a blank, and kHost limits which characters and escapes are allowed. kPath
// and kUserPassword only decode escapes.
enum class Mode { kPath, kQuery, kHost, kUserPassword };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Assumes IsHex has already accepted c.
  return c - 'A' + 10;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a host name may hold unescaped (RFC 3986 reg-name, sub-delims,
// ':' for the port, brackets for IPv6, and what browsers pass through).
bool HostCharOK(char c) {
  if (IsAlnum(c)) return true;
  return std::strchr("-_.~!$&'()*+,;=:[]<>\"", c) != nullptr;
}

// Decodes %XX escapes, which must be complete; host names refuse characters
// that need escaping.
bool Unescape(std::string_view s, Mode mode, std::string* out, std::string* err) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && mode == Mode::kQuery) {
      r.push_back(' ');
      continue;
    }
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i);
        if (bad.size() > 3) bad = bad.substr(0, 3);
        *err = "invalid URL escape " + Quote(bad);
        return false;
      }
      int v = Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]);
      // Only %25 (a zone separator) or non-ASCII bytes may be escaped in a host.
      if (mode == Mode::kHost && v < 0x80 && s.substr(i, 3) != "%25") {
        *err = "invalid URL escape " + Quote(s.substr(i, 3));
        return false;
      }
      r.push_back(static_cast<char>(v));
      i += 2;
      continue;
    }
    // Raw bytes of 0x80 and above pass in a host; ASCII bytes must pass HostCharOK, so a blank is
    // refused.
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && !HostCharOK(c)) {
      *err = "invalid character " + Quote(std::string_view(&s[i], 1)) + " in host name";
      return false;
    }
    r.push_back(c);
  }
  *out = std::move(r);
  // *out is written only on success; on failure it keeps its old value.
  return true;
}

// An empty port, ":" on its own, and ':' followed by digits are accepted; the number's range is
// not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A bracketed host takes its port after the last ']', so "[::1/" fails for lack of ']'. Any other
// host takes its port after the last ':', so "host:abc" fails on ":abc".
bool ParseHost(std::string_view host, std::string* out, std::string* err) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) {
      *err = "missing ']' in host";
      return false;
    }
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      *err = "invalid port " + Quote(colon_port) + " after host";
      return false;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      *err = "invalid port " + Quote(colon_port) + " after host";
      return false;
    }
  }
  return Unescape(host, Mode::kHost, out, err);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    if (std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr) return false;
  }
  return true;
}

bool ParseAuthority(std::string_view authority, RequestURI* u, std::string* err) {
  // Splitting at the last '@' lets '@' appear in a password: "user:p@ss@host:80" gives the
  // userinfo "user:p@ss" and the host "host:80".
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!ParseHost(host, &u->host, err)) return false;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!ValidUserinfo(userinfo)) {
      *err = "net/url: invalid userinfo";
      return false;
    }
    // The userinfo is unescaped only to check its escapes; `user` keeps the raw text.
    std::string ignored;
    if (!Unescape(userinfo, Mode::kUserPassword, &ignored, err)) return false;
    u->user = std::string(userinfo);
  }
  return true;
}

bool Parse(std::string_view raw, RequestURI* u, std::string* err) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      *err = "net/url: invalid control character in URL";
      return false;
    }
  }
  if (raw.empty()) {
    *err = "empty url";
    return false;
  }
  if (raw == "*") {
    u->path = "*";
    return true;
  }

  // The scheme: a letter, then letters, digits, "+", "-", "."; up to ":".
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *err = "missing protocol scheme";
        return false;
      }
      for (char s : raw.substr(0, i)) {
        u->scheme.push_back(s >= 'A' && s <= 'Z' ? static_cast<char>(s - 'A' + 'a') : s);
      }
      rest = raw.substr(i + 1);
    }
    break;
  }

  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    // A lone '?' at the end is dropped and leaves raw_query empty.
    if (q == rest.size() - 1) {
      rest.remove_suffix(1);
    } else {
      u->raw_query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
  }

  // With a scheme and no leading '/', the rest is kept as it stands: "mailto:a@b" leaves "a@b" in
  // opaque.
  if (rest.empty() || rest[0] != '/') {
    if (!u->scheme.empty()) {
      u->opaque = std::string(rest);
      return true;
    }
    *err = "invalid URI for request";
    return false;
  }

  if (!u->scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    if (!ParseAuthority(authority, u, err)) return false;
  }
  return Unescape(rest, Mode::kPath, &u->path, err);
}

}  // namespace

// The error text is thrown away; only success or failure is reported.
bool PathUnescape(std::string_view s, std::string* out) {
  std::string err;
  return Unescape(s, Mode::kPath, out, &err);
}

bool QueryUnescape(std::string_view s, std::string* out) {
  std::string err;
  return Unescape(s, Mode::kQuery, out, &err);
}

util::Error ParseRequestURI(std::string_view raw, RequestURI* out) {
  // Parsing into a local means *out changes only on success.
  RequestURI u;
  std::string err;
  if (!Parse(raw, &u, &err)) {
    return Error::New("parse " + Quote(raw) + ": " + err);
  }
  *out = std::move(u);
  return {};
}

util::Error ValidateURI(std::string_view text) {
  RequestURI u;
  if (util::Error err = ParseRequestURI(text, &u)) return err.Wrap("invalid URI format: ");
  // Parse has already lower-cased the scheme, so "HTTPS" passes; "/metrics" has an empty scheme
  // and fails here.
  if (u.scheme != "http" && u.scheme != "https") {
    return Error::New("unsupported scheme: " + u.scheme);
  }
  return {};
}

}  // namespace util
