// The swarm: N BMCs on consecutive loopback addresses, one UDP socket
// each, served by one thread through epoll. Personalities are generated
// when a BMC is first asked and kept in a small cache, so that 10,000
// BMCs cost little more than their sockets and session slots.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bmc.h"
#include "model.h"
#include "personality.h"

namespace swarm {

enum class Role : uint8_t { kOk, kSlow, kLossy, kWrongPassword, kFlapping, kFewSlots, kAbsent };
inline constexpr int kRoleCount = 7;
const char* RoleName(Role r);

struct Options {
  uint32_t count = 0;
  uint32_t first = 0x7f010001;  // 127.1.0.1
  uint16_t port = 623;
  uint64_t seed = 1;
  uint32_t epoch = 0;
  // Share of the BMCs in each faulty role, 0 to 1.
  double share[kRoleCount] = {};
  int slots = 4;     // session slots of a BMC
  int fewSlots = 1;  // of a few-slots BMC
  double idleTimeout = 60;
  double setupTimeout = 10;
  int slowMs = 50;
  double loss = 0.2;
  double flapPeriod = 300;  // a flapping BMC is absent for flapDown seconds of every period
  double flapDown = 60;
  std::string user = "admin";
  std::string password = "corvane-demo";
  bool perBmcPasswords = false;
  bool vendorUsers = false;  // each BMC's user is its vendor's factory user, not `user`
  bool drift = true;
  // "generated", or "sim": every BMC is sim/'s BMC, from its files.
  std::string personality = "generated";
  std::string simTable, simEmu;
  size_t cacheSize = 256;
  bool verbose = false;
};

// The options as "key=value" lines, and back: written into the run
// directory so that "truth" rebuilds the same BMCs.
std::string FormatOptions(const Options& o);
std::optional<std::string> ParseOptions(const std::string& text, Options& o);

// Address and role assignment and credentials, without any socket.
class Roster {
 public:
  // nullopt and a message when the options are unusable (addresses
  // outside 127.0.0.0/8, shares that add up to more than 1...).
  static std::variant<Roster, std::string> Make(const Options& o);

  uint32_t Count() const { return static_cast<uint32_t>(roles_.size()); }
  uint32_t Address(uint32_t i) const { return o_.first + i; }
  Role RoleOf(uint32_t i) const { return roles_[i]; }
  std::optional<uint32_t> IndexOf(uint32_t address) const;
  // What the list tells a client to use, and what the BMC itself holds.
  std::string ListedPassword(uint32_t i) const;
  std::string User(uint32_t i) const;
  Credentials BmcCredentials(uint32_t i) const;
  const Options& options() const { return o_; }

  // The model of BMC i; for "sim", the one loaded model.
  Model Build(uint32_t i) const;
  std::optional<std::string> LoadSim();

 private:
  Options o_;
  std::vector<Role> roles_;
  std::shared_ptr<const Model> sim_;
};

std::string FormatAddress(uint32_t a);
std::optional<uint32_t> ParseAddress(const std::string& s);

// The run: binds every address, answers until SIGTERM or SIGINT.
int Serve(const Roster& roster, const std::string& dir);

// The generated truth of BMC i at unix time `at`, as JSON text.
std::string Truth(const Roster& roster, uint32_t i, double at);

}  // namespace swarm
