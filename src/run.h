// The main routine: the registration phase, then the life of the service.
#ifndef CORVANE_RUN_H_
#define CORVANE_RUN_H_

#include <string>
#include <vector>

#include "util/error.h"

namespace corvane {

// Declares the flags, creates the collector registry, loads the BMC section
// and builds the collectors, in this order. Ends the process with status 1
// when the BMC section cannot be loaded.
void RegistrationPhase(const std::string& argv0);

// The whole life of the service after the registration phase.
util::Error Run(const std::string& name, std::string version, const std::vector<std::string>& args);

}  // namespace corvane

#endif  // CORVANE_RUN_H_
