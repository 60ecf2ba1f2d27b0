// The native engine against the real peer: OpenIPMI's ipmi_sim (sim/start)
// on a free loopback port, read natively and with ipmitool side by side.
// Skipped when the simulator cannot start here (ipmi_sim, ipmitool or gcc
// missing).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "rmcp/fakebmc.h"
#include "rmcp/native.h"
#include "testing/testutil.h"
#include "util/strings.h"

namespace rmcp {
namespace {

using namespace std::chrono_literals;

const char* const kPassword = "corvane-demo";

int FreePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs a shell command; its standard output, and its exit status in *rc.
std::string Shell(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// "Key : value" lines of an ipmitool printout; the first of each key.
std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> out;
  for (std::string_view line : util::Split(text, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(util::TrimSpace(line.substr(0, colon)));
    std::string value(util::TrimSpace(line.substr(colon + 1)));
    out.emplace(key, value);
  }
  return out;
}

class SimulatedBMC : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    port_ = FreePort(SOCK_DGRAM);
    console_ = FreePort(SOCK_STREAM);
    env_ = "CORVANE_SIM_RUN=" + dir_->Path("run") + " CORVANE_SIM_PORT=" + std::to_string(port_) +
           " CORVANE_SIM_CONSOLE_PORT=" + std::to_string(console_) +
           " CORVANE_SIM_PASSWORD=" + kPassword + " ";
    int rc = 0;
    startLog_ = Shell(env_ + CORVANE_SIM_DIR "/start 2>&1", &rc);
    started_ = rc == 0;
  }

  static void TearDownTestSuite() {
    if (started_) Shell(env_ + CORVANE_SIM_DIR "/stop >/dev/null 2>&1");
    delete dir_;
  }

  void SetUp() override {
    if (!started_) GTEST_SKIP() << "the simulated BMC did not start: " << startLog_;
  }

  static SessionOptions Opts() {
    SessionOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<uint16_t>(port_);
    o.user = "admin";
    o.password = kPassword;
    o.timeout = 2s;
    return o;
  }

  static std::unique_ptr<NativeBackend> Backend(SessionOptions o = Opts()) {
    std::unique_ptr<NativeBackend> b;
    util::Error err = NewNativeBackend(std::move(o), &b);
    EXPECT_TRUE(err.ok()) << err.Text();
    return b;
  }

  static std::map<std::string, std::string> Ipmitool(const std::string& words) {
    return Fields(Shell("IPMI_PASSWORD=" + std::string(kPassword) +
                        " ipmitool -I lanplus -H 127.0.0.1 -p " + std::to_string(port_) +
                        " -U admin -E " + words + " 2>/dev/null"));
  }

