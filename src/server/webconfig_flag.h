// The --web.config.file flag: the exporter toolkit's web configuration file
// (TLS, basic authentication, response headers, a request rate limit) that
// operators share between their exporters. Without it nothing changes.
#ifndef CORVANE_SERVER_WEBCONFIG_FLAG_H_
#define CORVANE_SERVER_WEBCONFIG_FLAG_H_

#include <string>

#include "cli/cli.h"
#include "http/server.h"
#include "server/lifecycle.h"
#include "util/error.h"

namespace server {

// Declares --web.config.file. Registration phase.
void RegisterWebConfigFlag(cli::App& app);
// The flag's value; empty until the command line is parsed, or when not given.
const std::string& FlagWebConfigFile();

// Reads the file named by the flag and sets TLS, the gate and the headers
// of *opts from it; *tls tells whether TLS is on. Does nothing without the
// flag. Every fault of the file, its certificates or its keys is an error.
// With `reloader`, a reload reads the file again and puts its users, rate
// limit, headers and TLS settings in force for the requests and
// connections that come after it; turning TLS on or off needs a restart
// (the reload fails and says so).
util::Error ApplyWebConfig(http::Options* opts, bool* tls, Reloader* reloader = nullptr);

// Reads the web configuration file at `path` and everything it names
// (certificates, keys, CA), as start-up does, into throwaway options.
util::Error CheckWebConfig(const std::string& path);

}  // namespace server

#endif  // CORVANE_SERVER_WEBCONFIG_FLAG_H_
