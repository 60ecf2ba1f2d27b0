/*
 * Tests the encoders, the compressions, the metrics handler and the Go-style formatters on one
 * small page. PageCollector builds a histogram and a two-label gauge vector, and PageFamilies
 * gathers them through a Registry so every test sees the sorted families a scrape would. Gunzip,
 * Unzstd and ParseDelimited undo each encoding without using the code under test, so round trips
 * can compare whole bodies or parsed messages. The text page is also compared with a fixture file
 * and, when installed, checked by promtool.
 */
#include "prom/encode.h"

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "prom/gofmt.h"
#include "prom/registry.h"
#include "testing/testutil.h"

namespace prom {
namespace {

// The families of a small page: a histogram and a labelled gauge, gathered
// through the registry so that they come sorted as on a real scrape.
class PageCollector : public Collector {
 public:
  // Each value covers an edge case: the help text holds a line feed, and one label value holds
  // quotes and a backslash and carries a NaN gauge. With bounds 0.1, 0.5 and 2, the observations
  // 0.05, 0.3 and 7 give cumulative counts 1, 2 and 2, a count of 3 and a sum of 7.35, with 7 only
  // in the implicit +Inf bucket.
  PageCollector()
      : hist_("ipmi_command_duration_seconds", "Time taken by ipmitool.\nOne line per run.",
              {0.1, 0.5, 2}),
        fans_("fan_speed_rpm", "Fan speed in RPM.", {"name", "id"}) {
    hist_.Observe(0.05);
    hist_.Observe(0.3);
    hist_.Observe(7);
    fans_.WithLabelValues({"FAN2", "31"}).Set(4200);
    fans_.WithLabelValues({"FAN1 \"front\"\\", "30"}).Set(std::nan(""));
  }
  // Sends no descriptions, so the registry treats this collector as unchecked.
  void Describe(DescSink&) override {}
  void Collect(const util::Context&, Sink& sink) override {
    hist_.Collect(sink);
    fans_.Collect(sink);
  }

 private:
  Histogram hist_;
  GaugeVec fans_;
};

std::vector<MetricFamily> PageFamilies() {
  Registry reg;
  EXPECT_FALSE(reg.Register(std::make_shared<PageCollector>()));
  std::vector<MetricFamily> fams;
  EXPECT_FALSE(reg.Gather(util::Context::Background(), &fams));
  return fams;
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 + 16 makes inflate accept only a gzip wrapper, so a raw deflate or zlib stream would fail
  // here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

std::string Unzstd(const std::string& in) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::string out;
  char buf[4096];
  // Starts non-zero so the final check fails if no call ever ran; a call returns 0 only once a
  // whole frame is done.
  size_t rc = 1;
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(d, &output, &input);
    if (ZSTD_isError(rc)) break;
    out.append(buf, output.pos);
  }
  ZSTD_freeDCtx(d);
  EXPECT_EQ(rc, 0u) << "frame incomplete or broken";
  return out;
}

std::vector<dto::MetricFamily> ParseDelimited(const std::string& body) {
  std::vector<dto::MetricFamily> out;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  uint32_t size;
  // ReadVarint32 fails at the end of the buffer, which ends the loop; PushLimit keeps each parse
  // within its announced length.
  while (in.ReadVarint32(&size)) {
    auto limit = in.PushLimit(static_cast<int>(size));
    dto::MetricFamily mf;
    EXPECT_TRUE(mf.ParseFromCodedStream(&in));
    EXPECT_TRUE(in.ConsumedEntireMessage());
    in.PopLimit(limit);
    out.push_back(std::move(mf));
  }
  // Makes sure nothing trails the last message, such as a truncated length prefix.
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(body.size()));
  return out;
}

TEST(Encode, TextMatchesGolden) {
  // Help texts escaped, NaN spelled as Prometheus writes it, label values
  // escaped, series and labels sorted.
  EXPECT_EQ(EncodeText(PageFamilies()), testutil::ReadFixture("prom/page.txt"));
}

