// The BMC of sim/ (ipmi_sim with corvane's module) as a swarm model: the
// sensor table that sim/gen-sensors reads and the emulator commands of
// sim/bmc.emu, interpreted as ipmi_sim does for the commands that file
// uses, so that the swarm reproduces that BMC without a copy of it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "model.h"

namespace swarm {

// The model, or a message naming the file and line that could not be read.
std::variant<Model, std::string> LoadSimBmc(const std::string& tablePath,
                                            const std::string& emuPath, uint32_t now);

// The same from texts, for tests.
std::variant<Model, std::string> ParseSimBmc(const std::string& table, const std::string& emu,
                                             uint32_t now);

}  // namespace swarm