  // Sends lines to the simulator's console (ipmi_sim_cmd(5)).
  static void Console(const std::string& lines) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(console_));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    std::this_thread::sleep_for(300ms);  // the console answers nothing we wait for
    ::close(fd);
  }

  static int SimPID() {
    std::ifstream f(dir_->Path("run") + "/ipmi_sim.pid");
    int pid = 0;
    f >> pid;
    return pid;
  }

  // The fields the collectors read, natively and from ipmitool's printout.
  void Compare(NativeBackend& b) {
    auto ctx = util::Context::Background();
    auto yes = [](bool v) { return std::string(v ? "yes" : "no"); };

    bmc::DeviceID id;
    ASSERT_TRUE(b.GetDeviceID(ctx, &id).ok());
    auto mc = Ipmitool("mc info");
    EXPECT_EQ(id.firmwareRevision, mc["Firmware Revision"]);
    EXPECT_EQ(id.ipmiVersion, mc["IPMI Version"]);
    EXPECT_EQ(std::to_string(*id.manufacturerID), mc["Manufacturer ID"]);
    EXPECT_EQ(id.productName, mc["Product Name"]);
    EXPECT_EQ(yes(*id.deviceAvailable), mc["Device Available"]);
    EXPECT_EQ(yes(*id.providesDeviceSDRs), mc["Provides Device SDRs"]);

    bmc::LANConfig lan;
    ASSERT_TRUE(b.GetLANConfig(ctx, &lan).ok());
    auto lp = Ipmitool("lan print");
    EXPECT_EQ(lan.setInProgress, lp["Set in Progress"]);
    EXPECT_EQ(lan.ipAddress, lp["IP Address"]);
    EXPECT_EQ(lan.defaultGateway, lp["Default Gateway IP"]);

    bmc::ChassisStatus cs;
    ASSERT_TRUE(b.GetChassisStatus(ctx, &cs).ok());
    auto ch = Ipmitool("chassis status");
    auto tf = [](bool v) { return std::string(v ? "true" : "false"); };
    auto act = [](bool v) { return std::string(v ? "active" : "inactive"); };
    EXPECT_EQ(cs.powerOn ? "on" : "off", ch["System Power"]);
    EXPECT_EQ(tf(cs.powerOverload), ch["Power Overload"]);
    EXPECT_EQ(act(cs.powerInterlock), ch["Power Interlock"]);
    EXPECT_EQ(tf(cs.mainPowerFault), ch["Main Power Fault"]);
    EXPECT_EQ(tf(cs.powerControlFault), ch["Power Control Fault"]);
    EXPECT_EQ(act(cs.intrusion), ch["Chassis Intrusion"]);
    EXPECT_EQ(act(cs.frontPanelLockout), ch["Front-Panel Lockout"]);
    EXPECT_EQ(tf(cs.driveFault), ch["Drive Fault"]);
    EXPECT_EQ(tf(cs.coolingFault), ch["Cooling/Fan Fault"]);

    bmc::PowerReading pr;
    ASSERT_TRUE(b.GetPowerReading(ctx, &pr).ok());
    auto dp = Ipmitool("dcmi power reading");
    auto watts = [](double v) { return std::to_string(static_cast<int>(v)) + " Watts"; };
    EXPECT_EQ(watts(*pr.current), dp["Instantaneous power reading"]);
    EXPECT_EQ(watts(*pr.minimum), dp["Minimum during sampling period"]);
    EXPECT_EQ(watts(*pr.maximum), dp["Maximum during sampling period"]);
    EXPECT_EQ(watts(*pr.average), dp["Average power reading over sample period"]);
    EXPECT_EQ(*pr.active ? "activated" : "deactivated", dp["Power reading state is"]);
  }

  static testutil::TempDir* dir_;
  static int port_, console_;
  static std::string env_, startLog_;
  static bool started_;
};

testutil::TempDir* SimulatedBMC::dir_ = nullptr;
int SimulatedBMC::port_ = 0;
int SimulatedBMC::console_ = 0;
std::string SimulatedBMC::env_;
std::string SimulatedBMC::startLog_;
bool SimulatedBMC::started_ = false;

TEST_F(SimulatedBMC, RecordsMatchIpmitoolsPrintoutInOneSession) {
  for (int suite : {0, 3}) {  // ipmi_sim offers no 17: the strongest is 3
    SessionOptions o = Opts();
    o.cipherSuite = suite;
    auto b = Backend(o);
    Compare(*b);
    EXPECT_EQ(b->counters().sessionsOpened, 1u);
  }

  // Other values, set through the simulator's console: no fault left unread.
  Console("chassis_status 0x20 0x1e 0x10 0x07\ndcmi_power 0x20 350 100 410 300 5 0\n");
  std::fprintf(stderr, "after console: %s\n",
               Shell("IPMI_PASSWORD=corvane-demo ipmitool -I lanplus -H 127.0.0.1 -p " +
                     std::to_string(port_) + " -U admin -E chassis status 2>&1 | head -2")
                   .c_str());
  auto b = Backend();
  Compare(*b);
  bmc::ChassisStatus cs;
  ASSERT_TRUE(b->GetChassisStatus(util::Context::Background(), &cs).ok());
  EXPECT_FALSE(cs.powerOn);
  EXPECT_TRUE(cs.intrusion && cs.driveFault && cs.mainPowerFault);
  Console("chassis_status 0x20 0x21 0x00 0x48\ndcmi_power 0x20 276 112 402 268\n");
  std::fprintf(stderr, "after console2: %s\n",
               Shell("IPMI_PASSWORD=corvane-demo ipmitool -I lanplus -H 127.0.0.1 -p " +
                     std::to_string(port_) + " -U admin -E chassis status 2>&1 | head -2")
                   .c_str());
  Counters c = b->counters();
  EXPECT_EQ(c.sessionsOpened, 1u);
  EXPECT_EQ(c.retransmissions + c.timeouts + c.droppedPackets, 0u);
}

