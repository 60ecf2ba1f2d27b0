// Datagrams into one simulated BMC of the swarm (sim/swarmd): whatever
// arrives on UDP 623 must be answered or dropped, never crash it, and the
// BMC's session table must stay within its slots.
#include <cstdlib>

#include "bmc.h"
#include "personality.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const swarm::Model model =
      swarm::Generate(swarm::GenOptions{1, 1797000000, true}, 0, 0x7f010001);
  static const swarm::Credentials cred{"admin", "corvane-demo", swarm::kAdmin};
  static const swarm::ChannelPolicy policy{60, 10};
  static swarm::Bmc bmc;
  static double mono = 0;
  mono += 0.5;  // sessions come and go with the fuzzer's pace
  swarm::Clock clock{mono, mono, 1797000000};
  auto replies = bmc.Handle(swarm::ByteView(data, size), model, cred, policy, clock);
  if (bmc.Sessions().size() > bmc.slots) std::abort();
  for (const auto& r : replies)
    if (r.size() < 4 || r[0] != 0x06) std::abort();
  return 0;
}
