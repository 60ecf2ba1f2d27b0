/*
 * Tests SensorReader and SensorReadingRequest against CapturedBMC, which replays a parsed fixture
 * and logs every request it is sent. Tests shape the answers by editing the capture's readings and
 * factors, or by installing a fail hook that turns chosen requests into errors. They check what a
 * repeated refresh costs, how the owner ID picks the responder, the factors request for a
 * non-linear sensor, how missing and refused readings become ns, when a refresh gives up, and that
 * a cancelled context stops it.
 */
#include "rmcp/sensor_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rmcp/sdr_capture.h"
#include "rmcp/sensor.h"
#include "testing/testutil.h"

namespace rmcp {
namespace {

const util::Context kCtx = util::Context::Background();

// Uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns
// a value. A fixture that fails to parse still marks the test as failed.
CapturedBMC SimBMC(const std::string& set = "sim_default") {
  Capture c;
  EXPECT_FALSE(ParseCapture(testutil::ReadFixture("rmcp/" + set + ".txt"), &c));
  return CapturedBMC(std::move(c));
}

// Returns the first sensor with that exact name, or nullptr when none has it.
const bmc::Sensor* Find(const bmc::SensorList& l, const std::string& name) {
  for (const auto& s : l.sensors)
    if (s.name == name) return &s;
  return nullptr;
}

TEST(SensorReaderTest, ASteadyRefreshCostsOneRequestPerSensorAndTheRepositoryInfo) {
  CapturedBMC bmc = SimBMC();
  SensorReader reader;
  bmc::SensorList list;
  ASSERT_FALSE(reader.GetSensors(kCtx, bmc, &list));
  ASSERT_EQ(list.sensors.size(), 26u);
  EXPECT_EQ(list.sensors[0].name, "CPU1_Temp");
  EXPECT_EQ(list.sensors[0].value, 48);

  bmc.log.clear();
  ASSERT_FALSE(reader.GetSensors(kCtx, bmc, &list));
  // With the repository unchanged, the second refresh costs the repository info request plus one
  // reading per sensor, which is 1 + 26 log entries. walks stays at 1 because the repository was
  // walked only once.
  EXPECT_EQ(bmc.log.size(), 1 + list.sensors.size());
  EXPECT_EQ(bmc.Count(0x04, 0x2d), static_cast<int>(list.sensors.size()));
  EXPECT_EQ(reader.walks(), 1);
}

TEST(SensorReaderTest, ReadingsAskTheOwnerOfTheSensor) {
  struct Case {
    uint8_t owner, lun;
    uint8_t wantAddr, wantLun;
  };
  // Owner 0x41 is odd, so it goes to the BMC at 0x20. Owner 0x00 also falls back to 0x20, while
  // the even 0x2c keeps its own address and LUN 2.
  for (const Case& c : std::vector<Case>{{0x20, 0, 0x20, 0},
                                         {0x2c, 2, 0x2c, 2},  // a management engine
                                         {0x41, 1, 0x20, 1},  // system software: the BMC
                                         {0x00, 0, 0x20, 0}}) {
    SensorRecord rec;
    rec.number = 0x42;
    rec.ownerID = c.owner;
    rec.ownerLUN = c.lun;
    Request req = SensorReadingRequest(rec);
    EXPECT_EQ(req.netFn, 0x04);
    EXPECT_EQ(req.cmd, 0x2d);
    EXPECT_EQ(req.data, std::vector<uint8_t>{0x42});
    EXPECT_EQ(req.rsAddr, c.wantAddr) << int(c.owner);
    EXPECT_EQ(req.lun, c.wantLun) << int(c.owner);
  }
}

TEST(SensorReaderTest, NonLinearSensorsAskForTheirFactors) {
  CapturedBMC bmc = SimBMC("sim_odd");
  // M = 2, K2 = -1 for the raw reading 50 (32h).
  bmc.capture().factors[{0x20, 0, 0x2b}] = Response{0, {0x33, 0x02, 0x00, 0x00, 0x00, 0x00, 0xf0}};
  SensorReader reader;
  bmc::SensorList list;
  ASSERT_FALSE(reader.GetSensors(kCtx, bmc, &list));
  const bmc::Sensor* s = Find(list, "Non Linear");
  ASSERT_TRUE(s);
  // The raw 50 times M = 2, scaled by 10^-1, gives 10.
  EXPECT_EQ(s->value, 10);
  EXPECT_EQ(s->unit, "degrees C");
  EXPECT_EQ(bmc.Count(0x04, 0x23), 1);
  for (const Request& req : bmc.log) {
    if (req.cmd == 0x23 && req.netFn == 0x04) {
      // The factors request carries the sensor number and the raw reading, 0x32 = 50.
      EXPECT_EQ(req.data, (std::vector<uint8_t>{0x2b, 0x32}));
    }
  }
}

TEST(SensorReaderTest, AReadingWithoutAnswerIsNsUntilTheBMCSeemsGone) {
  CapturedBMC bmc = SimBMC();
  bmc.fail = [](const Request& req) -> std::optional<util::Error> {
    // Only sensor 0x02 goes unanswered. That is one failure, well short of three in a row, so the
    // walk completes and the later sensors still read.
    if (req.cmd == 0x2d && req.data[0] == 0x02) return util::Error::New("no answer");
    return std::nullopt;
  };
  // A refused reading (a completion code) is ns too.
  bmc.capture().readings.erase({0x20, 0, 0x03});
  SensorReader reader;
  bmc::SensorList list;
  ASSERT_FALSE(reader.GetSensors(kCtx, bmc, &list));
  for (const char* name : {"CPU2_Temp", "CPU1_DTS"}) {
    const bmc::Sensor* s = Find(list, name);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, "ns");
    EXPECT_TRUE(s->noReading);
  }
  EXPECT_EQ(Find(list, "CPU2_DTS")->value, 60);

  bmc.fail = [](const Request& req) -> std::optional<util::Error> {
    // Now every reading fails. The walk stops after exactly kMaxSensorsWithoutAnswer requests, and
    // list keeps what the previous refresh gave it.
    if (req.cmd == 0x2d) return util::Error::New(util::Code::kDeadlineExceeded, "no answer");
    return std::nullopt;
  };
  bmc.log.clear();
  bmc::SensorList kept = list;
  util::Error err = reader.GetSensors(kCtx, bmc, &list);
  EXPECT_TRUE(err.Is(util::Code::kDeadlineExceeded));
  EXPECT_EQ(err.Text(), "Get Sensor Reading: no answer");
  EXPECT_EQ(bmc.Count(0x04, 0x2d), kMaxSensorsWithoutAnswer);
  EXPECT_EQ(list.sensors.size(), kept.sensors.size());
  EXPECT_EQ(list.sensors[1].status, "ns");  // as it was
}

TEST(SensorReaderTest, ACancelledContextStopsAtOnce) {
  CapturedBMC bmc = SimBMC();
  util::Context ctx = kCtx.WithCancel();
  SensorReader reader;
  bmc::SensorList list;
  ASSERT_FALSE(reader.GetSensors(ctx, bmc, &list));
  ctx.Cancel();
  bmc.log.clear();
  util::Error err = reader.GetSensors(ctx, bmc, &list);
  EXPECT_TRUE(err.Is(util::Code::kCanceled));
  // Exactly one request is logged before the cancelled context ends the call with kCanceled.
  EXPECT_EQ(bmc.log.size(), 1u);
}

}  // namespace
}  // namespace rmcp
