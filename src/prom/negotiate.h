// Content negotiation of the exposition handler: the body format from the
// Accept header and the compression from Accept-Encoding, with the parsing
// rules of the Go client library (goautoneg for Accept, gddo for
// Accept-Encoding). OpenMetrics is not offered.
#ifndef CORVANE_PROM_NEGOTIATE_H_
#define CORVANE_PROM_NEGOTIATE_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace prom {

enum class Format {
  kText,          // text/plain; version=0.0.4
  kProtoDelim,    // length-delimited protobuf MetricFamily messages
  kProtoText,     // protobuf text form, multi-line
  kProtoCompact,  // protobuf text form, one line per family
};

// The Content-Type that names the format.
std::string_view ContentType(Format f);

struct AcceptRange {
  std::string type;
  std::string subtype;
  double q = 1.0;
  std::map<std::string, std::string> params;
};

// Parses an Accept header like goautoneg: comma-separated media ranges,
// ";"-separated parameters, "q" read as a number (0 when unreadable).
// Ranges without a "/" (other than "*") are skipped. The result is sorted by
// q, highest first; ranges of equal q keep their order.
std::vector<AcceptRange> ParseAccept(std::string_view header);

// The format for an Accept header; text 0.0.4 when nothing offered matches.
Format Negotiate(std::string_view accept);

struct EncodingChoice {
  std::string value;
  double q = 1.0;
};

// Parses an Accept-Encoding header like gddo's header.ParseAccept: a header
// that stops parsing keeps the choices read so far.
std::vector<EncodingChoice> ParseAcceptEncoding(std::string_view header);

// The compression for an Accept-Encoding header among the offers
// "identity", "gzip", "zstd" (in that order): the offer matched by the choice
// of highest q wins, an earlier offer wins a tie, "*" matches every offer.
// "identity" when no choice matches; also when the best match has q=0 (the
// handler then sends the body as is).
std::string NegotiateEncoding(std::string_view acceptEncoding);

}  // namespace prom

#endif  // CORVANE_PROM_NEGOTIATE_H_
