// swarmd: the simulated BMCs of sim/swarm. See sim/README.md.
//
//   swarmd serve DIR [options]     answer on every address until SIGTERM
//   swarmd truth DIR ADDRESS [UNIX_TIME]
//                                  what BMC ADDRESS of the swarm in DIR says
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "swarm.h"

namespace {

const char* kUsage =
    "usage: swarmd serve DIR --count N [--first 127.1.0.1] [--port 623] [--seed S]\n"
    "         [--absent F] [--slow F] [--lossy F] [--wrong-password F] [--flapping F]\n"
    "         [--few-slots F] [--slots 4] [--few-slots-limit 1] [--idle-timeout 60]\n"
    "         [--setup-timeout 10] [--slow-ms 50] [--loss 0.2] [--flap-period 300]\n"
    "         [--flap-down 60] [--user admin] [--password P] [--per-bmc-passwords]\n"
    "         [--vendor-users]\n"
    "         [--no-drift] [--personality generated|sim --sim-table F --sim-emu F]\n"
    "         [--epoch UNIX] [--cache N] [--verbose]\n"
    "       swarmd truth DIR ADDRESS [UNIX_TIME]\n";

// Returns 2 so that callers can return its result as the exit status. An empty reason, as when no
// command is given, prints only the usage text.
int Usage(const std::string& why) {
  if (!why.empty()) fprintf(stderr, "swarmd: %s\n", why.c_str());
  fputs(kUsage, stderr);
  return 2;
}

// False only when the file cannot be opened, and then out is left as it was.
bool ReadAll(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// Parses the options after DIR, builds the roster, writes swarm.conf and bmcs.tsv into DIR, then
// answers until swarm::Serve returns. Bad arguments exit with 2 and a failure to write exits with
// 1.
int Serve(int argc, char** argv) {
  if (argc < 3) return Usage("serve needs a directory");
  std::string dir = argv[2];
  swarm::Options o;
  // Defaults to the current time; --epoch replaces it.
  o.epoch = static_cast<uint32_t>(time(nullptr));
  // Indexed by role number; slot 0 is the role without an option. The loop below reads slots 1 to
  // kRoleCount - 1, so this order must follow the roles' numbering.
  const char* roles[] = {nullptr,      "--slow",      "--lossy", "--wrong-password",
                         "--flapping", "--few-slots", "--absent"};
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option. A
    // missing value throws and is reported by the catch below.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    try {
      bool role = false;
      // A role flag sets that role's share, then skips the option chain.
      for (int r = 1; r < swarm::kRoleCount; ++r)
        if (a == roles[r]) {
          o.share[r] = std::stod(value());
          role = true;
        }
      if (role) continue;
      if (a == "--count")
        o.count = static_cast<uint32_t>(std::stoul(value()));
      else if (a == "--first") {
        std::string v = value();
        auto addr = swarm::ParseAddress(v);
        if (!addr) return Usage("not an IPv4 address: " + v);
        o.first = *addr;
      } else if (a == "--port") {
        // Checked before narrowing, so 70000 is refused rather than becoming 4464.
        unsigned long p = std::stoul(value());
        if (p < 1 || p > 65535) return Usage("port must be 1 to 65535");
        o.port = static_cast<uint16_t>(p);
      } else if (a == "--seed")
        o.seed = std::stoull(value());
      else if (a == "--slots")
        o.slots = std::stoi(value());
      else if (a == "--few-slots-limit")
        o.fewSlots = std::stoi(value());
      else if (a == "--idle-timeout")
        o.idleTimeout = std::stod(value());
      else if (a == "--setup-timeout")
        o.setupTimeout = std::stod(value());
      else if (a == "--slow-ms")
        o.slowMs = std::stoi(value());
      else if (a == "--loss")
        o.loss = std::stod(value());
      else if (a == "--flap-period")
        o.flapPeriod = std::stod(value());
      else if (a == "--flap-down")
        o.flapDown = std::stod(value());
      else if (a == "--user")
        o.user = value();
      else if (a == "--password")
        o.password = value();
      else if (a == "--per-bmc-passwords")
        o.perBmcPasswords = true;
      else if (a == "--vendor-users")
        o.vendorUsers = true;
      else if (a == "--no-drift")
        o.drift = false;
      else if (a == "--personality")
        o.personality = value();
      else if (a == "--sim-table")
        o.simTable = value();
      else if (a == "--sim-emu")
        o.simEmu = value();
      else if (a == "--epoch")
        o.epoch = static_cast<uint32_t>(std::stoul(value()));
      else if (a == "--cache")
        o.cacheSize = std::stoul(value());
      else if (a == "--verbose")
        o.verbose = true;
      else
        return Usage("unknown option " + a);
    } catch (const std::exception& e) {
      // std::stoul, std::stod and the others throw invalid_argument or out_of_range on bad text; a
      // missing value comes here as well.
      return Usage(std::string("bad value for ") + a + ": " + e.what());
    }
  }
  // The password may come from the environment, out of the process list.
  if (const char* pw = getenv("SWARM_PASSWORD"); pw && *pw) o.password = pw;
  // Holds either the roster or an error message; a bad combination of options exits with 2.
  auto r = swarm::Roster::Make(o);
  if (auto* e = std::get_if<std::string>(&r)) {
    fprintf(stderr, "swarmd: %s\n", e->c_str());
    return 2;
  }
  const swarm::Roster& roster = std::get<swarm::Roster>(r);

