#include "prom/encode.h"
#include "prom/negotiate.h"
#include "prom/registry.h"

namespace prom {

Answer ServeMetrics(const Registry& reg, const util::Context& ctx, std::string_view accept,
                    std::string_view acceptEncoding) {
  Answer a;
  std::vector<MetricFamily> families;
  util::Error err = reg.Gather(ctx, &families);
  if (err) {
    // Sent as is, whatever compression was asked for.
    a.status = 500;
    a.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"X-Content-Type-Options", "nosniff"}};
    a.body = "An error has occurred while serving metrics:\n\n" + err.Text() + "\n";
    return a;
  }

  Format format = Negotiate(accept);
  a.headers.emplace_back("Content-Type", std::string(ContentType(format)));
  std::string body = Encode(format, families);

  std::string encoding = NegotiateEncoding(acceptEncoding);
  if (encoding == "gzip" || encoding == "zstd") {
    std::string packed;
    util::Error cerr = encoding == "gzip" ? Gzip(body, &packed) : Zstd(body, &packed);
    // Should the compressor fail, the body goes out uncompressed rather
    // than not at all.
    if (!cerr) {
      a.headers.emplace_back("Content-Encoding", encoding);
      body = std::move(packed);
    }
  }
  a.body = std::move(body);
  return a;
}

}  // namespace prom
