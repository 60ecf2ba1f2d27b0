#include "prom/negotiate.h"

#include <gtest/gtest.h>

#include "prom/gofmt.h"

namespace prom {
namespace {

TEST(Negotiate, AcceptHeaders) {
  const std::string delim =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
      "encoding=delimited";
  const std::string text = "text/plain; version=0.0.4; charset=utf-8";
  struct Case {
    std::string accept;
    std::string want;
  };
  const std::vector<Case> cases = {
      // What the Prometheus server sends.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;"
       "q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1",
       delim},
      // Higher q wins over the order of writing.
      {"text/plain;version=0.0.4;q=0.3,application/vnd.google.protobuf;"
       "proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7",
       delim},
      // Equal q: the first written wins.
      {"text/plain,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       text},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text"},
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text"},
      // The protobuf type without our message or with an unknown encoding
      // falls through to the next range, then to the default.
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", text},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json",
       text},
      // OpenMetrics is not offered; text 0.0.4 comes instead.
      {"application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5", text},
      // An unknown text version is skipped, the next range used.
      {"text/plain;version=9.9.9,application/vnd.google.protobuf;"
       "proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.1",
       delim},
      // Unreadable q counts as 0.
      {"text/plain;q=abc,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.01",
       delim},
      // Garbage and empty headers give the default.
      {"", text},
      {"*/*", text},
      {"garbage", text},
      {",,,;;;===", text},
      {"a/b/c;q=2, /;=, \xff\xfe", text},
      {"application/"
       "vnd.google.protobuf;q=nan;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       delim},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(GoQuote(c.accept));
    EXPECT_EQ(ContentType(Negotiate(c.accept)), c.want);
  }
}

TEST(Negotiate, ParseAcceptKeepsParamsAndOrdersByQ) {
  auto got = ParseAccept(" text/plain ; version=0.0.4 ; q=0.3 , application/json;q=0.9, *");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, "*");  // no q means 1
  EXPECT_EQ(got[0].subtype, "*");
  EXPECT_EQ(got[1].type, "application");
  EXPECT_DOUBLE_EQ(got[1].q, static_cast<double>(0.9f));
  EXPECT_EQ(got[2].type, "text");
  EXPECT_EQ(got[2].subtype, "plain");
  EXPECT_EQ(got[2].params.at("version"), "0.0.4");
  EXPECT_FLOAT_EQ(static_cast<float>(got[2].q), 0.3f);
}

TEST(Negotiate, AcceptEncoding) {
  struct Case {
    std::string header;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "identity"},
      {"gzip", "gzip"},
      {"zstd", "zstd"},
      {"gzip, deflate, br", "gzip"},
      {"gzip;q=0.5, zstd", "zstd"},
      {"zstd;q=0.5, gzip;q=0.5", "gzip"},  // tie: earlier offer
      {"deflate, br", "identity"},         // nothing offered matches
      {"*", "identity"},                   // "*" matches the first offer
      {"identity;q=0.1, *;q=0.8", "identity"},
      {"identity;q=0.1, gzip;q=0.8", "gzip"},
      {"gzip;q=0", "identity"},  // excluded
      {"*;q=0", "identity"},
      {"GZIP", "identity"},          // values compare exactly
      {"gzip;q=2", "identity"},      // q must start with 0 or 1
      {"gzip;level=9", "identity"},  // a parameter other than q stops parsing
      {"br, gzip;q=x", "identity"},  // unreadable q stops parsing
      {"  zstd  ", "zstd"},
      {"\xff, gzip", "identity"},
      {",,,", "identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(GoQuote(c.header));
    EXPECT_EQ(NegotiateEncoding(c.header), c.want);
  }
}

}  // namespace
}  // namespace prom
