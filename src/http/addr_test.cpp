/*
 * Table-driven tests for the address helpers. SplitHostPort splits "host:port" (brackets allowed
 * around a host with colons) and builds errors of the form "address <input>: <reason>". LookupPort
 * turns a port string into a number, and JoinHostPort rebuilds "host:port". PathOf takes a request
 * target and yields its decoded path or refuses it. Each case checks the error text first and the
 * outputs only on success.
 */
#include "http/addr.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

TEST(AddrTest, SplitHostPort) {
  struct Case {
    // in is the input, host and port the expected outputs, and err the full expected error text,
    // where empty means success.
    std::string in, host, port, err;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {":9100", "", "9100", ""},
      {"[::1]:0", "::1", "0", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"host:", "host", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:8080", "", "", "address ::1:8080: too many colons in address"},
      {"[::1:8080", "", "", "address [::1:8080: missing ']' in address"},
      {"[::1]8080", "", "", "address [::1]8080: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]::80", "", "", "address [::1]::80: too many colons in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& tc : cases) {
    std::string host, port;
    util::Error err = SplitHostPort(tc.in, &host, &port);
    // A null error maps to "", so one comparison covers both outcomes; streaming the input makes a
    // failing case name itself.
    EXPECT_EQ(err ? err.Text() : "", tc.err) << tc.in;
    if (!err) {
      EXPECT_EQ(host, tc.host) << tc.in;
      EXPECT_EQ(port, tc.port) << tc.in;
    }
  }
}

TEST(AddrTest, LookupPortAndJoin) {
  struct Case {
    std::string in;
    int port;
    std::string err;
  } cases[] = {
      {"", 0, ""},
      {"8080", 8080, ""},
      {"+80", 80, ""},
      {"65535", 65535, ""},
      {"http", 80, ""},
      {"65536", 0, "address 65536: invalid port"},
      {"-1", 0, "address -1: invalid port"},
      {"99999999999999999999", 0, "address 99999999999999999999: invalid port"},
      {"nosuchservice", 0, "lookup tcp/nosuchservice: unknown port"},
  };
  for (const auto& tc : cases) {
    // Starts from a value no case expects, so a success that never writes the port fails; for
    // example, "" must store 0 rather than leave -7.
    int port = -7;
    util::Error err = LookupPort(tc.in, &port);
    EXPECT_EQ(err ? err.Text() : "", tc.err) << tc.in;
    if (!err) {
      EXPECT_EQ(port, tc.port) << tc.in;
    }
  }
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  // A host containing ':' is bracketed, while an empty host gives a bare ":80", the inverse of the
  // ":9100" split case.
  EXPECT_EQ(JoinHostPort("::", "80"), "[::]:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
}

TEST(AddrTest, PathOfTargets) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
  } cases[] = {
      {"/metrics", true, "/metrics"},
      {"/metrics?x=1", true, "/metrics"},
      {"/a%2Fb", true, "/a/b"},
      {"/%e4%b8%ad", true, "/\xe4\xb8\xad"},
      {"/a+b", true, "/a+b"},
      {"*", true, "*"},
      {"http://host:1/abs?x", true, "/abs"},
      {"HTTP://host", true, "/"},
      {"/", true, "/"},
      {"", false, ""},
      {"relative", false, ""},
      {"://host/x", false, ""},
      {"ht%tp://host/x", false, ""},
      {"/%zz", false, ""},
      {"/%4", false, ""},
      {"/%", false, ""},
  };
  for (const auto& tc : cases) {
    std::string path;
    // The cases show the rules: the query is dropped, %XX escapes (including %2F) are decoded, '+'
    // stays literal, "*" passes, an absolute target yields its path or "/" whatever the scheme's
    // case, and bad escapes or non-rooted targets fail.
    EXPECT_EQ(PathOf(tc.target, &path), tc.ok) << tc.target;
    if (tc.ok) {
      EXPECT_EQ(path, tc.path) << tc.target;
    }
  }
}

}  // namespace
}  // namespace http
