/*
 * Turns the options into a roster of loopback BMCs with shuffled fault roles and their
 * credentials, writes and reads those options as key=value text, and runs the swarm. Serve binds
 * one non-blocking UDP socket per BMC and waits on all of them, plus a signalfd, in one epoll
 * loop. Each datagram goes to that BMC's Bmc state, together with a model fetched from a
 * most-recently-used cache. Roles act before the protocol does: absent and flapping BMCs ignore
 * datagrams, lossy ones drop some, and slow ones queue their replies in a time-ordered heap that
 * is drained after each wait. Counters gathered along the way go to stats.json every ten seconds
 * and on each signal.
 */
#include "swarm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <queue>
#include <sstream>

#include "commands.h"
#include "rng.h"
#include "simfile.h"

namespace swarm {
namespace {

// Indexed by Role's numeric value, so the order must follow the enum; index 0 is the ok role,
// which has no share and is skipped by every share loop.
constexpr const char* kRoleNames[kRoleCount] = {"ok",       "slow",      "lossy", "wrong-password",
                                                "flapping", "few-slots", "absent"};

// Monotonic seconds, used for loop timeouts, delayed replies and uptime, so that a change to the
// wall clock cannot shift them.
double Mono() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Wall-clock seconds, used for the BMC's unix time, for the time since the configured epoch and
// for the loss generator's seed.
double Wall() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Writes path.tmp and renames it over path, so a reader of ready or stats.json sees either the old
// file or the whole new one; the inner scope closes the stream before the rename.
bool WriteFileAtomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

// Assumes r is a valid role, since the cast indexes kRoleNames directly.
const char* RoleName(Role r) { return kRoleNames[static_cast<int>(r)]; }

std::string FormatAddress(uint32_t a) {
  char b[20];
  snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  return b;
}

// Returns the address in host order, the order FormatAddress and Options::first use, or nullopt
// for anything that is not a dotted IPv4 address.
std::optional<uint32_t> ParseAddress(const std::string& s) {
  in_addr a;
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string FormatOptions(const Options& o) {
  std::ostringstream out;
  // Seventeen significant digits let every double, such as an idle time-out of 30.5 or a share of
  // 0.01, come back unchanged through ParseOptions.
  out.precision(17);
  out << "count=" << o.count << "\nfirst=" << FormatAddress(o.first) << "\nport=" << o.port
      << "\nseed=" << o.seed << "\nepoch=" << o.epoch << "\n";
  // Only the faulty roles are written; the ok role simply gets whatever the other shares leave.
  for (int r = 1; r < kRoleCount; ++r)
    out << "share." << kRoleNames[r] << "=" << o.share[r] << "\n";
  out << "slots=" << o.slots << "\nfew_slots=" << o.fewSlots << "\nidle_timeout=" << o.idleTimeout
      << "\nsetup_timeout=" << o.setupTimeout << "\nslow_ms=" << o.slowMs << "\nloss=" << o.loss
      << "\nflap_period=" << o.flapPeriod << "\nflap_down=" << o.flapDown << "\nuser=" << o.user
      << "\npassword=" << o.password << "\nper_bmc_passwords=" << o.perBmcPasswords
      << "\nvendor_users=" << o.vendorUsers << "\ndrift=" << o.drift
      << "\npersonality=" << o.personality << "\nsim_table=" << o.simTable
      << "\nsim_emu=" << o.simEmu << "\ncache=" << o.cacheSize << "\n";
  return out.str();
}

// Applies each line on top of the given options, so keys missing from the text keep their current
// values; the first bad line ends parsing with a message and leaves the earlier lines applied.
std::optional<std::string> ParseOptions(const std::string& text, Options& o) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // Splits at the first '=', so a value may itself contain '=' and a password of p=w stays
    // whole.
    size_t eq = line.find('=');
    if (eq == std::string::npos) return "not key=value: " + line;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    // std::stoul, stoull, stoi and stod throw on text that is not a number, and the catch turns
    // that into a message naming the key.
    try {
      // Only the text 1 makes per_bmc_passwords, vendor_users or drift true, so values such as
      // true or yes read as false.
      if (k == "count")
        o.count = static_cast<uint32_t>(std::stoul(v));
      else if (k == "first") {
        auto a = ParseAddress(v);
        if (!a) return "bad address: " + v;
        o.first = *a;
      } else if (k == "port")
        o.port = static_cast<uint16_t>(std::stoul(v));
      else if (k == "seed")
        o.seed = std::stoull(v);
      else if (k == "epoch")
        o.epoch = static_cast<uint32_t>(std::stoul(v));
      else if (k.rfind("share.", 0) == 0) {
        bool found = false;
        for (int r = 1; r < kRoleCount; ++r)
          if (k.substr(6) == kRoleNames[r]) {
            o.share[r] = std::stod(v);
            found = true;
          }
        if (!found) return "unknown role: " + k.substr(6);
      } else if (k == "slots")
        o.slots = std::stoi(v);
      else if (k == "few_slots")
        o.fewSlots = std::stoi(v);
      else if (k == "idle_timeout")
        o.idleTimeout = std::stod(v);
      else if (k == "setup_timeout")
        o.setupTimeout = std::stod(v);
      else if (k == "slow_ms")
        o.slowMs = std::stoi(v);
      else if (k == "loss")
        o.loss = std::stod(v);
      else if (k == "flap_period")
        o.flapPeriod = std::stod(v);
      else if (k == "flap_down")
        o.flapDown = std::stod(v);
      else if (k == "user")
        o.user = v;
      else if (k == "password")
        o.password = v;
      else if (k == "per_bmc_passwords")
        o.perBmcPasswords = v == "1";
      else if (k == "vendor_users")
        o.vendorUsers = v == "1";
      else if (k == "drift")
        o.drift = v == "1";
      else if (k == "personality")
        o.personality = v;
      else if (k == "sim_table")
        o.simTable = v;
      else if (k == "sim_emu")
        o.simEmu = v;
      else if (k == "cache")
        o.cacheSize = std::stoul(v);
      else
        return "unknown setting: " + k;
    } catch (const std::exception&) {
      return "bad value for " + k + ": " + v;
    }
  }
  return std::nullopt;
}

// Checks every limit before assigning roles and returns the first failure as a message; the sim
// personality also loads its files here, and their errors come back the same way.
std::variant<Roster, std::string> Roster::Make(const Options& o) {
  if (o.count == 0) return std::string("the count of BMCs must be at least 1");
  // Loopback only: every address of the swarm lies in 127.0.0.0/8, and
  // neither the network nor the broadcast address.
  uint64_t last = static_cast<uint64_t>(o.first) + o.count - 1;
  if ((o.first >> 24) != 127 || (last >> 24) != 127 || o.first == 0x7f000000 || last >= 0x7fffffff)
    return "addresses " + FormatAddress(o.first) + " to " +
           FormatAddress(static_cast<uint32_t>(last)) + " leave 127.0.0.0/8: loopback only";
  double total = 0;
  for (int r = 1; r < kRoleCount; ++r) {
    // The negated range test also rejects a NaN share, because every comparison with NaN is false.
    if (!(o.share[r] >= 0 && o.share[r] <= 1))
      return std::string("share of ") + kRoleNames[r] + " must be between 0 and 1";
    total += o.share[r];
  }
  // The small tolerance lets shares whose floating-point sum lands just above 1, such as 0.7 and
  // 0.3, pass.
  if (total > 1 + 1e-9) return std::string("the fault shares add up to more than 1");
  if (o.slots < 1 || o.slots > 64 || o.fewSlots < 1 || o.fewSlots > o.slots)
    return std::string("session slots must be 1 to 64, a few-slots BMC's at most that");
  // A wrong-password BMC holds not- plus at most 16 bytes of its listed password, so that password
  // also stays within 20 bytes.
  if (o.user.empty() || o.user.size() > 16 || o.password.size() > 20)
    return std::string("user names have 1 to 16 bytes, passwords at most 20");
  if (o.loss < 0 || o.loss > 1 || o.slowMs < 0 || o.idleTimeout <= 0 || o.setupTimeout <= 0 ||
      o.flapPeriod <= 0 || o.flapDown < 0 || o.flapDown > o.flapPeriod)
    return std::string("loss 0 to 1, delays and time-outs above 0, flap_down within flap_period");
  if (o.personality != "generated" && o.personality != "sim")
    return "unknown personality: " + o.personality;

  Roster r;
  r.o_ = o;
  // Exact counts per role (rounded; at least one where the share is above
  // zero), placed by a seeded shuffle so that faulty BMCs are spread out.
  r.roles_.assign(o.count, Role::kOk);
  size_t at = 0;
  for (int role = 1; role < kRoleCount && at < o.count; ++role) {
    if (o.share[role] <= 0) continue;
    // Rounds share times count but never goes below one: with 1000 BMCs, 0.05 gives 50, while
    // 0.0001 gives llround(0.1) = 0, which is raised to 1. Roles fill the vector from the front in
    // enum order, and the at < o.count checks stop once every BMC has a role, so later roles may
    // get fewer when rounding overshoots.
    size_t n = std::max<size_t>(1, static_cast<size_t>(std::llround(o.share[role] * o.count)));
    for (size_t k = 0; k < n && at < o.count; ++k) r.roles_[at++] = static_cast<Role>(role);
  }
  // Seeded only from the options' seed, so building the roster again from the same options gives
  // the same roles.
  Rng rng(Mix(o.seed ^ 0x726f6c6573ULL));
  // Fisher–Yates shuffle from the back: position i-1 swaps with a position drawn from 0 to i-1.
  for (size_t i = r.roles_.size(); i > 1; --i) std::swap(r.roles_[i - 1], r.roles_[rng.Next() % i]);
  if (o.personality == "sim")
    if (auto err = r.LoadSim()) return *err;
  return r;
}

// Loads the sim/ files once, passing the options' epoch as the load time, and keeps the model
// shared; Build then returns a copy of it for every BMC.
std::optional<std::string> Roster::LoadSim() {
  auto m = LoadSimBmc(o_.simTable, o_.simEmu, o_.epoch);
  if (auto* e = std::get_if<std::string>(&m)) return *e;
  sim_ = std::make_shared<const Model>(std::move(std::get<Model>(m)));
  return std::nullopt;
}

// The first comparison keeps the unsigned subtraction from wrapping, so an address below first is
// refused rather than read as a huge index.
std::optional<uint32_t> Roster::IndexOf(uint32_t address) const {
  if (address < o_.first || address - o_.first >= Count()) return std::nullopt;
  return address - o_.first;
}

// With per-BMC passwords, each password is pw- followed by 12 hex digits, the low 48 bits of a
// hash of the seed and the index, so it can be derived again from the same options without being
// stored.
std::string Roster::ListedPassword(uint32_t i) const {
  if (!o_.perBmcPasswords) return o_.password;
  char b[24];
  snprintf(
      b, sizeof b, "pw-%012llx",
      static_cast<unsigned long long>(Mix(o_.seed ^ Mix(0x70770000ULL + i)) & 0xffffffffffffULL));
  return b;
}

std::string Roster::User(uint32_t i) const {
  // The sim personality keeps the configured user even when vendor users are set.
  if (o_.vendorUsers && !sim_) return VendorUser(o_.seed, i);
  return o_.user;
}

// This is what the BMC itself checks against; only the wrong-password role holds something
// different from ListedPassword and User.
Credentials Roster::BmcCredentials(uint32_t i) const {
  Credentials c{User(i), ListedPassword(i), kAdmin};
  // The BMC was given another password than the inventory says.
  if (roles_[i] == Role::kWrongPassword) c.password = "not-" + c.password.substr(0, 16);
  return c;
}

// Returns by value: for sim, a copy of the loaded model, otherwise a fresh Generate from the seed,
// epoch and drift flag, so the same index always yields the same model; Serve goes through
// ModelCache to avoid rebuilding it.
Model Roster::Build(uint32_t i) const {
  if (sim_) return *sim_;
  GenOptions g{o_.seed, o_.epoch, o_.drift};
  return Generate(g, i, Address(i));
}

// --- The run -----------------------------------------------------------------

namespace {

// Most recently used models: a BMC that is being read keeps its model;
// one asked once a minute may have to build it again.
class ModelCache {
 public:
  // A capacity of 0 is raised to 1, so Get always has room for the model it returns.
  ModelCache(const Roster& r, size_t capacity)
      : roster_(r), capacity_(std::max<size_t>(1, capacity)) {}

