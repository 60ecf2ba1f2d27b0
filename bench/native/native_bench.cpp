// The native engine alone, for bench/native.py:
//
//   native_bench get HOST PORT USER PASSWORD [SUITE [PRIVILEGE]]
//       the four scrape-time records of one BMC, one line each
//   native_bench scrapes HOST PORT USER PASSWORD N [SUITE]
//       N scrape-equivalents (Get Device ID, the three LAN parameters,
//       Get Chassis Status, DCMI Get Power Reading) over one session
//   native_bench hold HOST PORT USER PASSWORD N
//       N sessions held at once against one BMC, one scrape-equivalent each
//   native_bench serve [PORT]
//       a scripted BMC (any number of sessions) until standard input closes
//
// The measuring modes print one line of key=value figures. Linked like the
// corvane executable (OpenSSL loaded on demand), so it also shows that the
// engine's libcrypto calls all have their stand-ins and that nothing is
// mapped before the first backend.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "openssl/openssl.h"
#include "rmcp/engine.h"
#include "rmcp/fakebmc.h"
#include "rmcp/native.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sums user and system CPU time of the whole process, so work on the engine's threads counts as
// well as the caller's.
double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Uses the bytes malloc reports as allocated, as opposed to resident pages, so memory freed back
// to the allocator stops counting.
double HeapBytes() { return static_cast<double>(mallinfo2().uordblks); }

// The second field of statm is resident pages, scaled to KiB by the page size; 4096-byte pages
// give 4.0 KiB each.
double RSSKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, rss = 0;
  f >> size >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024.0);
}

// Counts the entries in /proc/self/fd. Callers only compare two counts, so any descriptor the
// listing adds on every call cancels out.
int Descriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.is_directory();
  return n;
}

// True if any mapping line contains lib as a substring, so "libcrypto" matches whatever version
// suffix the library file has.
bool Mapped(const char* lib) {
  std::ifstream f("/proc/self/maps");
  std::string line;
  while (std::getline(f, line))
    if (line.find(lib) != std::string::npos) return true;
  return false;
}

// The index is p * size, capped at the last element. For example, 300 samples with p = 0.99 give
// index 297, and p = 1.0 gives 299. Empty input gives 0.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// argv is already shifted so that argv[0] is HOST. std::stoi throws on a port that is not a
// number.
rmcp::SessionOptions Options(char** argv) {
  rmcp::SessionOptions o;
  o.host = argv[0];
  o.port = static_cast<uint16_t>(std::stoi(argv[1]));
  o.user = argv[2];
  o.password = argv[3];
  o.timeout = std::chrono::seconds(5);
  return o;
}

// Any error creating the backend ends the process, so callers never see a null backend.
std::unique_ptr<rmcp::NativeBackend> Backend(rmcp::SessionOptions o) {
  std::unique_ptr<rmcp::NativeBackend> b;
  if (util::Error err = rmcp::NewNativeBackend(std::move(o), &b)) {
    std::fprintf(stderr, "native_bench: %s\n", err.Text().c_str());
    std::exit(1);
  }
  return b;
}

// One scrape-equivalent; the wall time of each request into `lat`.
util::Error Scrape(rmcp::NativeBackend& b, std::vector<double>* lat) {
  auto ctx = util::Context::Background();
  // Samples are recorded only when lat is given. The first scrape in Scrapes and Hold passes null
  // so session setup stays out of the percentiles.
  auto timed = [&](auto f) {
    auto t = Clock::now();
    util::Error err = f();
    if (lat) lat->push_back(std::chrono::duration<double>(Clock::now() - t).count());
    return err;
  };
  bmc::DeviceID id;
  bmc::LANConfig lan;
  bmc::ChassisStatus cs;
  bmc::PowerReading pr;
  if (util::Error e = timed([&] { return b.GetDeviceID(ctx, &id); })) return e;
  // Left untimed because it spans three requests, so lat gets three samples per scrape, one each
  // for the single-request calls.
  if (util::Error e = b.GetLANConfig(ctx, &lan)) return e;  // three requests
  if (util::Error e = timed([&] { return b.GetChassisStatus(ctx, &cs); })) return e;
  if (util::Error e = timed([&] { return b.GetPowerReading(ctx, &pr); })) return e;
  return {};
}

