// The --scrape_uri value.
#include "fuzz_util.h"
#include "util/uri.h"

// Both results are discarded, so an input only needs to return without crashing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  (void)util::ValidateURI(text);
  util::RequestURI u;
  (void)util::ParseRequestURI(text, &u);
  return 0;
}
