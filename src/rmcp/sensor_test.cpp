/*
 * Checks sensor decoding both end to end and piece by piece. The parity test walks three captured
 * BMCs and compares the result, record kind by kind, with the sensors parsed from printed listings
 * of the same BMCs. The remaining tests feed hand-built records and readings to ThresholdStatus,
 * MakeSensor, DecodeSensorReading, EventText and SensorTypeName. Threshold() supplies a base
 * threshold record that the MakeSensor tests then alter.
 */
#include "rmcp/sensor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "metrics/sdr.h"
#include "rmcp/sdr_capture.h"
#include "rmcp/sdr_parity.h"
#include "rmcp/sensor_events.h"
#include "rmcp/sensor_reader.h"
#include "testing/testutil.h"

namespace rmcp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The walk over bytes captured from the simulated BMC gives, sensor for
// sensor, what the ipmitool backend reads from ipmitool's printout of the
// same BMC in the same run.
TEST(SensorParityTest, EqualsIpmitoolOnTheSimulatedBMC) {
  for (const std::string set : {"sim_default", "sim_vendor", "sim_odd"}) {
    SCOPED_TRACE(set);
    Capture c;
    ASSERT_FALSE(ParseCapture(testutil::ReadFixture("rmcp/" + set + ".txt"), &c));
    CapturedBMC bmc(std::move(c));
    SensorReader reader;
    bmc::SensorList list;
    ASSERT_FALSE(reader.GetSensors(util::Context::Background(), bmc, &list));
    std::vector<std::string> full =
        ShowPrintedSensors(testutil::ReadFixture("rmcp/" + set + "_sdr_elist_full.txt"));
    std::vector<std::string> compact =
        ShowPrintedSensors(testutil::ReadFixture("rmcp/" + set + "_sdr_elist_compact.txt"));
    // An empty parsed listing would let the full comparison pass with no sensors at all, so the
    // fixture must yield some.
    EXPECT_FALSE(full.empty());
    // One walk is compared with both listings, each time selecting sensors by record kind.
    EXPECT_EQ(ShowSensors(list, bmc::Sensor::Record::kFull), full);
    EXPECT_EQ(ShowSensors(list, bmc::Sensor::Record::kCompact), compact);
  }
}

TEST(ThresholdStatusTest, TheWorstComparisonWins) {
  struct Case {
    uint16_t bits;
    const char* want;
  };
  // Bits for one side build up in order: 0x01, 0x03 and 0x07 below, 0x08, 0x18 and 0x38 above. The
  // mixed rows fix which side wins, for example 0x3f reads lnr and 0x39 reads unr. Bits 6 and 7
  // alone read ok.
  for (const Case& c : std::vector<Case>{{0x00, "ok"},
                                         {0x01, "lnc"},
                                         {0x03, "lcr"},
                                         {0x07, "lnr"},
                                         {0x08, "unc"},
                                         {0x18, "ucr"},
                                         {0x38, "unr"},
                                         {0x06, "lnr"},  // as ipmi_sim sets them
                                         {0x3f, "lnr"},
                                         {0x39, "unr"},
                                         {0x12, "lcr"},
                                         {0x11, "ucr"},
                                         {0x09, "lnc"},
                                         {0xc0, "ok"}})
    EXPECT_STREQ(ThresholdStatus(c.bits), c.want) << c.bits;
}

// A threshold temperature record with base unit 1, which the tests expect to print as degrees C.
SensorRecord Threshold() {
  SensorRecord r;
  r.name = "Temp";
  r.number = 0x12;
  r.eventType = 0x01;
  r.sensorType = 0x01;
  r.baseUnit = 1;
  return r;
}

TEST(MakeSensorTest, NoReadingIsNs) {
  SensorRecord r = Threshold();
  const std::vector<std::optional<SensorReading>> readings = {
      std::nullopt,                                                            // refused or short
      SensorReading{.raw = 40, .scanningEnabled = false},                      // "Disabled"
      SensorReading{.raw = 40, .scanningEnabled = true, .unavailable = true},  // "No Reading"
  };
  for (const auto& reading : readings) {
    bmc::Sensor s = MakeSensor(r, reading);
    EXPECT_EQ(s.status, "ns");
    EXPECT_TRUE(s.noReading);
    EXPECT_FALSE(s.value);
    EXPECT_EQ(s.unit, "");
  }
}

