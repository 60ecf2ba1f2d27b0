/*
 * Checks the command decoders against answers of the simulated BMC and hand-made variants,
 * asserting the record fields and the text forms ipmitool prints for the same bytes. Most tests
 * reuse one output record across several decodes, so they also show that a later decode overwrites
 * the fields an earlier one set, and that short, mis-tagged or failing answers give errors instead
 * of records. Ok wraps data bytes as a response with completion code 0.
 */
#include "rmcp/commands.h"

#include <gtest/gtest.h>

namespace rmcp {
namespace {

Response Ok(Bytes data) { return Response{0, std::move(data)}; }

TEST(DeviceID, ReadsAsIpmitoolPrintsIt) {
  // The simulated BMC's answer (testdata/rmcp/ipmitool_mc_info.txt).
  const Bytes sim = {0x20, 0x81, 0x03, 0x88, 0x02, 0x9f, 0x7c, 0x2a, 0x00, 0x28, 0x07, 0, 0, 0, 0};
  bmc::DeviceID id;
  ASSERT_TRUE(DecodeDeviceID(Ok(sim), &id).ok());
  EXPECT_EQ(id.firmwareRevision, "3.88");
  EXPECT_EQ(id.ipmiVersion, "2.0");
  EXPECT_EQ(id.manufacturerID, 10876u);
  EXPECT_EQ(id.productID, 0x0728);
  EXPECT_EQ(id.productName, "X10DRI/T");
  EXPECT_EQ(id.deviceAvailable, true);
  EXPECT_EQ(id.providesDeviceSDRs, true);

  // Firmware 1.05 under update (bit 7 of the major revision), no device
  // SDRs, IPMI 1.5, a 20-bit maker number with its top bits masked.
  const Bytes other = {0x20, 0x01, 0x81, 0x05, 0x51, 0x00, 0xff, 0xff, 0xff, 0x3e, 0x00};
  // The same id is decoded again, so every asserted field must be rewritten by this second answer
  // rather than left from the first.
  ASSERT_TRUE(DecodeDeviceID(Ok(other), &id).ok());
  EXPECT_EQ(id.firmwareRevision, "1.05");
  EXPECT_EQ(id.ipmiVersion, "1.5");
  EXPECT_EQ(id.manufacturerID, 0xfffffu);
  EXPECT_EQ(id.deviceAvailable, false);
  EXPECT_EQ(id.providesDeviceSDRs, false);

  // A separate record for the failing calls: a 10-byte answer is refused, and a nonzero completion
  // code gives an error whose text joins the command name with CompletionText. Neither call writes
  // firmwareRevision.
  bmc::DeviceID untouched;
  EXPECT_FALSE(DecodeDeviceID(Ok(Bytes(10, 0)), &untouched).ok());
  EXPECT_EQ(DecodeDeviceID(Response{0xd4, {}}, &untouched).Text(),
            "Get Device ID: completion code 0xd4 (insufficient privilege level)");
  EXPECT_TRUE(untouched.firmwareRevision.empty());
}

// The expected names pin the hex width: the product number is printed upper-case with no leading
// zeros but never fewer than two digits, so 0x0000 becomes "0x00" and 0x0100 becomes "0x100".
TEST(DeviceID, UnknownProductsAreNamedAsIpmitoolNamesThem) {
  // What ipmitool 1.8.19 printed with the simulated BMC's product id changed.
  const struct {
    uint32_t maker;
    uint16_t product;
    const char* name;
  } cases[] = {
      {10876, 0x0728, "X10DRI/T"},       {10876, 0x1234, "Unknown (0x1234)"},
      {10876, 0x0000, "Unknown (0x00)"}, {674, 0x0100, "Unknown (0x100)"},
      {343, 0x003e, "Unknown (0x3E)"},   {0xfffff, 0xffff, "Unknown (0xFFFF)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProductName(c.maker, c.product), c.name);
}

// One LANConfig collects every parameter in turn, as the collector fills it.
TEST(LANParameters, FillTheirFieldsAndUnsupportedOnesStayAbsent) {
  bmc::LANConfig lan;
  ASSERT_TRUE(DecodeLANParameter(kLANSetInProgress, Ok({0x11, 0x00}), &lan).ok());
  EXPECT_EQ(lan.setInProgress, "Set Complete");
  ASSERT_TRUE(DecodeLANParameter(kLANSetInProgress, Ok({0x11, 0xfd}), &lan).ok());
  EXPECT_EQ(lan.setInProgress, "Set In Progress");
  ASSERT_TRUE(DecodeLANParameter(kLANSetInProgress, Ok({0x11, 0x02}), &lan).ok());
  EXPECT_EQ(lan.setInProgress, "Commit Write");
  ASSERT_TRUE(DecodeLANParameter(kLANIPAddress, Ok({0x11, 127, 0, 0, 1}), &lan).ok());
  EXPECT_EQ(lan.ipAddress, "127.0.0.1");
  // Completion code 0x80 is accepted without touching defaultGateway, while a two-byte address and
  // any other nonzero code such as 0xc1 are errors.
  ASSERT_TRUE(DecodeLANParameter(kLANDefaultGateway, Response{0x80, {}}, &lan).ok());
  EXPECT_FALSE(lan.defaultGateway.has_value());
  EXPECT_FALSE(DecodeLANParameter(kLANDefaultGateway, Ok({0x11, 10, 0}), &lan).ok());
  EXPECT_FALSE(DecodeLANParameter(kLANIPAddress, Response{0xc1, {}}, &lan).ok());
}

// The second answer is one byte longer than the first and is still accepted. Because s is reused,
// coolingFault going from true to false shows that each decode sets every flag rather than only
// raising them.
TEST(ChassisStatus, EachBitItsFlag) {
  bmc::ChassisStatus s;
  ASSERT_TRUE(DecodeChassisStatus(Ok({0x21, 0x00, 0x48}), &s).ok());  // the simulated BMC
  EXPECT_TRUE(s.powerOn);
  EXPECT_TRUE(s.coolingFault);
  EXPECT_FALSE(s.powerOverload || s.powerInterlock || s.mainPowerFault || s.powerControlFault ||
               s.intrusion || s.frontPanelLockout || s.driveFault);
  ASSERT_TRUE(DecodeChassisStatus(Ok({0x1e, 0xff, 0x07, 0x00}), &s).ok());
  EXPECT_FALSE(s.powerOn);
  EXPECT_TRUE(s.powerOverload && s.powerInterlock && s.mainPowerFault && s.powerControlFault &&
              s.intrusion && s.frontPanelLockout && s.driveFault);
  EXPECT_FALSE(s.coolingFault);
  // Two data bytes are too few for a chassis status.
  EXPECT_FALSE(DecodeChassisStatus(Ok({0x01, 0x00}), &s).ok());
}

// Variants of one answer: clearing the last byte turns active off, a first byte other than the
// DCMI group 0xdc is refused, and so is an answer cut by one byte.
TEST(PowerReading, ReadsTheDCMIAnswer) {
  const Bytes sim = {0xdc, 0x14, 0x01, 0x70, 0x00, 0x92, 0x01, 0x0c, 0x01,
                     0xb4, 0xe2, 0x23, 0x6b, 0x88, 0x13, 0x00, 0x00, 0x40};
  bmc::PowerReading p;
  ASSERT_TRUE(DecodePowerReading(Ok(sim), &p).ok());
  EXPECT_EQ(p.current, 276);
  EXPECT_EQ(p.minimum, 112);
  EXPECT_EQ(p.maximum, 402);
  EXPECT_EQ(p.average, 268);
  EXPECT_EQ(p.active, true);
  EXPECT_TRUE(p.inputVoltages.empty());

  Bytes off = sim;
  off[17] = 0x00;
  ASSERT_TRUE(DecodePowerReading(Ok(off), &p).ok());
  EXPECT_EQ(p.active, false);
  Bytes group = sim;
  group[0] = 0xdd;
  EXPECT_FALSE(DecodePowerReading(Ok(group), &p).ok());
  EXPECT_FALSE(DecodePowerReading(Ok(Bytes(sim.begin(), sim.end() - 1)), &p).ok());
}

// caps is reused, so each assertion reflects only the latest answer.
TEST(Session, CapabilitiesAndCipherSuites) {
  AuthCaps caps;
  // The simulated BMC: IPMI v2.0 data, 1.5 and 2.0 connections, K_G zero.
  ASSERT_TRUE(DecodeChannelAuthCaps(Ok({0x01, 0x96, 0x04, 0x03, 0, 0, 0, 0}), &caps).ok());
  EXPECT_TRUE(caps.ipmi20);
  EXPECT_FALSE(caps.kgSet);
  ASSERT_TRUE(DecodeChannelAuthCaps(Ok({0x01, 0x96, 0x24, 0x02, 0, 0, 0, 0}), &caps).ok());
  EXPECT_TRUE(caps.kgSet);
  ASSERT_TRUE(DecodeChannelAuthCaps(Ok({0x01, 0x16, 0x24, 0x03, 0, 0, 0, 0}), &caps).ok());
  EXPECT_FALSE(caps.ipmi20);  // an IPMI 1.5 answer

  // Records as the simulated BMC lists them (suites 0 to 3 of its 15),
  // with an OEM record between.
  const Bytes records = {0xc0, 0x00, 0x00, 0x40, 0x80, 0xc0, 0x01, 0x01, 0x40, 0x80,
                         0xc1, 0x80, 0x57, 0x01, 0x00, 0x01, 0x41, 0x81, 0xc0, 0x03,
                         0x01, 0x41, 0x81, 0xc0, 0x11, 0x03, 0x44, 0x81};
  // The OEM record is dropped and the other suite numbers keep their listed order.
  EXPECT_EQ(CipherSuiteIDs(records), (std::vector<uint8_t>{0, 1, 3, 17}));
  Bytes piece;
  // The first data byte of an answer is not part of the returned record bytes.
  ASSERT_TRUE(DecodeChannelCipherSuites(Ok({0x01, 0xc0, 0x03}), &piece).ok());
  EXPECT_EQ(piece, (Bytes{0xc0, 0x03}));
  // With that first byte set aside, 18 data bytes leave 17 record bytes, more than the 16-byte
  // piece one index may carry, so the answer is refused.
  EXPECT_FALSE(DecodeChannelCipherSuites(Ok(Bytes(18, 0)), &piece).ok());
  EXPECT_EQ(CompletionText(0x80), "completion code 0x80");
}

}  // namespace
}  // namespace rmcp
