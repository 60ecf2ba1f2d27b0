// The metrics path's rate-limit middleware and its command-line flags.
#ifndef CORVANE_SERVER_RATELIMIT_MIDDLEWARE_H_
#define CORVANE_SERVER_RATELIMIT_MIDDLEWARE_H_

#include <cstdint>
#include <memory>

#include "cli/cli.h"
#include "ratelimit/ratelimit.h"
#include "server/request.h"
#include "util/duration.h"

namespace server {

// Declares --rate_limit_interval, --rate_limit_size and --use_ratelimit on
// the parser; their values are read through the accessors below once the
// command line was parsed. Call once, last in the registration phase.
void RegisterRateLimitFlags(cli::App& app);

util::Duration FlagRateLimitInterval();  // --rate_limit_interval, default 1s
int64_t FlagRateLimitSize();             // --rate_limit_size, default 100
bool FlagUseRateLimit();                 // --use_ratelimit, default off

// A middleware that takes one token per request from `limiter`, and refuses
// the request with 429 "rate limited" when there is none. A null limiter
// lets every request through. Logs the two set-up lines, filled with the
// flag values.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);
// The same, with the values the set-up lines show given explicitly.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, util::Duration interval,
                      int64_t size);

// The HTTP set-up's step for --use_ratelimit: builds the limiter and its
// middleware. A limiter that cannot be built is logged ("ratelimit
// middleware init error: ...") and the middleware then passes everything,
// so a bad flag value never stops the service.
HandlerFunc BuildRateLimitMiddleware(util::Duration interval, int64_t size,
                                     util::Clock& clock = util::RealClock());

}  // namespace server

#endif  // CORVANE_SERVER_RATELIMIT_MIDDLEWARE_H_
