// The Accept and Accept-Encoding headers of a metrics request: the input up
// to the first line feed is one, the rest the other; each is also tried
// whole as either header.
#include "fuzz_util.h"
#include "prom/negotiate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  size_t nl = text.find('\n');
  std::string_view accept = text.substr(0, nl);
  std::string_view encoding = nl == std::string_view::npos ? text : text.substr(nl + 1);
  prom::ContentType(prom::Negotiate(accept));
  prom::ParseAccept(text);
  prom::NegotiateEncoding(encoding);
  prom::ParseAcceptEncoding(text);
  return 0;
}