int Get(int argc, char** argv) {
  rmcp::SessionOptions o = Options(argv);
  if (argc > 4) o.cipherSuite = std::stoi(argv[4]);
  if (argc > 5) {
    std::string p = argv[5];
    // Any privilege name other than "user" or "operator" falls to administrator.
    o.privilege = p == "user"       ? rmcp::Privilege::kUser
                  : p == "operator" ? rmcp::Privilege::kOperator
                                    : rmcp::Privilege::kAdministrator;
  }
  // Checked before the first backend is created, to show libcrypto is mapped only on demand.
  const bool before = Mapped("libcrypto");
  auto b = Backend(o);
  auto ctx = util::Context::Background();
  int rc = 0;
  bmc::DeviceID id;
  if (util::Error e = b->GetDeviceID(ctx, &id)) {
    std::printf("device_id error=%s\n", e.Text().c_str());
    rc = 1;
  } else {
    std::printf(
        "device_id ipmi_version=%s firmware=%s manufacturer=%u product=0x%04x name=%s "
        "available=%d sdrs=%d\n",
        id.ipmiVersion.c_str(), id.firmwareRevision.c_str(), id.manufacturerID.value_or(0),
        id.productID, id.productName.c_str(), *id.deviceAvailable, *id.providesDeviceSDRs);
  }
  bmc::LANConfig lan;
  if (util::Error e = b->GetLANConfig(ctx, &lan)) {
    std::printf("lan error=%s\n", e.Text().c_str());
    rc = 1;
  } else {
    std::printf("lan set=%s ip=%s gateway=%s\n", lan.setInProgress.value_or("-").c_str(),
                lan.ipAddress.value_or("-").c_str(), lan.defaultGateway.value_or("-").c_str());
  }
  bmc::ChassisStatus cs;
  if (util::Error e = b->GetChassisStatus(ctx, &cs)) {
    std::printf("chassis error=%s\n", e.Text().c_str());
    rc = 1;
  } else {
    std::printf(
        "chassis power=%d overload=%d interlock=%d main_fault=%d control_fault=%d "
        "intrusion=%d lockout=%d drive=%d cooling=%d\n",
        cs.powerOn, cs.powerOverload, cs.powerInterlock, cs.mainPowerFault, cs.powerControlFault,
        cs.intrusion, cs.frontPanelLockout, cs.driveFault, cs.coolingFault);
  }
  bmc::PowerReading pr;
  if (util::Error e = b->GetPowerReading(ctx, &pr)) {
    std::printf("power error=%s\n", e.Text().c_str());
    rc = 1;
  } else {
    std::printf("power current=%g minimum=%g maximum=%g average=%g active=%d\n", *pr.current,
                *pr.minimum, *pr.maximum, *pr.average, *pr.active);
  }
  rmcp::Counters c = b->counters();
  std::printf(
      "counters sessions=%lu requests=%lu retransmissions=%lu timeouts=%lu dropped=%lu "
      "libcrypto_before=%d libcrypto_after=%d\n",
      c.sessionsOpened, c.requests, c.retransmissions, c.timeouts, c.droppedPackets, before,
      Mapped("libcrypto"));
  // Returns 1 if any of the four records failed, but still prints every record and the counters.
  return rc;
}

int Scrapes(int argc, char** argv) {
  rmcp::SessionOptions o = Options(argv);
  const int n = std::stoi(argv[4]);
  if (argc > 5) o.cipherSuite = std::stoi(argv[5]);
  auto b = Backend(o);
  auto engine = rmcp::detail::Engine::Shared();
  // The first scrape opens the session and finds the LAN channel.
  auto t0 = Clock::now();
  // The first scrape runs outside the loop and is reported as first_scrape_ms. The datagram and
  // counter baselines are taken after it, so the steady figures leave out session setup.
  if (util::Error e = Scrape(*b, nullptr)) {
    std::fprintf(stderr, "native_bench: %s\n", e.Text().c_str());
    return 1;
  }
  const double openMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const uint64_t sent0 = engine->DatagramsSent(), recv0 = engine->DatagramsReceived();
  const rmcp::Counters c0 = b->counters();
  std::vector<double> lat, scrape;
  const double cpu0 = CPUSeconds();
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto s = Clock::now();
    if (util::Error e = Scrape(*b, &lat)) {
      std::fprintf(stderr, "native_bench: %s\n", e.Text().c_str());
      return 1;
    }
    scrape.push_back(std::chrono::duration<double>(Clock::now() - s).count());
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CPUSeconds() - cpu0;
  const rmcp::Counters c = b->counters();
  // The request count comes from the backend's counters, so it includes the three LAN requests
  // that lat never sees.
  const double requests = static_cast<double>(c.requests - c0.requests);
  std::printf(
      "scrapes=%d first_scrape_ms=%.2f requests=%.0f requests_per_s=%.0f "
      "cpu_us_per_request=%.1f cpu_us_per_scrape=%.1f datagrams_per_scrape=%.2f "
      "datagrams_per_request=%.2f request_p50_ms=%.3f request_p99_ms=%.3f "
      "scrape_p50_ms=%.3f scrape_p99_ms=%.3f sessions_opened=%lu retransmissions=%lu "
      "timeouts=%lu dropped=%lu\n",
      n, openMs, requests, requests / wall, 1e6 * cpu / requests, 1e6 * cpu / n,
      static_cast<double>(engine->DatagramsSent() - sent0 + engine->DatagramsReceived() - recv0) /
          n,
      static_cast<double>(engine->DatagramsSent() - sent0 + engine->DatagramsReceived() - recv0) /
          requests,
      1e3 * Pct(lat, 0.5), 1e3 * Pct(lat, 0.99), 1e3 * Pct(scrape, 0.5), 1e3 * Pct(scrape, 0.99),
      c.sessionsOpened, c.retransmissions, c.timeouts, c.droppedPackets);
  return 0;
}

