/*
 * Checks that ValidateURI accepts the URIs it should and gives exact error texts for the ones it
 * refuses, then checks the parts that ParseRequestURI fills in for one URI.
 */
#include "util/uri.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(ValidateURITest, Table) {
  // An empty expected text means that the URI is accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:9090/metrics", ""},
      {"https://bmc.example.com", ""},
      {"HTTPS://bmc.example.com/x?y=1", ""},  // the scheme is compared in lower case
      {"http://user:p@ss@host:80/", ""},
      {"http://[::1]:8080/", ""},
      {"ftp://host/", "unsupported scheme: ftp"},
      {"/metrics", "unsupported scheme: "},
      {"mailto:a@b", "unsupported scheme: mailto"},
      {"x", "invalid URI format: parse \"x\": invalid URI for request"},
      {"localhost:8080", "unsupported scheme: localhost"},
      {"127.0.0.1:8080", "invalid URI format: parse \"127.0.0.1:8080\": invalid URI for request"},
      {"", "invalid URI format: parse \"\": empty url"},
      {"://x", "invalid URI format: parse \"://x\": missing protocol scheme"},
      {"http://[::1/", "invalid URI format: parse \"http://[::1/\": missing ']' in host"},
      {"http://host:abc/",
       "invalid URI format: parse \"http://host:abc/\": invalid port \":abc\" after host"},
      {"http://a b/",
       "invalid URI format: parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://x/%zz", "invalid URI format: parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://x/%4", "invalid URI format: parse \"http://x/%4\": invalid URL escape \"%4\""},
      {"http://x/\n",
       "invalid URI format: parse \"http://x/\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& [text, want] : cases) {
    Error err = ValidateURI(text);
    // A set Error converts to true, and a success gives the empty text, so each case compares one
    // string.
    EXPECT_EQ(err ? err.Text() : "", want) << text;
  }
}

TEST(ParseRequestURITest, Parts) {
  RequestURI u;
  // The returned Error is false on success. The scheme comes back in lower case, the host keeps
  // "%C3%A9" as two raw bytes, the path decodes "%20", and the query stays raw.
  ASSERT_FALSE(ParseRequestURI("Http://h%C3%A9:81/a%20b?q=1", &u));
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.host, "h\xC3\xA9:81");
  EXPECT_EQ(u.path, "/a b");
  EXPECT_EQ(u.raw_query, "q=1");
}

}  // namespace
}  // namespace util