TEST(Encode, DelimitedParsesBack) {
  std::vector<dto::MetricFamily> got = ParseDelimited(EncodeDelimited(PageFamilies()));
  ASSERT_EQ(got.size(), 2u);

  // As sorted by the registry, fan_speed_rpm comes before the histogram, FAN1 (id 30) comes before
  // FAN2 (id 31), and each series' labels run id before name.
  const dto::MetricFamily& fans = got[0];
  EXPECT_EQ(fans.name(), "fan_speed_rpm");
  EXPECT_EQ(fans.help(), "Fan speed in RPM.");
  EXPECT_EQ(fans.type(), dto::GAUGE);
  ASSERT_EQ(fans.metric_size(), 2);
  const dto::Metric& fan1 = fans.metric(0);
  ASSERT_EQ(fan1.label_size(), 2);
  EXPECT_EQ(fan1.label(0).name(), "id");
  EXPECT_EQ(fan1.label(0).value(), "30");
  EXPECT_EQ(fan1.label(1).value(), "FAN1 \"front\"\\");
  EXPECT_TRUE(std::isnan(fan1.gauge().value()));
  EXPECT_FALSE(fan1.has_counter());
  EXPECT_FALSE(fan1.has_timestamp_ms());
  EXPECT_EQ(fans.metric(1).gauge().value(), 4200);

  const dto::MetricFamily& hist = got[1];
  EXPECT_EQ(hist.name(), "ipmi_command_duration_seconds");
  EXPECT_EQ(hist.help(), "Time taken by ipmitool.\nOne line per run.");
  EXPECT_EQ(hist.type(), dto::HISTOGRAM);
  ASSERT_EQ(hist.metric_size(), 1);
  const dto::Histogram& h = hist.metric(0).histogram();
  EXPECT_EQ(h.sample_count(), 3u);
  EXPECT_DOUBLE_EQ(h.sample_sum(), 7.35);
  // The +Inf bucket stays implicit, as the Prometheus parser expects.
  ASSERT_EQ(h.bucket_size(), 3);
  EXPECT_EQ(h.bucket(0).upper_bound(), 0.1);
  EXPECT_EQ(h.bucket(0).cumulative_count(), 1u);
  EXPECT_EQ(h.bucket(1).cumulative_count(), 2u);
  EXPECT_EQ(h.bucket(2).upper_bound(), 2);
  EXPECT_EQ(h.bucket(2).cumulative_count(), 2u);
}

