// Fleet targets: the `target` parameter of a multi-target scrape read into a
// host and a port, and the allow-lists that say which targets a module may
// contact. Pure functions over text: nothing here resolves a name.
#ifndef CORVANE_FLEET_ADDRESS_H_
#define CORVANE_FLEET_ADDRESS_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace fleet {

// Where a fleet scrape's target is.
struct Address {
  enum class Kind { kName, kIPv4, kIPv6 };
  Kind kind = Kind::kName;
  // What ipmitool gets after -H: a host name in lower case, an IPv4 address
  // in dotted decimal, or an IPv6 address without brackets in its canonical
  // form (RFC 5952: "::ffff:127.0.0.2" for "::FFFF:7f00:2"), so that every
  // spelling of one address is one target.
  std::string host;
  int port = 623;
  // For IP literals: the address in network byte order (IPv4 in the first
  // four bytes).
  std::array<uint8_t, 16> addr{};

  // host[:port], IPv6 in brackets; the port only when it is not 623. One
  // text per distinct target, used as the key of its state.
  std::string Key() const;
};

// The longest target accepted: a host name of 253 bytes, brackets and a port.
inline constexpr size_t kMaxTargetLength = 270;

// Reads "host", "host:port", "[ipv6]" or "[ipv6]:port". A host is an IPv4
// address in dotted decimal (four numbers 0 to 255, no leading zeros), an
// IPv6 address in brackets, or a host name of letters, digits, hyphens and
// dots (labels of 1 to 63 bytes that neither start nor end with a hyphen,
// 253 bytes at most). A port is 1 to 65535 in decimal. Anything else (a
// leading "-", blanks, control bytes, NUL, "%", an IPv6 address without
// brackets, an overlong text) is refused with a text saying why.
util::Error ParseTarget(std::string_view text, Address* out);

// A module's `targets`: CIDR ranges ("10.0.3.0/24", "fd00::/64"), single
// addresses ("10.0.3.17", "::1") and host names ("bmc-r1-07.example.net").
// A range or address matches IP-literal targets whose address lies in it;
// a name matches a host-name target spelt the same, ignoring letter case.
// Names are never resolved: a name target is not matched against ranges,
// and an address target not against names.
class AllowList {
 public:
  // Errors name the entry: "targets: \"10.0.0.0/33\": ...".
  util::Error Add(std::string_view entry);
  bool Allows(const Address& t) const;
  bool empty() const { return ranges_.empty() && names_.empty(); }

 private:
  struct Range {
    bool v6 = false;
    std::array<uint8_t, 16> addr{};
    int bits = 0;
  };
  std::vector<Range> ranges_;
  std::vector<std::string> names_;  // lower case
};

// Reads an IPv4 address in dotted decimal into addr[0..3].
bool ParseIPv4(std::string_view s, std::array<uint8_t, 16>* addr);
// Reads an IPv6 address (RFC 4291 text forms, an embedded IPv4 tail
// included; no zone) into addr.
bool ParseIPv6(std::string_view s, std::array<uint8_t, 16>* addr);

}  // namespace fleet

#endif  // CORVANE_FLEET_ADDRESS_H_
