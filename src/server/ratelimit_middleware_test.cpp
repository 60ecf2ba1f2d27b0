/*
 * Tests the rate-limit middleware by running one made-up metrics request at a time through it,
 * with a fake clock and a capturing log installed for each test. The cases cover refusing once a
 * two-token bucket is empty and refilling after the interval, bad settings that log an error and
 * then pass everything, a null limiter, and the flags' declarations, defaults and parsing.
 */
#include "server/ratelimit_middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "testing/testutil.h"
#include "util/strings.h"

namespace server {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs one metrics request through the middleware.
struct Result {
  bool refused;
  http::Response rsp;
};

// Wraps a fresh GET /metrics in a server::Request with no error and no handlers. refused is read
// from whether the middleware set Error, and any refusal must carry exactly "rate limited".
Result RunRequest(const HandlerFunc& middleware) {
  http::Request hreq;
  hreq.method = "GET";
  hreq.path = hreq.target = "/metrics";
  Result out{false, {}};
  Request req{hreq, out.rsp, util::Error(), {}};
  middleware(req);
  out.refused = static_cast<bool>(req.Error);
  if (out.refused) {
    EXPECT_EQ(req.Error.Text(), "rate limited");
  }
  return out;
}

// Header names are compared case-insensitively, so the check does not depend on how Set spells
// them. Returns empty when the header is absent.
std::string ContentType(const http::Response& rsp) {
  for (const auto& [k, v] : rsp.headers) {
    if (util::ToLowerASCII(k) == "content-type") return v;
  }
  return "";
}

class RatelimitMiddlewareTest : public ::testing::Test {
 protected:
  // Captures the log at debug level, so the middleware's Debug set-up line is recorded; TearDown
  // restores the default log.
  void SetUp() override {
    log_ = std::make_shared<testutil::LogFile>();
    logger::Init(log_, "debug");
  }
  void TearDown() override { logger::InitDefaultLog(); }