TEST(Encode, ProtoTextForms) {
  std::vector<MetricFamily> fams = PageFamilies();
  std::string text = EncodeProtoText(fams);
  EXPECT_NE(text.find("name: \"fan_speed_rpm\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("type: HISTOGRAM\n"), std::string::npos) << text;

  std::string compact = EncodeProtoCompact(fams);
  // One line per family, so the two families give two line feeds.
  ASSERT_EQ(std::count(compact.begin(), compact.end(), '\n'), 2) << compact;
  EXPECT_EQ(
      compact.rfind("name: \"fan_speed_rpm\" help: \"Fan speed in RPM.\" type: GAUGE metric {", 0),
      0u)
      << compact;
  EXPECT_NE(compact.find("} }\nname: \"ipmi_command_duration_seconds\""), std::string::npos)
      << compact;
}

TEST(Encode, CompressionRoundTrips) {
  std::string body = EncodeText(PageFamilies());
  std::string packed;
  ASSERT_FALSE(Gzip(body, &packed));
  EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(Gunzip(packed), body);

  ASSERT_FALSE(Zstd(body, &packed));
  EXPECT_EQ(Unzstd(packed), body);

  // Empty pages still make valid streams.
  ASSERT_FALSE(Gzip("", &packed));
  EXPECT_EQ(Gunzip(packed), "");
  ASSERT_FALSE(Zstd("", &packed));
  EXPECT_EQ(Unzstd(packed), "");
}

TEST(Encode, PromtoolAcceptsTextPage) {
  const char* promtool = "/usr/bin/promtool";
  if (access(promtool, X_OK) != 0) GTEST_SKIP() << "no promtool";
  std::string body = EncodeText(PageFamilies());
  testutil::TempDir dir;
  std::string path = dir.Write("page.txt", body);
  // The page goes in on stdin; 2>&1 puts promtool's complaints into the output printed when the
  // status is not zero.
  std::string cmd = std::string(promtool) + " check metrics < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << out;
}

TEST(Serve, AnswersInNegotiatedFormatAndCompression) {
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<PageCollector>()));
  const std::string text = EncodeText(PageFamilies());

  // Empty Accept and Accept-Encoding values give the text format uncompressed, with Content-Type
  // as the only header.
  Answer a = ServeMetrics(reg, util::Context::Background(), "", "");
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(a.headers.size(), 1u);
  EXPECT_EQ(a.headers[0], std::make_pair(std::string("Content-Type"),
                                         std::string("text/plain; version=0.0.4; charset=utf-8")));
  EXPECT_EQ(a.body, text);

  a = ServeMetrics(reg, util::Context::Background(), "text/plain", "gzip");
  ASSERT_EQ(a.headers.size(), 2u);
  EXPECT_EQ(a.headers[1], std::make_pair(std::string("Content-Encoding"), std::string("gzip")));
  EXPECT_EQ(Gunzip(a.body), text);

  // The q-values rank the delimited protobuf form above text and zstd above gzip, so the answer
  // uses both winners; the Content-Type comes back with a blank after each semicolon.
  a = ServeMetrics(reg, util::Context::Background(),
                   "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                   "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1",
                   "zstd;q=1, gzip;q=0.5");
  EXPECT_EQ(a.headers[0].second,
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");
  EXPECT_EQ(a.headers[1], std::make_pair(std::string("Content-Encoding"), std::string("zstd")));
  EXPECT_EQ(ParseDelimited(Unzstd(a.body)).size(), 2u);
}

TEST(Serve, GatheringErrorIs500) {
  // Collects the same label-less gauge twice, a duplicate series that the registry rejects while
  // gathering.
  class Twice : public Collector {
    void Describe(DescSink&) override {}
    void Collect(const util::Context&, Sink& sink) override {
      Gauge g("up", "Up.");
      g.Collect(sink);
      g.Collect(sink);
    }
  };
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<Twice>()));
  // gzip is asked for, but the error answer carries no Content-Encoding, only the two headers
  // checked below.
  Answer a = ServeMetrics(reg, util::Context::Background(), "", "gzip");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "text/plain; charset=utf-8"},
                           {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(a.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"up\" { gauge:<value:0 > } was collected before with the same "
            "name and label values\n");
}

TEST(GoFormat, FloatsAndQuotes) {
  // The pairs bracket the layout thresholds: 100000 (exponent 5) stays plain while 1e6 switches to
  // exponent form, and 0.0001 (exponent -4) stays plain while 0.00001 does not; exponents always
  // get at least two digits.
  const std::vector<std::pair<double, std::string>> floats = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {123.456, "123.456"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, want] : floats) EXPECT_EQ(GoFormatFloat(v), want) << v;

  EXPECT_EQ(GoQuote("plain"), "\"plain\"");
  EXPECT_EQ(GoQuote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(GoQuote("\x01\x7f"), "\"\\x01\\x7f\"");
  EXPECT_EQ(GoQuote("温度"), "\"温度\"");
  EXPECT_EQ(GoQuote("\xe6\xb8"), "\"\\xe6\\xb8\"");  // cut-off sequence
  EXPECT_EQ(GoQuote("\xc2\x85"), "\"\\u0085\"");
  EXPECT_EQ(GoQuote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // surrogate
}

}  // namespace
}  // namespace prom
