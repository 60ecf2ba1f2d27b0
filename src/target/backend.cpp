#include "target/backend.h"

#include "ipmi/backend.h"
#include "ipmi/client.h"
#include "util/strings.h"

namespace target {

util::Error NewBackend(const config::BMCConfig& bmc, const Address& where, ipmi::Slots* slots,
                       size_t maxSensorLines, std::unique_ptr<bmc::Backend>* out) {
  if (bmc.Backend == "native") return util::Error::New("backend native is not available");
  if (!bmc.Backend.empty() && bmc.Backend != "ipmitool")
    return util::Error::New("unknown backend " + bmc.Backend);
  auto client =
      std::make_unique<ipmi::Client>(where.host, bmc.User, bmc.Password, bmc.Timeout, bmc.Retries);
  client->Port = where.port;
  // Read at every ipmitool start, so that a rotated password takes effect
  // at the next command.
  client->PasswordFile = bmc.PasswordFile;
  client->limiter = slots;
  client->CipherSuite = static_cast<int>(bmc.CipherSuite);
  // ipmitool's own level is ADMINISTRATOR: only the others are asked for.
  if (!bmc.Privilege.empty() && bmc.Privilege != "administrator")
    client->Privilege = util::ToUpperASCII(bmc.Privilege);
  *out = std::make_unique<ipmi::IpmitoolBackend>(std::move(client), maxSensorLines);
  return {};
}

util::Error CheckBackend(const config::BMCConfig& bmc) {
  std::unique_ptr<bmc::Backend> b;
  return NewBackend(bmc, {"", 0}, nullptr, 0, &b);
}

}  // namespace target