  // On a hit, splice moves the entry to the front, which keeps the list iterators stored in index_
  // valid. On a miss, the model is built, put in front, and the back entry is evicted once past
  // capacity; the new entry is never the one evicted. The returned reference lasts until a later
  // Get evicts that BMC.
  const Model& Get(uint32_t i) {
    auto it = index_.find(i);
    if (it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return lru_.front().second;
    }
    // Counts misses, which StatsJson reports as models_built.
    ++built;
    lru_.emplace_front(i, roster_.Build(i));
    index_[i] = lru_.begin();
    if (lru_.size() > capacity_) {
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
    return lru_.front().second;
  }

  uint64_t built = 0;

 private:
  const Roster& roster_;
  size_t capacity_;
  // The front entry is the most recently used; each entry keeps its BMC index so that eviction can
  // erase its map key.
  std::list<std::pair<uint32_t, Model>> lru_;
  std::unordered_map<uint32_t, std::list<std::pair<uint32_t, Model>>::iterator> index_;
};

// A reply held back for a slow BMC, sent once it is due from that BMC's socket to the address the
// request came from.
struct Delayed {
  double due;
  uint32_t bmc;
  sockaddr_in to;
  Bytes data;
  // Together with std::greater this makes the priority queue a min-heap, with the earliest due
  // time on top.
  bool operator>(const Delayed& o) const { return due > o.due; }
};

struct Slot {
  Bmc bmc;
  int fd = -1;
  bool down = false;
  // How many datagrams grew this BMC's session table over the whole run.
  uint32_t sessionsOpened = 0;
};

struct Stats {
  // received counts every datagram read; down, lost and dropped count datagrams that got no reply
  // for role or protocol reasons; delayed counts replies queued; replied counts replies sent,
  // whether at once or from the queue.
  uint64_t received = 0, replied = 0, dropped = 0, lost = 0, down = 0, delayed = 0;
  uint64_t sessionsOpened = 0, sessionsRefused = 0;
};

// Returns true when the soft limit already covers need or can be raised to it. If the hard limit
// is too low, it tries to raise both limits, which needs privilege, and otherwise fills err. A
// failing getrlimit is treated as success.
bool RaiseFileLimit(size_t need, std::string& err) {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return true;
  if (rl.rlim_cur >= need) return true;
  rlim_t want = need;
  if (rl.rlim_max < want) {
    rlimit up{want, want};
    if (setrlimit(RLIMIT_NOFILE, &up) == 0) return true;
    err = "need " + std::to_string(need) + " open files, the hard limit is " +
          std::to_string(rl.rlim_max) + " (raise it, or run as root)";
    return false;
  }
  rl.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// A BMC that flaps is down for flapDown seconds of each period, at a
// phase of its own.
bool FlapDown(const Options& o, uint32_t i, double sinceStart) {
  // Example: with a 300 s period, 60 s down and a phase of 150 s, at 200 s fmod(350, 300) = 50 <
  // 60, so the BMC is down; the phase depends only on the seed and the index.
  double phase = static_cast<double>(Mix(o.seed + i) % 1000) / 1000.0 * o.flapPeriod;
  return std::fmod(sinceStart + phase, o.flapPeriod) < o.flapDown;
}

std::string StatsJson(const Roster& roster, const std::vector<Slot>& slots, const Stats& s,
                      const ModelCache& cache, double upSeconds) {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // User plus system CPU time of the whole process.
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  uint64_t opened[kRoleCount] = {}, bmcs[kRoleCount] = {}, active = 0;
  uint32_t maxOpened[kRoleCount] = {};
  for (uint32_t i = 0; i < slots.size(); ++i) {
    int r = static_cast<int>(roster.RoleOf(i));
    opened[r] += slots[i].sessionsOpened;
    maxOpened[r] = std::max(maxOpened[r], slots[i].sessionsOpened);
    ++bmcs[r];
    active += slots[i].bmc.ActiveSessions();
  }
  std::ostringstream o;
  o << "{\"uptime_s\":" << upSeconds << ",\"cpu_s\":" << cpu << ",\"max_rss_kib\":" << ru.ru_maxrss
    << ",\"received\":" << s.received << ",\"replied\":" << s.replied
    << ",\"dropped\":" << s.dropped << ",\"lost\":" << s.lost << ",\"down\":" << s.down
    << ",\"delayed\":" << s.delayed << ",\"sessions_opened\":" << s.sessionsOpened
    << ",\"sessions_refused\":" << s.sessionsRefused << ",\"sessions_active\":" << active
    << ",\"models_built\":" << cache.built << ",\"roles\":{";
  // Every role is written, including roles with no BMCs, so the JSON always has the same keys.
  for (int r = 0; r < kRoleCount; ++r) {
    o << (r ? "," : "") << "\"" << kRoleNames[r] << "\":{\"bmcs\":" << bmcs[r]
      << ",\"sessions_opened\":" << opened[r] << ",\"max_sessions_opened_per_bmc\":" << maxOpened[r]
      << "}";
  }
  o << "}}\n";
  return o.str();
}

}  // namespace

// Returns 1 on any setup failure and 0 after a stop signal; otherwise it loops forever.
int Serve(const Roster& roster, const std::string& dir) {
  const Options& o = roster.options();
  std::string err;
  // One socket per BMC, plus room for the epoll and signalfd descriptors and for the files this
  // function writes.
  if (!RaiseFileLimit(roster.Count() + 64, err)) {
    fprintf(stderr, "swarmd: %s\n", err.c_str());
    return 1;
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGUSR1);  // write stats.json now
  // The signals are blocked first, so they arrive only through the signalfd and never interrupt
  // the loop.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (sfd < 0 || ep < 0) {
    perror("swarmd: signalfd/epoll");
    return 1;
  }
  epoll_event sev{};
  sev.events = EPOLLIN;
  // BMC sockets carry their index in data.u64, and UINT64_MAX can never be an index, so it marks
  // the signalfd.
  sev.data.u64 = UINT64_MAX;
  epoll_ctl(ep, EPOLL_CTL_ADD, sfd, &sev);

