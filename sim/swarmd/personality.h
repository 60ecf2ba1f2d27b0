// Generated personalities: a model per BMC from the swarm's seed and the
// BMC's index, built on demand and the same every time.
#pragma once

#include <cstdint>
#include <string>

#include "model.h"

namespace swarm {

struct GenOptions {
  uint64_t seed = 1;
  uint32_t epoch = 0;  // unix time the swarm started: event-log times end before it
  bool drift = true;   // readings and power move slowly around their base
};

// The personality of BMC `index` (0-based) listening on `address` (IPv4,
// host byte order), which its LAN parameters report.
Model Generate(const GenOptions& o, uint32_t index, uint32_t address);

// The factory user of BMC `index`'s vendor: ADMIN (Supermicro), root
// (Dell), Administrator (HPE), USERID (Lenovo).
std::string VendorUser(uint64_t seed, uint32_t index);

}  // namespace swarm
