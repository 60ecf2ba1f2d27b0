// Hands what a web configuration file asks for to the HTTP server: the TLS
// context source, the response headers, and a gate that applies the rate
// limit and then basic authentication to every request.
#ifndef CORVANE_WEBCONFIG_SERVING_H_
#define CORVANE_WEBCONFIG_SERVING_H_

#include <memory>

#include "http/server.h"
#include "ratelimit/ratelimit.h"
#include "util/error.h"
#include "webconfig/auth.h"
#include "webconfig/tls.h"
#include "webconfig/webconfig.h"

namespace webconfig {

// The gate: with a limiter, a request that finds no token gets 429 "Too
// Many Requests"; with an authenticator, a request without the right user
// and password gets 401 "Unauthorized" with "WWW-Authenticate: Basic", and
// one whose check is dropped from a full queue gets 503 "Service
// Unavailable" with "Retry-After: 1". Either may be null.
http::Gate MakeGate(std::shared_ptr<ratelimit::RateLimiter> limiter,
                    std::shared_ptr<Authenticator> auth);

// Sets options->tls (when the file turns TLS on), options->headers and
// options->gate (when the file has users or a rate limit). Reads the
// certificate, key and CA files: their errors stop start-up. `report` hears
// of every later rebuild of the TLS context (see TLSSource). Users whose
// hash is slow to check are warned about on standard error.
util::Error Apply(const Config& cfg, TLSSource::Report report, http::Options* options,
                  Authenticator::Limits limits = {});

}  // namespace webconfig

#endif  // CORVANE_WEBCONFIG_SERVING_H_
