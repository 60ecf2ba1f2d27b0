/*
 * Tests ParseTarget and AllowList by their results alone. Table rows feed text to ParseTarget and
 * check the host, port, kind and Key it yields, or that it returns an error. AllowList rows add
 * entries and then ask Allows about parsed targets. Each check prints its input on failure, so a
 * failing row can be found.
 */
#include "fleet/address.h"

#include <gtest/gtest.h>

#include <string>

namespace fleet {
namespace {

TEST(ParseTargetTest, AcceptedForms) {
  struct Case {
    std::string text, host;
    int port;
    Address::Kind kind;
    std::string key;
  };
  const Case cases[] = {
      {"10.0.3.17", "10.0.3.17", 623, Address::Kind::kIPv4, "10.0.3.17"},
      {"10.0.3.17:623", "10.0.3.17", 623, Address::Kind::kIPv4, "10.0.3.17"},
      {"127.0.0.2:6230", "127.0.0.2", 6230, Address::Kind::kIPv4, "127.0.0.2:6230"},
      {"BMC-r1-07.Example.net", "bmc-r1-07.example.net", 623, Address::Kind::kName,
       "bmc-r1-07.example.net"},
      {"bmc1:65535", "bmc1", 65535, Address::Kind::kName, "bmc1:65535"},
      {"[::1]", "::1", 623, Address::Kind::kIPv6, "[::1]"},
      {"[fd00::17]:1623", "fd00::17", 1623, Address::Kind::kIPv6, "[fd00::17]:1623"},
      {"[::ffff:10.0.0.1]", "::ffff:10.0.0.1", 623, Address::Kind::kIPv6, "[::ffff:10.0.0.1]"},
      // Every spelling of one IPv6 address is one target.
      {"[::FFFF:7f00:2]", "::ffff:127.0.0.2", 623, Address::Kind::kIPv6, "[::ffff:127.0.0.2]"},
      {"[::ffff:127.0.0.2]", "::ffff:127.0.0.2", 623, Address::Kind::kIPv6, "[::ffff:127.0.0.2]"},
      {"[FD00:0:0:0:0:0:0:17]:1623", "fd00::17", 1623, Address::Kind::kIPv6, "[fd00::17]:1623"},
  };
  for (const Case& c : cases) {
    Address t;
    util::Error err = ParseTarget(c.text, &t);
    // ASSERT stops at the first refused input, because the checks after it would otherwise compare
    // against an unset Address.
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(t.host, c.host) << c.text;
    EXPECT_EQ(t.port, c.port) << c.text;
    EXPECT_EQ(t.kind, c.kind) << c.text;
    EXPECT_EQ(t.Key(), c.key) << c.text;
  }
}

// Nothing that ipmitool could read as an option, or that is not one host.
TEST(ParseTargetTest, Refused) {
  // An Error converts to true when it carries a problem, so EXPECT_TRUE below means refused. The
  // NUL case is built with an explicit length of 11, so the string keeps the byte after the NUL
  // instead of ending there.
  const std::string refused[] = {
      "",
      "-oProxyCommand=x",
      "-H",
      "127.0.0.1 -U root",
      "127.0.0.1\t",
      std::string("127.0.0.1\0x", 11),
      "%00",
      "bmc\n1",
      "b\xc3\xa4r",
      "::1",  // IPv6 without brackets
      "fd00::1:623",
      "[::1",
      "[::1]x",
      "[::1]:",
      "[bmc1]",
      "[fe80::1%eth0]",
      "10.0.0.1:",
      "10.0.0.1:0",
      "10.0.0.1:65536",
      "10.0.0.1:+623",
      "10.0.0.1:0623",
      "10.0.0.1:-1",
      "010.0.0.1",
      "10.0.0",
      "1.2.3.4.5",
      "256.0.0.1",
      "-bmc",
      "bmc-.example",
      "bmc..example",
      "bmc.",
      "bmc_1",
      "a/b",
      "user@bmc",
      std::string(64, 'a') + ".example",
      std::string(10240, 'a'),
  };
  for (const std::string& s : refused) {
    Address t;
    // Only the first 80 bytes are printed, so the 10240-byte case does not flood the output.
    EXPECT_TRUE(ParseTarget(s, &t)) << "accepted: " << s.substr(0, 80);
  }
  // A name of 253 bytes is the longest.
  const std::string label(63, 'b');
  // Three 63-byte labels, one of 61 and three dots: 63*3 + 61 + 3 = 253, the maximum. One more
  // byte makes 254, which must be refused.
  const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'b');
  ASSERT_EQ(longest.size(), 253u);
  Address t;
  EXPECT_FALSE(ParseTarget(longest, &t));
  EXPECT_TRUE(ParseTarget(longest + "b", &t));
}

TEST(AllowListTest, RangesAndNames) {
  AllowList a;
  // The entries mix an IPv4 range, a single IPv4 address, an IPv6 range and a name in mixed case.
  for (const char* e : {"10.0.3.0/24", "127.0.0.2", "fd00::/64", "bmc1.Example.NET"})
    ASSERT_FALSE(a.Add(e)) << e;
  struct Case {
    std::string target;
    bool allowed;
  };
  const Case cases[] = {
      {"10.0.3.17", true},
      {"10.0.3.255:6230", true},
      {"10.0.4.1", false},
      {"127.0.0.2", true},
      {"127.0.0.3", false},
      {"[fd00::9]", true},
      {"[fd01::9]", false},
      {"BMC1.example.net", true},
      {"bmc2.example.net", false},
      // Names are not resolved, and an address is never matched against a name.
      {"localhost", false},
      {"[::ffff:10.0.3.17]", false},
  };
  for (const Case& c : cases) {
    Address t;
    ASSERT_FALSE(ParseTarget(c.target, &t)) << c.target;
    EXPECT_EQ(a.Allows(t), c.allowed) << c.target;
  }
  AllowList none;
  Address t;
  ASSERT_FALSE(ParseTarget("10.0.3.17", &t));
  EXPECT_FALSE(none.Allows(t));
  AllowList all;
  ASSERT_FALSE(all.Add("0.0.0.0/0"));
  EXPECT_TRUE(all.Allows(t));
}

TEST(AllowListTest, BadEntries) {
  // These are refused: an empty entry, prefixes beyond 32 or 128, an empty prefix, a prefix with a
  // leading zero, a name with a prefix, option-like text, a blank and a prefix that is not a
  // number.
  for (const char* e : {"", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/08", "bmc/24", "-x",
                        "bmc one", "10.0.0.0/2a"}) {
    AllowList a;
    util::Error err = a.Add(e);
    EXPECT_TRUE(err) << e;
    // Every refusal must carry the "targets: " prefix, so that a settings error names the entry it
    // came from.
    EXPECT_NE(err.Text().find("targets: "), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace fleet
