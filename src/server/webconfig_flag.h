// The --web.config.file flag: the exporter toolkit's web configuration file
// (TLS, basic authentication, response headers, a request rate limit) that
// operators share between their exporters. Without it nothing changes.
#ifndef CORVANE_SERVER_WEBCONFIG_FLAG_H_
#define CORVANE_SERVER_WEBCONFIG_FLAG_H_

#include <string>

#include "cli/cli.h"
#include "http/server.h"
#include "util/error.h"

namespace server {

// Declares --web.config.file. Registration phase.
void RegisterWebConfigFlag(cli::App& app);
// The flag's value; empty until the command line is parsed, or when not given.
const std::string& FlagWebConfigFile();

// Reads the file named by the flag and sets TLS, the gate and the headers
// of *opts from it; *tls tells whether TLS is on. Does nothing without the
// flag. Every fault of the file, its certificates or its keys is an error.
util::Error ApplyWebConfig(http::Options* opts, bool* tls);

}  // namespace server

#endif  // CORVANE_SERVER_WEBCONFIG_FLAG_H_
