/*
 * Keeps the three rate-limit flags in one heap struct and builds a middleware that asks a shared
 * limiter about each request. BuildRateLimitMiddleware creates the limiter from explicit values. A
 * construction error is only logged, and whatever NewRateLimiter returned is still wrapped. Both
 * Ratelimit overloads log the set-up lines, and only the limiter reaches the returned closure.
 */
#include "server/ratelimit_middleware.h"

#include <fmt/format.h>

#include <utility>

#include "logger/logger.h"

namespace server {
namespace {

struct RateLimitFlags {
  util::Duration interval{0};
  int64_t size = 0;
  bool use = false;
};

RateLimitFlags& flags() {
  // Allocated once and never deleted, so the flags' storage stays valid even during static
  // destruction.
  static RateLimitFlags* f = new RateLimitFlags();
  return *f;
}

}  // namespace

void RegisterRateLimitFlags(cli::App& app) {
  RateLimitFlags& f = flags();
  app.Flag("rate_limit_interval", "rate limit interval").Default("1s").Duration(&f.interval);
  app.Flag("rate_limit_size", "rate limit size").Default("100").Int(&f.size);
  app.Flag("use_ratelimit", "use rate limit").Bool(&f.use);
}

util::Duration FlagRateLimitInterval() { return flags().interval; }
int64_t FlagRateLimitSize() { return flags().size; }
bool FlagUseRateLimit() { return flags().use; }

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  return Ratelimit(std::move(limiter), FlagRateLimitInterval(), FlagRateLimitSize());
}

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, util::Duration interval,
                      int64_t size) {
  logger::Info("ratelimit middleware init");
  logger::Debug(fmt::format("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
                            util::FormatDuration(interval), size));
  // Only the limiter is captured; interval and size serve the log lines alone.
  return [limiter = std::move(limiter)](Request& req) {
    if (limiter == nullptr) return;
    // Get answering true means the request is refused. Error is set before Fail because Fail
    // writes Error's text as the body.
    if (limiter->Get()) {
      req.Error = util::Error::New("rate limited");
      req.Fail(429);
    }
  };
}

HandlerFunc BuildRateLimitMiddleware(util::Duration interval, int64_t size, util::Clock& clock) {
  util::Error err;
  std::shared_ptr<ratelimit::RateLimiter> limiter =
      ratelimit::NewRateLimiter(interval, size, &err, clock);
  if (err) {
    logger::Error(fmt::format("ratelimit middleware init error: {}", err.Text()));
  }
  return Ratelimit(std::move(limiter), interval, size);
}

}  // namespace server
