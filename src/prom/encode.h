// Encoders of gathered families into the exposition formats, and the two
// compressions the handler offers.
#ifndef CORVANE_PROM_ENCODE_H_
#define CORVANE_PROM_ENCODE_H_

#include <string>
#include <string_view>
#include <vector>

#include "metrics.pb.h"
#include "prom/collector.h"
#include "prom/negotiate.h"
#include "util/error.h"

namespace prom {

namespace dto = io::prometheus::client;

// One series in the shape the Go library builds it: only the value of the
// family's type is set, the +Inf bucket of a histogram is left implicit, a
// zero timestamp means "none".
dto::Metric ToProto(const prometheus::ClientMetric& m, MetricType type);
dto::MetricFamily ToProto(const MetricFamily& f);

// Text format 0.0.4.
std::string EncodeText(const std::vector<MetricFamily>& families);
// Every family as a protobuf message behind its varint length.
std::string EncodeDelimited(const std::vector<MetricFamily>& families);
// Protobuf text form, each family followed by a line feed.
std::string EncodeProtoText(const std::vector<MetricFamily>& families);
// Protobuf text form on one line per family.
std::string EncodeProtoCompact(const std::vector<MetricFamily>& families);

std::string Encode(Format f, const std::vector<MetricFamily>& families);

// gzip stream (RFC 1952) at zlib's default level.
util::Error Gzip(std::string_view in, std::string* out);
// zstd frame at level 3.
util::Error Zstd(std::string_view in, std::string* out);

}  // namespace prom

#endif  // CORVANE_PROM_ENCODE_H_
