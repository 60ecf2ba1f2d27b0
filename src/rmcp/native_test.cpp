#include "rmcp/native.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ipmi/parse.h"
#include "rmcp/fakebmc.h"
#include "rmcp/sdr_capture.h"
#include "testing/testutil.h"

namespace rmcp {
namespace {

using namespace std::chrono_literals;
using testing::FakeBMC;

// A BMC on a loopback port that answers the SDR, sensor and event-log
// commands from bytes captured from the simulated BMC, and the rest as the
// scripted BMC does: the native backend end to end, session included.
class CapturedOverSession {
 public:
  // `mutate` changes the capture before it is served.
  explicit CapturedOverSession(
      const std::string& set, const std::function<void(Capture&)>& mutate = [](Capture&) {}) {
    Capture c;
    EXPECT_FALSE(ParseCapture(testutil::ReadFixture("rmcp/" + set + ".txt"), &c));
    mutate(c);
    captured_ = std::make_unique<CapturedBMC>(std::move(c));
    captured_->keepLog = false;
    fake_.SetHandler([this](const Message& m) {
      std::lock_guard lock(mu_);
      Request req{m.netFn, m.cmd, m.body, m.dstLUN, m.dstAddr};
      Response r;
      (void)captured_->Do(util::Context::Background(), req, &r);
      if (r.completionCode == 0xc1) return FakeBMC::DefaultAnswer(m);
      Bytes out = {r.completionCode};
      out.insert(out.end(), r.data.begin(), r.data.end());
      return out;
    });
  }

  std::unique_ptr<NativeBackend> Backend(size_t maxSensors = kMaxSensorRecords) {
    SessionOptions o;
    o.host = "127.0.0.1";
    o.port = fake_.port();
    o.user = "admin";
    o.password = "secret";
    o.timeout = 2s;
    std::unique_ptr<NativeBackend> b;
    EXPECT_FALSE(NewNativeBackend(std::move(o), &b, maxSensors));
    return b;
  }

  void AddSEL(std::array<uint8_t, 16> e) {
    std::lock_guard lock(mu_);
    captured_->AddSEL(e);
  }

 private:
  FakeBMC fake_;
  std::mutex mu_;
  std::unique_ptr<CapturedBMC> captured_;
};

std::vector<std::string> Names(const bmc::SensorList& l) {
  std::vector<std::string> out;
  for (const bmc::Sensor& s : l.sensors) out.push_back(s.name);
  return out;
}

const util::Context kCtx = util::Context::Background();

// What the collectors see is what the ipmitool backend reads from
// ipmitool's printouts of the same BMC: the sensors of "sdr elist full"
// (no compact record), the entries of "sel list"; and a refresh with
// nothing new costs one request per sensor, and one for the event log.
TEST(NativeBackendTest, ListsWhatIpmitoolListsAndRefreshesCheaply) {
  for (const std::string set : {"sim_default", "sim_vendor", "sim_odd"}) {
    SCOPED_TRACE(set);
    CapturedOverSession bmc(set);
    auto b = bmc.Backend();
    bmc::SensorList got;
    ASSERT_FALSE(b->GetSensors(kCtx, &got));
    const bmc::SensorList want =
        ipmi::ParseSDRElist(testutil::ReadFixture("rmcp/" + set + "_sdr_elist_full.txt"));
    EXPECT_EQ(Names(got), Names(want));
    EXPECT_EQ(got.leftOut, 0u);

    bmc::SELInfo info;
    std::vector<bmc::SELEntry> entries;
    ASSERT_FALSE(b->GetSELInfo(kCtx, &info));
    ASSERT_FALSE(b->GetSELEntries(kCtx, &entries));
    const auto wantEntries =
        ipmi::ParseSELList(testutil::ReadFixture("rmcp/" + set + "_sel_list.txt"));
    ASSERT_EQ(entries.size(), wantEntries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].sensor, wantEntries[i].sensor) << i;
      EXPECT_EQ(entries[i].event, wantEntries[i].event) << i;
    }

    uint64_t before = b->counters().requests;
    ASSERT_FALSE(b->GetSensors(kCtx, &got));
    // The odd set's non-linear sensor has its factors asked as well.
    const size_t factors = set == "sim_odd" ? 1 : 0;
    EXPECT_EQ(b->counters().requests - before, 1 + got.sensors.size() + factors);
    before = b->counters().requests;
    ASSERT_FALSE(b->GetSELInfo(kCtx, &info));
    ASSERT_FALSE(b->GetSELEntries(kCtx, &entries));
    EXPECT_EQ(b->counters().requests - before, 1u);
    EXPECT_EQ(b->counters().sessionsOpened, 1u);
  }
}

TEST(NativeBackendTest, NewEntriesAreReadAlone) {
  CapturedOverSession bmc("sim_default");
  auto b = bmc.Backend();
  std::vector<bmc::SELEntry> entries;
  ASSERT_FALSE(b->GetSELEntries(kCtx, &entries));
  const size_t n = entries.size();
  bmc.AddSEL(
      {0, 0, 0x02, 0x10, 0x32, 0x54, 0x66, 0x20, 0x00, 0x04, 0x01, 0x12, 0x01, 0x07, 0x00, 0x00});
  const uint64_t before = b->counters().requests;
  ASSERT_FALSE(b->GetSELEntries(kCtx, &entries));
  ASSERT_EQ(entries.size(), n + 1);
  EXPECT_EQ(entries.back().sensor, "Temperature #0x12");
  // The log's info, the last entry read again for its link, the new one.
  EXPECT_EQ(b->counters().requests - before, 3u);
}

// Sensors owned by another controller need a bridge the session does not
// have: they are neither asked nor listed, only counted; so are those past
// the backend's bound.
TEST(NativeBackendTest, SensorsItCannotOrMayNotReadAreCounted) {
  struct Case {
    const char* name;
    int bridged;  // full records given another owner
    size_t maxSensors;
    size_t wantListed, wantLeftOut;
  };
  const size_t all =
      ipmi::ParseSDRElist(testutil::ReadFixture("rmcp/sim_default_sdr_elist_full.txt"))
          .sensors.size();
  for (const Case& c : std::vector<Case>{{"bridged", 2, kMaxSensorRecords, all - 2, 2},
                                         {"bounded", 0, 5, 5, all - 5},
                                         {"both", 1, 3, 3, all - 3}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bridgedNames;
    CapturedOverSession bmc("sim_default", [&](Capture& cap) {
      for (auto& rec : cap.sdr) {
        // A full record (type 01h) with its owner ID at byte 5.
        if (static_cast<int>(bridgedNames.size()) == c.bridged) break;
        if (rec.size() < 48 || rec[3] != 0x01) continue;
        rec[5] = 0x2c;  // a management engine, not the BMC
        bridgedNames.emplace_back(rec.begin() + 48, rec.end());
      }
    });
    auto b = bmc.Backend(c.maxSensors);
    bmc::SensorList got;
    ASSERT_FALSE(b->GetSensors(kCtx, &got));
    EXPECT_EQ(got.sensors.size(), c.wantListed);
    EXPECT_EQ(got.leftOut, c.wantLeftOut);
    for (const std::string& name : bridgedNames)
      for (const bmc::Sensor& s : got.sensors) EXPECT_NE(s.name, name);
    EXPECT_EQ(b->counters().timeouts, 0u);
  }
}

}  // namespace
}  // namespace rmcp