  std::vector<Slot> slots(roster.Count());
  for (uint32_t i = 0; i < roster.Count(); ++i) {
    Slot& s = slots[i];
    Role role = roster.RoleOf(i);
    // Make keeps both values between 1 and 64, so the uint8_t cast cannot truncate.
    s.bmc.slots = static_cast<uint8_t>(role == Role::kFewSlots ? o.fewSlots : o.slots);
    s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(o.port);
    a.sin_addr.s_addr = htonl(roster.Address(i));
    if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      fprintf(stderr, "swarmd: cannot bind %s:%u: %s\n", FormatAddress(roster.Address(i)).c_str(),
              o.port, strerror(errno));
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev) != 0) {
      perror("swarmd: epoll_ctl");
      return 1;
    }
  }

  if (o.verbose)
    SetTrace([](const Request& rq, const Answer& a) {
      fprintf(stderr, "swarmd: netfn %02x lun %u cmd %02x data %zu bytes -> cc %02x, %zu bytes\n",
              rq.netFn, rq.rsLun, rq.cmd, rq.data.size(), a.cc, a.data.size());
    });
  ModelCache cache(roster, o.cacheSize);
  std::vector<Credentials> creds;  // built on demand would save little: two short strings
  creds.reserve(roster.Count());
  for (uint32_t i = 0; i < roster.Count(); ++i) creds.push_back(roster.BmcCredentials(i));
  ChannelPolicy policy{o.idleTimeout, o.setupTimeout};
  // Replies of slow BMCs, with the earliest due on top.
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> delayed;
  // Once this many replies are waiting, further slow replies are neither sent nor counted.
  constexpr size_t kMaxDelayed = 100000;
  Stats st;
  // Seeded from the wall clock, so the datagrams a lossy BMC drops differ from run to run, unlike
  // the roles.
  Rng loss(Mix(static_cast<uint64_t>(Wall() * 1e6)));
  double started = Mono();
  // Starting at the start time makes the first stats.json appear right after the first wait.
  double nextStats = started;

