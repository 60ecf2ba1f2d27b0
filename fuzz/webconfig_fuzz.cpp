// The two inputs of the web configuration's surface that others write: the
// Authorization header of every request (a client's) and the web
// configuration file (an operator's, read once at start). The first byte
// picks which one the rest is.
#include "fuzz_util.h"
#include "webconfig/auth.h"
#include "webconfig/webconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::Text(data + 1, size - 1);
  if (data[0] & 1) {
    std::string user, password;
    if (webconfig::ParseBasicAuth(text, &user, &password) && user.find(':') != std::string::npos)
      __builtin_trap();  // the user ends at the first colon
  } else {
    webconfig::Config cfg;
    // A directory that does not exist: files the text names cannot be read.
    (void)webconfig::Parse(text, "/nonexistent-fuzz-dir", &cfg);
  }
  return 0;
}