TEST_F(SimulatedBMC, UserPrivilegeIsRefusedWhatIpmitoolIsRefused) {
  SessionOptions o = Opts();
  o.privilege = Privilege::kUser;
  auto b = Backend(o);
  auto ctx = util::Context::Background();
  bmc::DeviceID id;
  EXPECT_TRUE(b->GetDeviceID(ctx, &id).ok());
  bmc::PowerReading pr;
  util::Error err = b->GetPowerReading(ctx, &pr);
  EXPECT_NE(err.Text().find("insufficient privilege level"), std::string::npos) << err.Text();
}

TEST_F(SimulatedBMC, FailuresAreClearAndBounded) {
  auto ctx = util::Context::Background();
  bmc::DeviceID id;

  SessionOptions wrong = Opts();
  wrong.password = "not-the-password";
  auto b = Backend(wrong);
  auto start = std::chrono::steady_clock::now();
  util::Error err = b->GetDeviceID(ctx, &id);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_NE(err.Text().find("wrong user name or password"), std::string::npos) << err.Text();

  SessionOptions nobody = Opts();
  nobody.port = static_cast<uint16_t>(FreePort(SOCK_DGRAM));
  nobody.timeout = 500ms;
  b = Backend(nobody);
  start = std::chrono::steady_clock::now();
  err = b->GetDeviceID(ctx, &id);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(err.Is(util::Code::kDeadlineExceeded)) << err.Text();
  EXPECT_NE(err.Text().find("no answer"), std::string::npos) << err.Text();

  // The simulator stops answering in the middle of a session.
  SessionOptions o = Opts();
  o.timeout = 500ms;
  b = Backend(o);
  ASSERT_TRUE(b->GetDeviceID(ctx, &id).ok());
  const int pid = SimPID();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  start = std::chrono::steady_clock::now();
  err = b->GetDeviceID(ctx, &id);
  auto took = std::chrono::steady_clock::now() - start;
  ::kill(pid, SIGCONT);
  EXPECT_TRUE(err.Is(util::Code::kDeadlineExceeded)) << err.Text();
  EXPECT_LT(took, 1s);
  // Answering again, it gets a new session (the old one may be dead).
  util::Error again;
  for (int i = 0; i < 5; ++i)
    if ((again = b->GetDeviceID(ctx, &id)).ok()) break;
  EXPECT_TRUE(again.ok()) << again.Text();
}

// Our suite 17 (and 3) against ipmitool's: ipmitool logs into the scripted
// BMC, whose side of the handshake and packets are our own code. ipmi_sim
// has no SHA-256, so this is the independent check of suite 17.
TEST(Ipmitool, SpeaksOurSuites) {
  int rc = 0;
  Shell("command -v ipmitool >/dev/null", &rc);
  if (rc != 0) GTEST_SKIP() << "ipmitool is not installed";
  testing::FakeBMCOptions o;
  o.password = kPassword;
  testing::FakeBMC bmc(o);
  for (int suite : {17, 3}) {
    auto out = Fields(Shell("IPMI_PASSWORD=" + std::string(kPassword) +
                                " ipmitool -I lanplus -N 1 -R 2 -C " + std::to_string(suite) +
                                " -H 127.0.0.1 -p " + std::to_string(bmc.port()) +
                                " -U admin -E mc info 2>&1",
                            &rc));
    EXPECT_EQ(rc, 0) << "suite " << suite;
    EXPECT_EQ(out["Product Name"], "X10DRI/T") << "suite " << suite;
    EXPECT_EQ(bmc.lastSuite(), suite);
  }
}

}  // namespace
}  // namespace rmcp