  // Written only after every socket is bound and registered, so its presence means the whole swarm
  // is listening.
  if (!WriteFileAtomic(dir + "/ready", FormatAddress(roster.Address(0)) + "\n")) {
    fprintf(stderr, "swarmd: cannot write %s/ready\n", dir.c_str());
    return 1;
  }
  fprintf(stderr, "swarmd: %u BMCs on %s to %s, UDP port %u\n", roster.Count(),
          FormatAddress(roster.Address(0)).c_str(),
          FormatAddress(roster.Address(roster.Count() - 1)).c_str(), o.port);

  std::vector<epoll_event> events(256);
  uint8_t buf[2048];
  for (;;) {
    double now = Mono();
    int timeoutMs = 1000;
    if (!delayed.empty())
      timeoutMs = std::max(0, static_cast<int>(std::ceil((delayed.top().due - now) * 1000)));
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeoutMs);
    // On EINTR n is negative, so the event loop is skipped and only the delay queue and the stats
    // run.
    if (n < 0 && errno != EINTR) {
      perror("swarmd: epoll_wait");
      return 1;
    }
    now = Mono();
    double wall = Wall();
    // Gives each BMC monotonic time for its time-outs, seconds since the configured epoch, and the
    // current unix time.
    Clock clock{now, wall - o.epoch, static_cast<uint32_t>(wall)};
    for (int k = 0; k < n; ++k) {
      if (events[k].data.u64 == UINT64_MAX) {
        signalfd_siginfo si;
        bool stop = false;
        while (read(sfd, &si, sizeof si) == sizeof si) stop = stop || si.ssi_signo != SIGUSR1;
        WriteFileAtomic(dir + "/stats.json", StatsJson(roster, slots, st, cache, now - started));
        if (stop) {
          fprintf(stderr, "swarmd: stopping\n");
          return 0;
        }
        continue;
      }
      uint32_t i = static_cast<uint32_t>(events[k].data.u64);
      Slot& s = slots[i];
      Role role = roster.RoleOf(i);
      // Reads until the non-blocking socket is empty, because one readiness event may stand for
      // many datagrams.
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t got = recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (got < 0) break;
        ++st.received;
        // Absent BMCs take datagrams off the socket and never answer; each one is counted as down.
        if (role == Role::kAbsent) {
          ++st.down;
          continue;
        }
        if (role == Role::kFlapping) {
          // The down state is only updated when a datagram arrives, so the reset happens at the
          // first datagram after a down spell.
          bool down = FlapDown(o, i, clock.sinceStart);
          // Back from a spell away, like a BMC after a reset: no sessions.
          if (s.down && !down) s.bmc.Reset();
          s.down = down;
          if (down) {
            ++st.down;
            continue;
          }
        }
        if (role == Role::kLossy && loss.Chance(o.loss)) {
          ++st.lost;
          continue;
        }
        // The model is fetched only for datagrams that reach the protocol, so absent, down and
        // lost traffic builds nothing.
        const Model& model = cache.Get(i);
        size_t before = s.bmc.Sessions().size();
        std::vector<Bytes> replies =
            s.bmc.Handle(ByteView(buf, static_cast<size_t>(got)), model, creds[i], policy, clock);
        // A grown session table counts as one opened session; a console asking again for the slot
        // it holds does not grow it.
        if (s.bmc.Sessions().size() > before) {
          ++s.sessionsOpened;
          ++st.sessionsOpened;
        }
        // A datagram that gets no reply at all is counted as dropped.
        if (replies.empty()) ++st.dropped;
        for (Bytes& reply : replies) {
          // An Open Session Response with status "insufficient resources".
          if (reply.size() > 17 && reply[5] == kPayloadOpenSessionResponse && reply[17] == 0x01)
            ++st.sessionsRefused;
          // Slow replies are queued with the sender's address and later leave from the same
          // socket.
          if (role == Role::kSlow && o.slowMs > 0) {
            if (delayed.size() < kMaxDelayed) {
              delayed.push({now + o.slowMs / 1000.0, i, from, std::move(reply)});
              ++st.delayed;
            }
            continue;
          }
          // Sent from the BMC's own socket, so the reply comes from the address that was asked; a
          // failed send is not retried.
          sendto(s.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
          ++st.replied;
        }
      }
    }
    // Sends every reply that has come due, in due order; d refers to the heap top and is used
    // before pop removes it.
    while (!delayed.empty() && delayed.top().due <= now) {
      const Delayed& d = delayed.top();
      sendto(slots[d.bmc].fd, d.data.data(), d.data.size(), 0,
             reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to);
      ++st.replied;
      delayed.pop();
    }
    // Runs every ten seconds of monotonic time.
    if (now >= nextStats) {
      WriteFileAtomic(dir + "/stats.json", StatsJson(roster, slots, st, cache, now - started));
      nextStats = now + 10;
    }
  }
}

}  // namespace swarm
