/*
 * Turns a parsed web configuration into HTTP server options. Apply sets the TLS context callback
 * and the response headers, and installs a gate from MakeGate only when there is a rate limit or
 * at least one user. The gate asks the limiter first, so a request over the limit gets 429 before
 * any password check is queued. Otherwise the authenticator's asynchronous verdict lets the
 * request pass or picks the 503 or 401 response.
 */
#include "webconfig/serving.h"

#include <optional>
#include <utility>

#include "util/stdlog.h"

namespace webconfig {

http::Gate MakeGate(std::shared_ptr<ratelimit::RateLimiter> limiter,
                    std::shared_ptr<Authenticator> auth) {
  return [limiter, auth](const http::Request& req, http::GateDone done) {
    if (limiter && limiter->Get()) {
      http::Response rsp;
      http::Error(rsp, "Too Many Requests", 429);
      return done(std::move(rsp));
    }
    if (!auth) return done(std::nullopt);
    // done is moved into the callback because the verdict may arrive after this lambda has
    // returned.
    auth->Check(req.Header("Authorization"), {req.remote_addr, req.connection},
                [done = std::move(done)](Authenticator::Verdict verdict) {
                  if (verdict == Authenticator::Verdict::kAllowed) return done(std::nullopt);
                  http::Response rsp;
                  if (verdict == Authenticator::Verdict::kBusy) {
                    http::Error(rsp, "Service Unavailable", 503);
                    rsp.Set("Retry-After", "1");
                  } else {
                    http::Error(rsp, "Unauthorized", 401);
                    rsp.Set("WWW-Authenticate", "Basic");
                  }
                  done(std::move(rsp));
                });
  };
}

util::Error Apply(const Config& cfg, TLSSource::Report report, http::Options* options,
                  Authenticator::Limits limits) {
  if (cfg.TLSEnabled) {
    std::shared_ptr<TLSSource> source;
    if (util::Error err = TLSSource::New(cfg.TLSConfig, std::move(report), &source)) return err;
    // The source is asked on each call, so renewed files take effect from the next connection.
    options->tls = [source] { return source->Current(); };
  }
  // Cleared first, so the list holds exactly the file's headers and nothing from earlier options.
  options->headers.clear();
  for (const auto& [name, value] : cfg.Headers) options->headers.emplace_back(name, value);

  std::shared_ptr<ratelimit::RateLimiter> limiter;
  // A zero or negative interval means no limiter at all.
  if (cfg.RateInterval.count() > 0) {
    util::Error err;
    limiter = ratelimit::NewRateLimiter(cfg.RateInterval, cfg.RateBurst, &err);
    if (err) return err.Wrap("rate_limit: ");
  }
  std::shared_ptr<Authenticator> auth;
  if (!cfg.Users.empty()) {
    for (const std::string& warning : SlowHashWarnings(cfg.Users)) util::stdlog::Print(warning);
    auth = std::make_shared<Authenticator>(cfg.Users, limits);
  }
  if (limiter || auth) options->gate = MakeGate(std::move(limiter), std::move(auth));
  return {};
}

}  // namespace webconfig