int Hold(char** argv) {
  rmcp::SessionOptions o = Options(argv);
  const int n = std::stoi(argv[4]);
  // The engine, its thread and sockets, and libcrypto exist before the count.
  std::vector<std::unique_ptr<rmcp::NativeBackend>> held;
  // A first backend is opened and scraped before the baselines, so the engine, its thread and
  // sockets and libcrypto are not charged to the n counted sessions.
  held.push_back(Backend(o));
  if (util::Error e = Scrape(*held[0], nullptr)) {
    std::fprintf(stderr, "native_bench: %s\n", e.Text().c_str());
    return 1;
  }
  // Returns free heap to the system before the baseline, so memory released during setup does not
  // hide the growth under test.
  malloc_trim(0);
  const double heap0 = HeapBytes(), rss0 = RSSKiB();
  const int fds0 = Descriptors();
  const double cpu0 = CPUSeconds();
  auto t0 = Clock::now();
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    // Every backend stays in held, so all n sessions are open at once. A failed scrape is counted,
    // and the loop goes on.
    held.push_back(Backend(o));
    if (!Scrape(*held.back(), nullptr).ok()) ++failed;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CPUSeconds() - cpu0;
  const double heap = HeapBytes() - heap0, rss = RSSKiB() - rss0;
  const int fds = Descriptors() - fds0;
  // A second round over the held sessions: no new session.
  const double cpu1 = CPUSeconds();
  auto t1 = Clock::now();
  uint64_t opened = 0;
  // Starts at 1 to skip the baseline backend, so this round covers exactly the n counted sessions.
  for (size_t i = 1; i < held.size(); ++i) (void)Scrape(*held[i], nullptr);
  const double wall1 = std::chrono::duration<double>(Clock::now() - t1).count();
  const double cpuRound = CPUSeconds() - cpu1;
  // Includes the baseline backend, so a run with no reopened session reports n + 1.
  for (auto& b : held) opened += b->counters().sessionsOpened;
  std::printf(
      "sessions=%d failed=%d heap_bytes_per_session=%.0f rss_kib_per_session=%.2f "
      "open_and_scrape_ms=%.3f cpu_us_per_open_and_scrape=%.1f "
      "steady_scrape_ms=%.3f cpu_us_per_steady_scrape=%.1f sessions_opened_total=%lu "
      "descriptors_added=%d\n",
      n, failed, heap / n, rss / n, 1e3 * wall / n, 1e6 * cpu / n, 1e3 * wall1 / n,
      1e6 * cpuRound / n, opened, fds);
  return 0;
}

int Serve(int argc, char** argv) {
  // OpenSSL is loaded before the fake BMC is built, since this mode uses no backend.
  if (util::Error e = openssl::Load()) {
    std::fprintf(stderr, "native_bench: %s\n", e.Text().c_str());
    return 1;
  }
  rmcp::testing::FakeBMCOptions o;
  o.user = "admin";
  o.password = "corvane-demo";
  // The fake BMC is set up with fixed credentials and offers cipher suites 3 and 17.
  o.suites = {3, 17};
  if (argc > 0) o.port = static_cast<uint16_t>(std::stoi(argv[0]));
  rmcp::testing::FakeBMC bmc(o);
  std::printf("port=%u\n", bmc.port());
  // Flushed so a parent reading through a pipe sees the port at once instead of when the buffer
  // fills.
  std::fflush(stdout);
  char c;
  // Blocks until standard input reaches end of file or fails. The BMC then goes out of scope as
  // Serve returns.
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // Each mode receives arguments starting at HOST. get needs program, mode and four connection
  // fields, hence argc >= 6. hold is not given argc, since its five arguments are checked here.
  if (mode == "get" && argc >= 6) return Get(argc - 2, argv + 2);
  if (mode == "scrapes" && argc >= 7) return Scrapes(argc - 2, argv + 2);
  if (mode == "hold" && argc >= 7) return Hold(argv + 2);
  if (mode == "serve") return Serve(argc - 2, argv + 2);
  std::fprintf(stderr,
               "usage: native_bench get|scrapes|hold HOST PORT USER PASSWORD [N] ... | serve "
               "[PORT]\n");
  return 2;
}