TEST(MakeSensorTest, ThresholdSensorsReadAValue) {
  SensorRecord r = Threshold();
  // States 0x08 on its own gives unc, as in the ThresholdStatus table.
  bmc::Sensor s = MakeSensor(r, SensorReading{.raw = 42, .scanningEnabled = true, .states = 0x08});
  EXPECT_EQ(s.status, "unc");
  EXPECT_FALSE(s.noReading);
  EXPECT_EQ(s.value, 42);
  EXPECT_EQ(s.unit, "degrees C");
  EXPECT_EQ(s.sensorType, 0x01);

  // No analog reading in the record, or a compact record: an empty reading.
  r.format = AnalogFormat::kNone;
  s = MakeSensor(r, SensorReading{.raw = 42, .scanningEnabled = true});
  EXPECT_EQ(s.status, "ok");
  EXPECT_FALSE(s.value);
  EXPECT_THAT(s.states, IsEmpty());
}

TEST(MakeSensorTest, NonLinearSensorsNeedTheirFactors) {
  SensorRecord r = Threshold();
  // Setting linearization to 0x70 makes this record non-linear. Without factors the reading is
  // then missing, and with M = 2 and K2 = -1 the raw 50 gives 10.
  r.linearization = 0x70;
  SensorReading reading{.raw = 50, .scanningEnabled = true};
  EXPECT_TRUE(MakeSensor(r, reading).noReading);
  ConversionFactors f;
  f.m = 2;
  f.k2 = -1;
  bmc::Sensor s = MakeSensor(r, reading, f);
  EXPECT_EQ(s.status, "ok");
  EXPECT_EQ(s.value, 10);
}

TEST(MakeSensorTest, DiscreteSensorsListTheirStates) {
  SensorRecord r;
  r.sensorType = 0x08;  // power supply
  r.eventType = 0x6f;
  // States 0x0009 set offsets 0 and 3. Their texts are listed in offset order.
  bmc::Sensor s = MakeSensor(r, SensorReading{.scanningEnabled = true, .states = 0x0009});
  EXPECT_EQ(s.status, "ok");
  EXPECT_THAT(s.states, ElementsAre("Presence detected", "Power Supply AC lost"));
  EXPECT_FALSE(s.value);

  r.sensorType = 0x01;
  r.eventType = 0x07;  // generic severity
  // Event type 0x07 selects a generic table, and 0x0004 is its offset 2. The metrics package rates
  // that state by its text, here with severity 2.
  s = MakeSensor(r, SensorReading{.scanningEnabled = true, .states = 0x0004});
  EXPECT_THAT(s.states, ElementsAre("Transition to Critical from less severe"));
  EXPECT_EQ(metrics::DiscreteStateSeverity(s.states[0]), 2);
}

TEST(DecodeSensorReadingTest, StateBytesAreOptional) {
  // Two bytes are enough to decode. Without state bytes, states is 0.
  auto r = DecodeSensorReading(std::vector<uint8_t>{0x30, 0xc0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw, 0x30);
  EXPECT_TRUE(r->scanningEnabled);
  EXPECT_EQ(r->states, 0);
  // The two state bytes form states low byte first: 0x01 and 0xff give 0x7f01 once the top bit is
  // dropped.
  r = DecodeSensorReading(std::vector<uint8_t>{0x00, 0xe0, 0x01, 0xff});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->unavailable);
  EXPECT_EQ(r->states, 0x7f01);  // offset 15 does not exist
  // A single byte is too short and gives no reading.
  EXPECT_FALSE(DecodeSensorReading(std::vector<uint8_t>{0x30}));
}

TEST(EventTextTest, SensorSpecificOffsetsMayDependOnEventData2) {
  // Offset 6 of type 0x08 gains a detail for data2 0x02, while 0x7f has none and falls back to the
  // plain text. The firmware offset has no text without data2, and type 0x0f offset 15 has an
  // empty one. Event type 0x0d lies past the generic tables, and sensor type 0xc0 has no table.
  EXPECT_EQ(EventText(0x08, 0x6f, 6), "Config Error");
  EXPECT_EQ(EventText(0x08, 0x6f, 6, 0x02), "Config Error: Processor Missing");
  EXPECT_EQ(EventText(0x08, 0x6f, 6, 0x7f), "Config Error");
  EXPECT_EQ(EventText(0x2b, 0x6f, 1, 0x09),
            "Firmware or software change detected, BIOS/EFI change");
  EXPECT_FALSE(EventText(0x2b, 0x6f, 1));
  EXPECT_EQ(EventText(0x0f, 0x6f, 15), "");
  EXPECT_EQ(EventText(0x01, 0x01, 0), "Lower Non-critical going low");
  EXPECT_FALSE(EventText(0x01, 0x01, 12));
  EXPECT_FALSE(EventText(0x01, 0x0d, 0));
  EXPECT_FALSE(EventText(0xc0, 0x6f, 0));
  EXPECT_EQ(SensorTypeName(0x2c), "FRU State");
  EXPECT_EQ(SensorTypeName(0x2d), "Unknown");
}

}  // namespace
}  // namespace rmcp
