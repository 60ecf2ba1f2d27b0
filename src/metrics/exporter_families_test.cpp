/*
 * Tests the exporter-compatible families at three levels. The first is the enterprise-list lookup
 * and the label form; the second is the values the pure functions give for chosen answers. The
 * third runs the four collectors over ipmitool fixtures and checks that no ipmi_ family appears
 * before `ipmi_exporter` is set, and that after it the seven names are both described and sent.
 */
#include "metrics/exporter_families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipmi/parse.h"
#include "metrics/basic_info.h"
#include "metrics/chassis.h"
#include "metrics/power.h"
#include "metrics/sel.h"
#include "testing/collector_env.h"
#include "testing/testutil.h"

namespace metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::FamilyNames;
using testutil::ReadFixture;
using testutil::SeriesValue;

TEST(ExporterFamilies, ManufacturerFromTheEnterpriseList) {
  testutil::TempDir dir;
  // The list covers a name followed by more indented lines (674, 10876), a longer number that
  // starts with a shorter one (108760), and a number followed by a blank line (77).
  const std::string list =
      dir.Write("numbers.txt",
                "PRIVATE ENTERPRISE NUMBERS\n\n674\n  Dell Inc.\n    Someone\n      a&b.c\n"
                "10876\n  Super Micro Computer Inc.\n    Roy\n108760\n  Not this one\n77\n\n");
  const std::pair<std::optional<uint32_t>, std::string> cases[] = {
      {10876, "Super Micro Computer Inc. (10876)"},
      {674, "Dell Inc. (674)"},
      {1087, "Unknown (1087)"},  // a prefix of a listed number is not it
      {77, "Unknown (77)"},      // a number without a name
      {std::nullopt, "N/A"},
  };
  for (const auto& [number, want] : cases)
    EXPECT_EQ(ManufacturerLabel(number, list), want) << number.value_or(0);
  // An unreadable list is no error: the number is labelled as unknown.
  EXPECT_EQ(ManufacturerLabel(10876, dir.Path("missing.txt")), "Unknown (10876)");
}

TEST(ExporterFamilies, ValuesFollowTheAnswers) {
  bmc::ChassisStatus on;
  on.powerOn = true;
  bmc::ChassisStatus faults;
  faults.driveFault = faults.coolingFault = true;
  for (const auto& [s, power, drive, cooling] :
       {std::tuple{on, 1, 1, 1}, std::tuple{faults, 0, 0, 0}}) {
    prom::Sink sink = ChassisFamilies(s);
    EXPECT_EQ(SeriesValue(sink, "ipmi_chassis_power_state"), power);
    EXPECT_EQ(SeriesValue(sink, "ipmi_chassis_drive_fault_state"), drive);
    EXPECT_EQ(SeriesValue(sink, "ipmi_chassis_cooling_fault_state"), cooling);
  }

  bmc::PowerReading r;
  // A default reading carries no current value, so no series appears.
  EXPECT_THAT(DCMIFamilies(r), IsEmpty());  // no reading: no series
  r.current = 276;
  EXPECT_EQ(SeriesValue(DCMIFamilies(r), "ipmi_dcmi_power_consumption_watts"), 276);
  r.active = false;  // measurement off: the BMC's figure means nothing
  EXPECT_THAT(DCMIFamilies(r), IsEmpty());

  bmc::SELInfo info;
  // With only the free space set, only that family is sent.
  info.freeSpace = 15856;
  EXPECT_THAT(FamilyNames(SELFamilies(info)), ElementsAre("ipmi_sel_free_space_bytes"));
  info.entries = 0;
  // An entry count of 0 is still sent: it is the presence of the optional that counts, not its
  // value.
  EXPECT_EQ(SeriesValue(SELFamilies(info), "ipmi_sel_logs_count"), 0);

  bmc::DeviceID id;
  // A default DeviceID gives "N/A" on all three labels: its firmware revision is empty and it has
  // no manufacturer number.
  EXPECT_EQ(SeriesValue(BMCInfoFamilies(id), "ipmi_bmc_info",
                        {{"firmware_revision", "N/A"},
                         {"manufacturer_id", "N/A"},
                         {"system_firmware_version", "N/A"}}),
            1);
}

// Through the collectors and the ipmitool backend: nothing until switched
// on, the exporter's families of the same answers after.
TEST(ExporterFamilies, OnlyWhenSwitchedOn) {
  testutil::CollectorEnv env;
  env.runner.Reply("mc info", ReadFixture("ipmitool/mc_info.txt"));
  env.runner.Reply("lan print", ReadFixture("ipmitool/lan_print.txt"));
  env.runner.Reply("chassis status", ReadFixture("ipmitool/chassis_status.txt"));
  env.runner.Reply("dcmi power reading", ReadFixture("ipmitool/dcmi_power_reading.txt"));
  env.runner.Reply("sel info", ReadFixture("ipmitool/sel_info.txt"));
  env.runner.Reply("sel list", ReadFixture("ipmitool/sel_list.txt"));
  std::unique_ptr<Collector> cs[] = {NewBMCInfoCollector(env.Env()), NewChassisCollector(env.Env()),
                                     NewPowerCollector(env.Env()), NewSELCollector(env.Env())};
  config::ExtraMetrics em;
  em.IPMIExporter = true;
  std::vector<std::string> off, on, described;
  for (auto& c : cs) {
    // ipmi_errors_total is left out because it is not one of the exporter families this test is
    // about.
    for (const std::string& n : FamilyNames(testutil::RunAndCollect(*c)))
      if (n.starts_with("ipmi_") && n != "ipmi_errors_total") off.push_back(n);
    // The switch comes between the two runs, so the second run's answer is the first one the
    // families can follow.
    c->SetExtraMetrics(em);
    env.clock.Advance(std::chrono::minutes(1));  // the event log is due again
    prom::Sink sink = testutil::RunAndCollect(*c);
    for (const std::string& n : FamilyNames(sink))
      if (n.starts_with("ipmi_") && n != "ipmi_errors_total") on.push_back(n);
    prom::DescSink descs;
    c->Describe(descs);
    for (const prom::Desc& d : descs)
      if (d.name.starts_with("ipmi_") && d.name != "ipmi_errors_total") described.push_back(d.name);
  }
  EXPECT_THAT(off, IsEmpty());
  const std::vector<std::string> want = {"ipmi_bmc_info",
                                         "ipmi_chassis_power_state",
                                         "ipmi_chassis_drive_fault_state",
                                         "ipmi_chassis_cooling_fault_state",
                                         "ipmi_dcmi_power_consumption_watts",
                                         "ipmi_sel_logs_count",
                                         "ipmi_sel_free_space_bytes"};
  // The order is not checked, since the collectors are visited one after another and each may send
  // its families in any order.
  EXPECT_THAT(described, ::testing::UnorderedElementsAreArray(want));
  EXPECT_THAT(on, ::testing::UnorderedElementsAreArray(want));
}

}  // namespace
}  // namespace metrics
