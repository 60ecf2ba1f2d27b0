/*
 * Parses target text into an Address (IPv4, bracketed IPv6 or host name, with an optional port)
 * and checks Addresses against an allow list. ParseTarget rejects blanks, control and non-ASCII
 * bytes and a leading "-", splits host from port, then normalises the host: names lowercased, IPv6
 * rewritten by inet_ntop. AllowList::Add stores CIDR ranges or lowercased names, and Allows
 * matches names by exact text and addresses by prefix within their family.
 */
#include "fleet/address.h"

#include <arpa/inet.h>

#include <cstring>

#include "util/strconv.h"
#include "util/strings.h"

namespace fleet {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Each dot-separated label must hold 1 to 63 letters, digits or hyphens, without a hyphen at
// either end; an empty label, as in "a..b" or the trailing dot of "a.", fails.
bool ValidHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) dot = s.size();
    std::string_view label = s.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!IsAlnum(c) && c != '-') return false;
    start = dot + 1;
  }
  // All-numeric names such as "1.2.3" or "010.0.0.1" would be read by
  // ipmitool's resolver as an address of another spelling.
  for (char c : s)
    if (!IsDigit(c) && c != '.') return true;
  return false;
}

// At most five digits, no leading zero, 1 to 65535: "0623", "0" and "65536" fail. Five digits keep
// v well inside int.
bool ParsePort(std::string_view s, int* port) {
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  if (s.size() > 1 && s[0] == '0') return false;
  if (v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

util::Error Bad(std::string_view why) {
  return util::Error::New("invalid target: " + std::string(why));
}

// Compares the first bits bits: whole bytes with memcmp, then the top rest bits of the next byte.
// For /20, full is 2, rest is 4 and byte 2 is masked with 0xF0; /128 returns before reading a[16].
bool MatchPrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a.data(), b.data(), full) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

bool ParseIPv4(std::string_view s, std::array<uint8_t, 16>* addr) {
  std::array<uint8_t, 16> out{};
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && IsDigit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i != s.size()) return false;
  *addr = out;
  return true;
}

bool ParseIPv6(std::string_view s, std::array<uint8_t, 16>* addr) {
  if (s.empty() || s.size() > 45) return false;
  for (char c : s)
    if (!IsDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) && c != ':' && c != '.')
      return false;
  char buf[64];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  in6_addr a;
  if (inet_pton(AF_INET6, buf, &a) != 1) return false;
  std::memcpy(addr->data(), &a, 16);
  return true;
}

// The IPv6 "::1" on port 623 gives "[::1]"; the name "node1" on port 6230 gives "node1:6230".
std::string Address::Key() const {
  std::string k = kind == Kind::kIPv6 ? "[" + host + "]" : host;
  if (port != 623) k += ":" + std::to_string(port);
  return k;
}

util::Error ParseTarget(std::string_view text, Address* out) {
  if (text.empty()) return Bad("empty");
  if (text.size() > kMaxTargetLength)
    return Bad("longer than " + std::to_string(kMaxTargetLength) + " bytes");
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return Bad("holds a blank, a control byte or a non-ASCII byte");
  }
  if (text[0] == '-') return Bad("must not begin with \"-\"");

  Address t;
  std::string_view host = text, port;
  // In the bracketed form, text after "]" must be empty or ":" and a port.
  if (text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Bad("missing \"]\"");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Bad("unexpected text after \"]\"");
      port = rest.substr(1);
      if (port.empty()) return Bad("empty port");
    }
    if (!ParseIPv6(host, &t.addr)) return Bad("not an IPv6 address in brackets");
    t.kind = Address::Kind::kIPv6;
  } else {
    // Without brackets one colon splits host from port; a second colon means an unbracketed IPv6
    // address, which is refused.
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      if (text.find(':', colon + 1) != std::string_view::npos)
        return Bad("an IPv6 address must be written in brackets, as [::1]:623");
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return Bad("empty port");
    }
    if (ParseIPv4(host, &t.addr)) {
      t.kind = Address::Kind::kIPv4;
    } else if (ValidHostName(host)) {
      t.kind = Address::Kind::kName;
    } else {
      return Bad("not a host name or IPv4 address");
    }
  }
  // Without port text, t.port keeps Address's own default.
  if (!port.empty() && !ParsePort(port, &t.port)) return Bad("port must be 1 to 65535");
  if (t.kind == Address::Kind::kName) {
    // Names are lowercased here as in AllowList::Add, so matching ignores letter case.
    t.host = util::ToLowerASCII(host);
  } else if (t.kind == Address::Kind::kIPv6) {
    char buf[INET6_ADDRSTRLEN];
    in6_addr a;
    std::memcpy(&a, t.addr.data(), 16);
    // inet_ntop rewrites the address in its standard form, so "0:0::1" becomes "::1" and Key gives
    // one spelling per address; if it fails, the text as written is kept.
    t.host = inet_ntop(AF_INET6, &a, buf, sizeof buf) ? buf : std::string(host);
  } else {
    t.host = std::string(host);
  }
  *out = std::move(t);
  return {};
}

util::Error AllowList::Add(std::string_view entry) {
  auto bad = [&](std::string_view why) {
    return util::Error::New("targets: " + util::Quote(entry) + ": " + std::string(why));
  };
  // Without a slash, host is the whole entry, and an address alone is a single host (/32 or /128).
  if (entry.empty()) return bad("empty entry");
  size_t slash = entry.find('/');
  std::string_view host = entry.substr(0, slash);
  Range r;
  bool v4 = ParseIPv4(host, &r.addr);
  bool v6 = !v4 && ParseIPv6(host, &r.addr);
  if (v4 || v6) {
    r.v6 = v6;
    int max = v6 ? 128 : 32;
    r.bits = max;
    if (slash != std::string_view::npos) {
      std::string_view len = entry.substr(slash + 1);
      int bits = 0;
      bool ok = !len.empty() && len.size() <= 3;
      for (char c : len) {
        if (!IsDigit(c))
          ok = false;
        else
          bits = bits * 10 + (c - '0');
      }
      // Up to three digits, no leading zero, at most 32 or 128: "/08" and an IPv4 "/33" fail,
      // while "/0" matches every address of its family. The stored address is not masked, since
      // MatchPrefix masks both sides.
      if (!ok || bits > max || (len.size() > 1 && len[0] == '0'))
        return bad("prefix length must be 0 to " + std::to_string(max));
      r.bits = bits;
    }
    ranges_.push_back(r);
    return {};
  }
  // A slash after a non-address, such as "host/24", is refused rather than read as a name.
  if (slash != std::string_view::npos) return bad("not a CIDR range");
  if (!ValidHostName(entry)) return bad("not an IP address, CIDR range or host name");
  names_.push_back(util::ToLowerASCII(entry));
  return {};
}

// Names are never resolved to addresses here: a name target matches only a listed name, and an
// address matches only ranges of its own family.
bool AllowList::Allows(const Address& t) const {
  if (t.kind == Address::Kind::kName) {
    for (const std::string& n : names_)
      if (n == t.host) return true;
    return false;
  }
  bool v6 = t.kind == Address::Kind::kIPv6;
  for (const Range& r : ranges_)
    if (r.v6 == v6 && MatchPrefix(r.addr, t.addr, r.bits)) return true;
  return false;
}

}  // namespace fleet