  std::shared_ptr<testutil::LogFile> log_;
  util::FakeClock clock_;
};

TEST_F(RatelimitMiddlewareTest, RefusesWith429OnceTheBucketIsEmpty) {
  // A bucket of 2 per 10 s: two requests pass and the third is refused.
  HandlerFunc mw = BuildRateLimitMiddleware(seconds(10), 2, clock_);
  EXPECT_FALSE(RunRequest(mw).refused);
  Result second = RunRequest(mw);
  EXPECT_FALSE(second.refused);
  // A passed request is left untouched for the metrics handler.
  EXPECT_EQ(second.rsp.status, 200);
  EXPECT_TRUE(second.rsp.body.empty());
  EXPECT_TRUE(second.rsp.headers.empty());

  Result third = RunRequest(mw);
  EXPECT_TRUE(third.refused);
  EXPECT_EQ(third.rsp.status, 429);
  EXPECT_EQ(third.rsp.body, "rate limited");
  // Fail writes text/html, with Error's text as the body.
  EXPECT_EQ(ContentType(third.rsp), "text/html");

  // Waits until one waiter is registered on the fake clock, before and after the advance, so the
  // refill has happened before the next request. After it, only one request passes.
  clock_.BlockUntilWaiting(1);
  clock_.Advance(seconds(10));
  clock_.BlockUntilWaiting(1);
  EXPECT_FALSE(RunRequest(mw).refused);
  EXPECT_TRUE(RunRequest(mw).refused);

  auto entries = log_->Entries();
  // Only the two set-up lines are logged, and refusals log nothing. The Info line lacks the
  // numbers; the Debug line carries them.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_THAT(entries[0], HasSubstr("ratelimit middleware init"));
  EXPECT_THAT(entries[0], Not(HasSubstr("rateLimitInterval")));
  EXPECT_THAT(entries[1],
              HasSubstr("ratelimit middleware init rateLimitInterval: 10s, rateLimitSize: 2"));
}

TEST_F(RatelimitMiddlewareTest, BadSettingsLogAndLetEverythingThrough) {
  struct Case {
    util::Duration interval;
    int64_t size;
    const char* error;
    const char* shown;
  };
  // A zero size fails first, even with a zero interval. A zero or negative interval with a
  // positive size fails as an invalid limit. -1500 ms prints as -1.5s.
  const Case cases[] = {
      {seconds(1), 0, "limit must be greater than zero", "rateLimitInterval: 1s, rateLimitSize: 0"},
      {seconds(0), 0, "limit must be greater than zero", "rateLimitInterval: 0s, rateLimitSize: 0"},
      {seconds(0), 5, "invalid limit", "rateLimitInterval: 0s, rateLimitSize: 5"},
      {std::chrono::milliseconds(-1500), 5, "invalid limit",
       "rateLimitInterval: -1.5s, rateLimitSize: 5"},
  };
  for (const Case& c : cases) {
    // SetUp is called again, so each case logs into a fresh capture; the fake clock is shared
    // across cases.
    SetUp();
    HandlerFunc mw = BuildRateLimitMiddleware(c.interval, c.size, clock_);
    // Twenty requests, far past any size given, show that nothing is limited.
    for (int i = 0; i < 20; ++i) {
      Result o = RunRequest(mw);
      EXPECT_FALSE(o.refused);
      EXPECT_EQ(o.rsp.status, 200);
    }
    auto entries = log_->Entries();
    // The error line comes before the two set-up lines because BuildRateLimitMiddleware logs it
    // before calling Ratelimit.
    ASSERT_EQ(entries.size(), 3u) << c.error;
    EXPECT_THAT(entries[0], HasSubstr(std::string("ratelimit middleware init error: ") + c.error));
    EXPECT_THAT(entries[1], HasSubstr("ratelimit middleware init"));
    EXPECT_THAT(entries[1], Not(HasSubstr("rateLimitInterval")));
    EXPECT_THAT(entries[2], HasSubstr(c.shown));
  }
}

TEST_F(RatelimitMiddlewareTest, NullLimiterPassesEveryRequest) {
  HandlerFunc mw = Ratelimit(nullptr, seconds(1), 100);
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(RunRequest(mw).refused);
}

TEST(RateLimitFlagsTest, DeclaresTheThreeFlags) {
  cli::App app("corvane");
  RegisterRateLimitFlags(app);
  std::string usage = app.Usage();
  EXPECT_THAT(usage, HasSubstr("--rate_limit_interval"));
  EXPECT_THAT(usage, HasSubstr("rate limit interval"));
  EXPECT_THAT(usage, HasSubstr("--rate_limit_size"));
  EXPECT_THAT(usage, HasSubstr("rate limit size"));
  EXPECT_THAT(usage, HasSubstr("--use_ratelimit"));
  EXPECT_THAT(usage, HasSubstr("use rate limit"));

  // Parsing no arguments leaves the defaults: 1 s, 100 and off.
  cli::Outcome out = app.Parse({});
  EXPECT_EQ(out.kind, cli::Outcome::Kind::kRun) << out.err;
  EXPECT_EQ(FlagRateLimitInterval(), seconds(1));
  EXPECT_EQ(FlagRateLimitSize(), 100);
  EXPECT_FALSE(FlagUseRateLimit());

  // A fresh App registers into the same shared storage, so each parse overwrites the earlier
  // values; "1m30s" parses to 90 s.
  cli::App app2("corvane");
  RegisterRateLimitFlags(app2);
  out = app2.Parse({"--use_ratelimit", "--rate_limit_size", "2", "--rate_limit_interval=1m30s"});
  EXPECT_EQ(out.kind, cli::Outcome::Kind::kRun) << out.err;
  EXPECT_EQ(FlagRateLimitInterval(), seconds(90));
  EXPECT_EQ(FlagRateLimitSize(), 2);
  EXPECT_TRUE(FlagUseRateLimit());

  cli::App app3("corvane");
  RegisterRateLimitFlags(app3);
  // A size that is not a number makes the parse fail.
  out = app3.Parse({"--rate_limit_size", "many"});
  EXPECT_EQ(out.kind, cli::Outcome::Kind::kError);
}

}  // namespace
}  // namespace server
