#include "target/backend.h"

#include <algorithm>

#include "ipmi/backend.h"
#include "ipmi/client.h"
#include "rmcp/native.h"
#include "rmcp/session.h"
#include "util/strings.h"

namespace target {
namespace {

rmcp::SessionOptions NativeOptions(const config::BMCConfig& bmc, const Address& where) {
  rmcp::SessionOptions o;
  o.host = where.host;
  o.port = static_cast<uint16_t>(where.port > 0 ? where.port : 623);
  o.user = bmc.User;
  o.password = bmc.Password;
  o.passwordFile = bmc.PasswordFile;
  // The bmc section takes a negative time-out as written, and with it
  // ipmitool fails every attempt at once; the shortest positive one does
  // the same here (no time left for any request).
  o.timeout = std::max(bmc.Timeout, util::Duration(1));
  o.retries = bmc.Retries;
  o.cipherSuite = static_cast<int>(bmc.CipherSuite);
  o.privilege = bmc.Privilege == "user"       ? rmcp::Privilege::kUser
                : bmc.Privilege == "operator" ? rmcp::Privilege::kOperator
                                              : rmcp::Privilege::kAdministrator;
  o.bmcKey = bmc.BMCKey;
  return o;
}

}  // namespace

util::Error NewBackend(const config::BMCConfig& bmc, const Address& where, ipmi::Slots* slots,
                       size_t maxSensorLines, std::unique_ptr<bmc::Backend>* out) {
  if (bmc.Backend == "native") {
    // One engine for the process, from the first native target on: a fleet
    // whose targets come and go never waits for its thread to stop.
    if (util::Error err = rmcp::KeepEngine()) return err;
    std::unique_ptr<rmcp::NativeBackend> native;
    if (util::Error err =
            rmcp::NewNativeBackend(NativeOptions(bmc, where), &native, maxSensorLines))
      return err;
    *out = std::move(native);
    return {};
  }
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
  // Checked without a session, so that a module's check at start-up loads
  // no libcrypto and starts no engine before a scrape needs them.
  if (bmc.Backend == "native") return rmcp::CheckSessionOptions(NativeOptions(bmc, {"check", 0}));
  std::unique_ptr<bmc::Backend> b;
  return NewBackend(bmc, {"", 0}, nullptr, 0, &b);
}

void CloseSessions() { rmcp::CloseSessions(kCloseBudget); }

}  // namespace target