  // The settings, so that "truth" builds the same BMCs, and the list.
  std::ofstream conf(dir + "/swarm.conf", std::ios::trunc);
  conf << swarm::FormatOptions(o);
  std::ofstream list(dir + "/bmcs.tsv", std::ios::trunc);
  list << "# address\trole\tuser\tpassword\n";
  // One tab-separated row per BMC, in index order, with the columns of the header line.
  for (uint32_t i = 0; i < roster.Count(); ++i)
    list << swarm::FormatAddress(roster.Address(i)) << '\t' << swarm::RoleName(roster.RoleOf(i))
         << '\t' << roster.User(i) << '\t' << roster.ListedPassword(i) << '\n';
  // Closing flushes, so the stream states checked next include failed writes; a directory that
  // does not exist already fails the open.
  conf.close();
  list.close();
  if (!conf || !list) {
    fprintf(stderr, "swarmd: cannot write into %s\n", dir.c_str());
    return 1;
  }
  // The exit status of the program is whatever swarm::Serve returns.
  return swarm::Serve(roster, dir);
}

// Rebuilds the roster from swarm.conf with the options Serve wrote, so index and model match the
// running swarm, then prints what one BMC reports at the given time.
int Truth(int argc, char** argv) {
  if (argc < 4 || argc > 5) return Usage("truth needs a directory and an address");
  std::string dir = argv[2], text;
  if (!ReadAll(dir + "/swarm.conf", text)) {
    fprintf(stderr, "swarmd: no swarm in %s (no swarm.conf)\n", dir.c_str());
    return 1;
  }
  swarm::Options o;
  if (auto err = swarm::ParseOptions(text, o)) {
    fprintf(stderr, "swarmd: %s/swarm.conf: %s\n", dir.c_str(), err->c_str());
    return 1;
  }
  auto r = swarm::Roster::Make(o);
  if (auto* e = std::get_if<std::string>(&r)) {
    fprintf(stderr, "swarmd: %s\n", e->c_str());
    return 1;
  }
  const swarm::Roster& roster = std::get<swarm::Roster>(r);
  auto addr = swarm::ParseAddress(argv[3]);
  // An address that does not parse and one outside the swarm give the same message.
  auto index = addr ? roster.IndexOf(*addr) : std::nullopt;
  if (!index) {
    fprintf(stderr, "swarmd: %s is not a BMC of this swarm\n", argv[3]);
    return 1;
  }
  double at = static_cast<double>(time(nullptr));
  // The optional time is Unix seconds and may have a fraction; without it the current time is
  // used.
  if (argc == 5) {
    try {
      at = std::stod(argv[4]);
    } catch (const std::exception&) {
      return Usage(std::string("not a time: ") + argv[4]);
    }
  }
  fputs(swarm::Truth(roster, *index, at).c_str(), stdout);
  return 0;
}

}  // namespace

// The first argument picks the command; nothing or an unknown word prints the usage and exits with
// 2.
int main(int argc, char** argv) {
  if (argc < 2) return Usage("");
  std::string cmd = argv[1];
  if (cmd == "serve") return Serve(argc, argv);
  if (cmd == "truth") return Truth(argc, argv);
  return Usage("unknown command " + cmd);
}
