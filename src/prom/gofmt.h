// Texts shaped the way the Go metrics stack prints them, so that error
// messages read the same as the scrapers and operators know them.
#ifndef CORVANE_PROM_GOFMT_H_
#define CORVANE_PROM_GOFMT_H_

#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace prom {

// strconv.Quote (%q): printable runes kept, invalid UTF-8 bytes as \xNN.
std::string GoQuote(std::string_view s);

// strconv.FormatFloat(v, 'g', -1, 64): the shortest text that reads back,
// exponent form below 1e-4 and from 1e+06; "+Inf", "-Inf", "NaN".
std::string GoFormatFloat(double v);

// The one-line text form of a message as the Go protobuf runtime's String()
// printed it: `label:<name:"a" value:"b" > gauge:<value:1 > ` (fields in
// declaration order, each followed by a blank).
std::string CompactTextString(const google::protobuf::Message& m);

}  // namespace prom

#endif  // CORVANE_PROM_GOFMT_H_
