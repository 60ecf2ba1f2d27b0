// OpenSSL and libcrypt for the corvane executable, loaded only when needed.
//
// TLS and the password checks need libssl, libcrypto and libcrypt, and the
// native IPMI engine libcrypto, but a service without --web.config.file or
// a native backend calls none of them; mapped and relocated at start-up,
// the libraries cost about 1.8 MiB of resident memory (a fifth of the
// whole service at rest) to every corvane that never uses them. So the
// executable links lazy.cpp instead: a stand-in for each function the
// program calls, which forwards to the real one that Load found with
// dlopen. Everything else (the tests, the benchmarks, the fuzz
// targets) links the libraries as usual, and Load then does nothing.
#ifndef CORVANE_OPENSSL_OPENSSL_H_
#define CORVANE_OPENSSL_OPENSSL_H_

#include "util/error.h"

namespace openssl {

// Makes sure the libraries are there before the first call into them; safe
// to call again and from any thread. Error: "cannot load OpenSSL: <reason>".
util::Error Load();

}  // namespace openssl

#endif  // CORVANE_OPENSSL_OPENSSL_H_
