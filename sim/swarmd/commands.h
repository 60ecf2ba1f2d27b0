// The BMC's answers to IPMI commands: what "mc info", "lan print",
// "chassis status", "dcmi power reading", "sdr elist" and "sel list" ask,
// and what FreeIPMI's bmc-info, ipmi-sensors, ipmi-sel, ipmi-chassis and
// ipmi-dcmi ask besides. Anything else answers C1h (invalid command).
#pragma once

#include <cstdint>

#include "bmc.h"
#include "model.h"
#include "wire.h"

namespace swarm {

struct CommandContext {
  const Model& model;
  const Clock& clock;
  Bmc& bmc;
  Session* session;  // null outside a session
};

struct Answer {
  uint8_t cc = 0;
  Bytes data;
  bool closeSession = false;  // after the reply has gone out with its keys
  uint32_t closeId = 0;
};

Answer Dispatch(const Request& rq, CommandContext& c);

// Called with every request and its answer (for --verbose).
void SetTrace(void (*trace)(const Request&, const Answer&));

}  // namespace swarm
