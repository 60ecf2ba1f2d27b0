/*
 * Tests Mux registration and matching, plus the header helpers of Request and Response. The
 * helpers checked are case-insensitive lookup, Set collapsing duplicate names, Error's fixed
 * headers and StatusText's empty result for unknown codes.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/server.h"

namespace http {
namespace {

// Does nothing; these tests check only which route is chosen.
Handler Noop() {
  return [](const Request&, Response&) {};
}

TEST(MuxTest, MatchesLikeGoServeMux) {
  Mux mux;
  for (const char* p : {"/healthz", "/metrics", "/", "/favicon.ico", "/static/"}) {
    ASSERT_FALSE(mux.Handle(p, Noop())) << p;
  }
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/healthz", "/healthz"},
      {"/healthz/", "/"},
      {"/metrics", "/metrics"},
      {"/metricsx", "/"},
      {"/Metrics", "/"},
      {"/", "/"},
      {"/favicon.ico", "/favicon.ico"},
      {"/static", "/"},
      {"/static/", "/static/"},
      {"/static/a/b.css", "/static/"},
      {"/nope", "/"},
  };
  // Every case must find a route because "/" is registered and catches whatever nothing longer
  // claims.
  for (const auto& c : cases) {
    const Mux::Route* r = mux.Match(c.path);
    ASSERT_NE(r, nullptr) << c.path;
    EXPECT_EQ(r->pattern, c.want) << c.path;
  }
}

// Without a "/" route there is no fallback, so any path that is not exact and has no '/'-ending
// prefix gets null.
TEST(MuxTest, NoCatchAllWithoutSlashRoute) {
  Mux mux;
  ASSERT_FALSE(mux.Handle("/healthz", Noop()));
  ASSERT_FALSE(mux.Handle("/metrics", Noop(), /*blocking=*/true));
  EXPECT_EQ(mux.Match("/"), nullptr);
  EXPECT_EQ(mux.Match("/healthz/"), nullptr);
  EXPECT_EQ(mux.Match("/other"), nullptr);
  ASSERT_NE(mux.Match("/metrics"), nullptr);
  // The blocking flag given at registration comes back unchanged on the matched route, and it
  // defaults to false.
  EXPECT_TRUE(mux.Match("/metrics")->blocking);
  EXPECT_FALSE(mux.Match("/healthz")->blocking);
}

TEST(MuxTest, RefusesBadRegistrations) {
  Mux mux;
  ASSERT_FALSE(mux.Handle("/healthz", Noop()));
  EXPECT_EQ(mux.Handle("/healthz", Noop()).Text(), "http: multiple registrations for /healthz");
  EXPECT_EQ(mux.Handle("", Noop()).Text(), "http: invalid pattern");
  EXPECT_EQ(mux.Handle("healthz", Noop()).Text(), "http: invalid pattern");
  EXPECT_EQ(mux.Handle("/x", nullptr).Text(), "http: nil handler");
  // The refused "/x" registration left no route behind.
  EXPECT_EQ(mux.Match("/x"), nullptr);
}

TEST(MessageTest, HeadersAreCaseInsensitive) {
  Request req;
  // Two spellings of one name: lookup returns the first, and an absent name yields "".
  req.headers = {{"accept", "text/plain"}, {"Accept", "second"}};
  EXPECT_EQ(req.Header("ACCEPT"), "text/plain");
  EXPECT_EQ(req.Header("Host"), "");

  Response rsp;
  rsp.headers = {{"content-type", "a"}, {"X-Other", "b"}, {"Content-Type", "c"}};
  rsp.Set("Content-Type", "text/html");
  // The first entry keeps its place with the new value, and the later "Content-Type" is removed,
  // leaving two entries.
  ASSERT_EQ(rsp.headers.size(), 2u);
  EXPECT_EQ(rsp.Get("CONTENT-TYPE"), "text/html");
  rsp.Set("X-New", "1");
  EXPECT_EQ(rsp.Get("x-new"), "1");
}

TEST(MessageTest, ErrorAnswersLikeGo) {
  Response rsp;
  rsp.Set("Content-Type", "application/json");
  // Error replaces the earlier application/json Content-Type rather than adding a second one.
  Error(rsp, "rate limited", 429);
  EXPECT_EQ(rsp.status, 429);
  EXPECT_EQ(rsp.body, "rate limited\n");
  EXPECT_EQ(rsp.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rsp.Get("X-Content-Type-Options"), "nosniff");
}

TEST(MessageTest, StatusTextIsGos) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace http
