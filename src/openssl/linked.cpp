// The libraries linked as usual: nothing to load.
#include "openssl/openssl.h"

namespace openssl {

util::Error Load() { return {}; }

}  // namespace openssl
