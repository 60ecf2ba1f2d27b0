/*
 * Tests the sensor-list functions of metrics/sdr.h by driving them with ipmitool "sdr elist" text
 * or hand-built sensors and comparing the results as strings, maps and counts. ParseSDRFamilies
 * feeds text through ipmi::ParseSDRElist into SDRFamiliesOf, and Classified runs one parsed line
 * through ClassifySensor. ByFamily, Counts and ExpectSoundPage flatten or check a whole
 * SDRFamilies result. Real vendor fixtures fix the per-family series counts and exact values, and
 * synthetic inputs cover duplicates, the sensor limit and oversized lines.
 */
#include "metrics/sdr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ipmi/parse.h"
#include "testing/testutil.h"
#include "util/utf8.h"

namespace metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::ReadFixture;

// "%g" keeps six significant digits, so 26.85 prints "26.85" and 0.3998 prints "0.3998"; NaN is
// spelled "NaN" no matter how snprintf writes it.
std::string Num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return std::isnan(v) ? "NaN" : buf;
}

// The families an "sdr elist full" printout gives, through its sensor list.
SDRFamilies ParseSDRFamilies(std::string_view text) {
  // Uses the default limit, kMaxSDRSensors.
  return SDRFamiliesOf(ipmi::ParseSDRElist(text));
}

// "Default boot device" is there so that "fault" inside another word does not raise the severity.
TEST(DiscreteStateSeverityTest, ReadsIpmitoolStateTexts) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"Presence detected", 0},
      {"Transition to OK", 0},
      {"Fully Redundant", 0},
      {"Device Present", 0},
      {"State Asserted", 0},
      {"Default boot device", 0},  // "fault" inside a word
      {"Transition to Non-Critical from OK", 1},
      {"Predictive Failure", 1},
      {"Redundancy Degraded", 1},
      {"Non-Redundant:Sufficient Resources from Redundant", 1},
      {"Power Supply input out-of-range", 1},
      // FreeIPMI's defaults read correctable errors as a warning.
      {"Correctable ECC", 1},
      {"Correctable Machine Check Error", 1},
      {"Failure detected", 2},
      {"Drive Fault", 2},
      {"Power Supply AC lost", 2},
      {"Power Supply input lost or out-of-range", 2},
      {"Uncorrectable ECC", 2},
      {"Memory Scrub Failed", 2},
      {"Transition to Critical from less severe", 2},
      {"Transition to Non-recoverable", 2},
      {"Redundancy Lost", 2},
      {"Non-Redundant:Insufficient Resources", 2},
      {"THERMAL TRIP", 2},
  };
  // The text is streamed so that a failure names its case.
  for (const auto& [text, want] : cases) EXPECT_EQ(DiscreteStateSeverity(text), want) << text;
}

// kind value state type, for the sensor line with the given status and reading.
std::string Classified(const std::string& name, const std::string& entity,
                       const std::string& status, const std::string& reading) {
  // Every case gets sensor number 30h; a line the parser rejects and a sensor the classifier
  // rejects both read "skipped".
  std::optional<bmc::Sensor> l =
      ipmi::ParseSDRLine(name + " | 30h | " + status + " | " + entity + " | " + reading);
  if (!l) return "skipped";
  std::optional<SDRSample> sample = ClassifySensor(*l);
  if (!sample) return "skipped";
  const SDRSample& s = *sample;
  // Indexed by the SDRKind enumerator, so the order must match the enum's and a new kind needs a
  // new entry here.
  static const char* kinds[] = {"temperature", "fan_rpm", "fan_ratio", "voltage",
                                "current",     "power",   "other"};
  std::string out = kinds[static_cast<int>(s.kind)];
  // An absent value prints "-" and a NaN state prints "NaN", so "ns | 0 RPM" reads "fan_rpm -
  // NaN".
  out += " " + (s.value ? Num(*s.value) : std::string("-")) + " " + Num(s.state);
  // The fixed families leave type empty, so their strings have three fields, as in "temperature 29
  // 0".
  if (!s.type.empty()) out += " " + s.type;
  return out;
}

TEST(ClassifySensorTest, FamilyValueAndState) {
  struct Case {
    std::string name, entity, status, reading, want;
  };
  const std::vector<Case> cases = {
      {"Inlet Temp", "7.1", "ok", "29 degrees C", "temperature 29 0"},
      {"Inlet Temp", "7.1", "ok", "212 degrees F", "temperature 100 0"},
      {"Inlet Temp", "7.1", "ok", "300 degrees K", "temperature 26.85 0"},
      {"FAN1", "29.1", "ok", "900 RPM", "fan_rpm 900 0"},
      // RPM makes a fan whatever the name and entity.
      {"PSU1 Blower", "10.1", "ok", "4000 RPM", "fan_rpm 4000 0"},
      // Percent: a fan on a fan device, or by its name (any case).
      {"Fan 1 DutyCycle", "29.1", "ok", "39.98 percent", "fan_ratio 0.3998 0"},
      {"Blower 2", "29.2", "ok", "50 percent", "fan_ratio 0.5 0"},
      {"SYS FAN Duty", "7.1", "ok", "35 percent", "fan_ratio 0.35 0"},
      {"CPU Utilization", "3.1", "ok", "48 percent", "other 48 0 percent"},
      {"12V", "7.17", "ok", "11.94 Volts", "voltage 11.94 0"},
      {"Current", "10.2", "ok", "1.80 Amps", "current 1.8 0"},
      {"System Level", "7.1", "ok", "224 Watts", "power 224 0"},
      {"Airflow", "7.1", "ok", "38 CFM", "other 38 0 cfm"},
      {"CPU Utilization", "3.1", "ok", "48 unspecified", "other 48 0 unspecified"},
      {"Tank", "7.1", "ok", "3 cu feet", "other 3 0 cu_feet"},
      {"Odd", "7.1", "ok", "3", "other 3 0 unspecified"},
      // Statuses, read as FreeIPMI reads them by default: past a
      // non-critical threshold is still nominal.
      {"Exhaust Temp", "7.1", "unc", "72 degrees C", "temperature 72 0"},
      {"Exhaust Temp", "7.1", "nc", "72 degrees C", "temperature 72 0"},
      {"Fan 2 Front", "29.2", "lnc", "720 RPM", "fan_rpm 720 0"},
      {"Exhaust Temp", "7.1", "ucr", "78 degrees C", "temperature 78 2"},
      {"Exhaust Temp", "7.1", "cr", "78 degrees C", "temperature 78 2"},
      {"Exhaust Temp", "7.1", "unr", "90 degrees C", "temperature 90 2"},
      {"Fan 2 Rear", "29.2", "lcr", "480 RPM", "fan_rpm 480 2"},
      {"Fan 2 Rear", "29.2", "lnr", "0 RPM", "fan_rpm 0 2"},
      // A status ipmitool does not print makes no sensor of these families.
      {"Fan 2 Rear", "29.2", "OK", "480 RPM", "skipped"},
      {"Fan 2 Rear", "29.2", "bad", "480 RPM", "skipped"},
      // No reading: a state of NaN and no value, in the family of the unit
      // when one is printed.
      {"FAN2", "29.2", "ns", "No Reading", "other - NaN unknown"},
      {"05-PMM 1-6", "7.1", "ns", "Disabled", "other - NaN unknown"},
      {"FAN2", "29.2", "ns", "0 RPM", "fan_rpm - NaN"},
      // Discrete sensors: the worse of the status and the state texts.
      // Their value is NaN; their type, without a sensor type from the
      // source, "discrete".
      {"Fan 1", "29.1", "ok", "Transition to OK", "other NaN 0 discrete"},
      {"UID", "23.1", "ok", "", "other NaN 0 discrete"},
      {"PS 2 Status", "10.2", "ok", "Presence detected, Power Supply AC lost",
       "other NaN 2 discrete"},
      {"Fans", "30.1", "ok", "Redundancy Degraded", "other NaN 1 discrete"},
      {"DIMM_ECC", "32.1", "ok", "Correctable ECC", "other NaN 1 discrete"},
      {"PS 1 Status", "10.1", "ok", "0 Watts, Presence detected, Failure detected", "power 0 2"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Classified(c.name, c.entity, c.status, c.reading), c.want)
        << c.name << " | " << c.status << " | " << c.reading;
}

// Each sensor here has no value and one state text, so its type comes from SensorTypeLabel: 0xc2
// is at or above C0h and reads "OEM Reserved", while 0x2d and 0 fall back to "discrete".
TEST(ClassifySensorTest, DiscreteSensorsTakeTheSensorTypeName) {
  const std::pair<uint8_t, std::string> cases[] = {
      {0x08, "Power Supply"},      {0x0c, "Memory"},
      {0x05, "Physical Security"}, {0x0b, "Other Units Based Sensor"},
      {0x2c, "FRU State"},         {0xc2, "OEM Reserved"},
      {0x2d, "discrete"},          {0, "discrete"},
  };
  for (const auto& [code, want] : cases) {
    bmc::Sensor s;
    s.name = "PSU2_Status";
    s.status = "ok";
    s.sensorType = code;
    s.states = {"Presence detected"};
    std::optional<SDRSample> got = ClassifySensor(s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, want) << int(code);
  }
  // A reading with a unit keeps the unit, whatever the sensor type.
  bmc::Sensor cfm;
  cfm.status = "ok";
  cfm.sensorType = 0x0b;
  cfm.value = 38;
  cfm.unit = "CFM";
  // The unit comes back in lower case.
  EXPECT_EQ(ClassifySensor(cfm)->type, "cfm");
}

// Series of one family: "id name entity [type]" -> value.
using Series = std::map<std::string, double>;

// Keys join the label values in the order the family stores them; the expected keys read entity,
// id, name, then type. A repeated key overwrites the earlier value.
std::map<std::string, Series> ByFamily(const SDRFamilies& r) {
  std::map<std::string, Series> out;
  for (const auto& f : r.families) {
    Series& s = out[f.name];
    for (const auto& m : f.metric) {
      std::string key;
      for (const auto& l : m.label) key += (key.empty() ? "" : " ") + l.value;
      s[key] = m.gauge.value;
    }
  }
  return out;
}

// Every series once, every label value valid UTF-8, every family gauge.
void ExpectSoundPage(const SDRFamilies& r) {
  // The name set catches a family given twice, and the series set catches a label set repeated
  // within a family.
  std::set<std::string> names, series;
  for (const auto& f : r.families) {
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
    EXPECT_EQ(f.type, prom::MetricType::Gauge);
    EXPECT_FALSE(f.metric.empty()) << f.name;
    for (const auto& m : f.metric) {
      std::string key = f.name;
      for (const auto& l : m.label) {
        EXPECT_TRUE(util::ValidUTF8(l.value)) << l.value;
        // The 0xff byte never occurs in valid UTF-8, so two different label lists cannot join to
        // the same key.
        key += '\xff' + l.name + '=' + l.value;
      }
      EXPECT_TRUE(series.insert(key).second) << key;
    }
  }
}

// Series count per family name, compared as a whole map so that any unexpected family also fails.
std::map<std::string, size_t> Counts(const SDRFamilies& r) {
  std::map<std::string, size_t> out;
  for (const auto& f : r.families) out[f.name] = f.metric.size();
  return out;
}

// Each state family counts as many series as its value families, and ipmi_fan_speed_state covers
// both rpm and ratio (4+3=7 in the simulator). ipmi_sensor_state counts at least as many as
// ipmi_sensor_value because discrete and unread sensors have only a state.
TEST(ParseSDRFamiliesTest, RealOutputsOfFourVendorsAndTheSimulator) {
  using C = std::map<std::string, size_t>;
  struct Case {
    std::string file;
    C counts;
  };
  const std::vector<Case> cases = {
      // 122 lines, 10 of them locator rows.
      {"sdr/dell_r510_idrac6_elist_all_1.txt", C{{"ipmi_temperature_celsius", 1},
                                                 {"ipmi_temperature_state", 1},
                                                 {"ipmi_fan_speed_rpm", 10},
                                                 {"ipmi_fan_speed_state", 10},
                                                 {"ipmi_voltage_volts", 1},
                                                 {"ipmi_voltage_state", 1},
                                                 {"ipmi_current_amperes", 1},
                                                 {"ipmi_current_state", 1},
                                                 {"ipmi_power_watts", 1},
                                                 {"ipmi_power_state", 1},
                                                 {"ipmi_sensor_value", 44},
                                                 {"ipmi_sensor_state", 98}}},
      {"sdr/hpe_dl360g10_ilo5_1.txt", C{{"ipmi_temperature_celsius", 31},
                                        {"ipmi_temperature_state", 31},
                                        {"ipmi_fan_speed_ratio", 7},
                                        {"ipmi_fan_speed_state", 7},
                                        {"ipmi_power_watts", 3},
                                        {"ipmi_power_state", 3},
                                        {"ipmi_sensor_value", 26},
                                        {"ipmi_sensor_state", 57}}},
      {"sdr/supermicro_x10srh_1.txt", C{{"ipmi_temperature_celsius", 15},
                                        {"ipmi_temperature_state", 15},
                                        {"ipmi_fan_speed_rpm", 4},
                                        {"ipmi_fan_speed_state", 4},
                                        {"ipmi_voltage_volts", 12},
                                        {"ipmi_voltage_state", 12},
                                        {"ipmi_sensor_value", 1},
                                        {"ipmi_sensor_state", 5}}},
      {"sdr/openbmc_witherspoon_partial_1.txt", C{{"ipmi_temperature_celsius", 7},
                                                  {"ipmi_temperature_state", 7},
                                                  {"ipmi_sensor_value", 12},
                                                  {"ipmi_sensor_state", 12}}},
      {"sdr/sim_vendor_sdr_elist_full.txt", C{{"ipmi_temperature_celsius", 5},
                                              {"ipmi_temperature_state", 5},
                                              {"ipmi_fan_speed_rpm", 4},
                                              {"ipmi_fan_speed_ratio", 3},
                                              {"ipmi_fan_speed_state", 7},
                                              {"ipmi_voltage_volts", 4},
                                              {"ipmi_voltage_state", 4},
                                              {"ipmi_current_amperes", 2},
                                              {"ipmi_current_state", 2},
                                              {"ipmi_power_watts", 3},
                                              {"ipmi_power_state", 3},
                                              {"ipmi_sensor_value", 5},
                                              {"ipmi_sensor_state", 6}}},
  };
  for (const Case& c : cases) {
    SDRFamilies r = ParseSDRFamilies(ReadFixture(c.file));
    EXPECT_EQ(Counts(r), c.counts) << c.file;
    // The real printouts hold no repeated id, name and entity.
    EXPECT_EQ(r.duplicates, 0u) << c.file;
    ExpectSoundPage(r);
  }
}

TEST(ParseSDRFamiliesTest, ExactValuesOfRealOutputs) {
  auto dell = ByFamily(ParseSDRFamilies(ReadFixture("sdr/dell_r510_idrac6_elist_all_1.txt")));
  // Keys are "entity id name", plus type for the sensor families.
  EXPECT_EQ(dell["ipmi_temperature_celsius"]["7.1 0x0e Ambient Temp"], 29);
  EXPECT_EQ(dell["ipmi_temperature_state"]["7.1 0x0e Ambient Temp"], 0);
  // "Temp" four times, told apart by sensor number and entity.
  EXPECT_TRUE(std::isnan(dell["ipmi_sensor_state"]["3.1 0x01 Temp unknown"]));
  EXPECT_TRUE(std::isnan(dell["ipmi_sensor_state"]["10.2 0x06 Temp unknown"]));
  EXPECT_EQ(dell["ipmi_current_amperes"]["10.2 0x95 Current"], 1.8);
  EXPECT_EQ(dell["ipmi_sensor_state"]["7.1 0x10 CMOS Battery discrete"], 0);
  // count is used because operator[] would insert a series into the map instead of showing it
  // absent.
  EXPECT_EQ(dell["ipmi_sensor_state"].count("7.1 0x00 iDRAC6 discrete"), 0u);

  auto hpe = ByFamily(ParseSDRFamilies(ReadFixture("sdr/hpe_dl360g10_ilo5_1.txt")));
  // Compared with a tolerance, since the percent is divided by 100 after parsing.
  EXPECT_DOUBLE_EQ(hpe["ipmi_fan_speed_ratio"]["29.1 0x01 Fan 1 DutyCycle"], 0.3998);
  EXPECT_EQ(hpe["ipmi_temperature_celsius"]["32.11 0x24 04-P1 DIMM 1-6"], 29);
  EXPECT_EQ(hpe["ipmi_sensor_value"]["3.1 0x23 CPU Utilization unspecified"], 48);
  EXPECT_EQ(hpe["ipmi_power_watts"]["7.1 0xb6 Power Meter"], 250);
  // ns / Disabled and No Reading: a NaN state, no value anywhere.
  for (std::string key :
       {"7.1 0xfe 05-PMM 1-6", "44.100 0x04 LOM_Link_P4", "0.0 0x02 Dr_Stat_1I1_B001"}) {
    // operator[] inserts 0 for a missing key, and 0 is not NaN, so a missing series still fails
    // here.
    EXPECT_TRUE(std::isnan(hpe["ipmi_sensor_state"][key + " unknown"])) << key;
    std::set<std::string> families;
    // Collects every family that has a series for this sensor, whatever its type label; only the
    // state family may appear.
    for (const auto& [family, series] : hpe)
      for (const auto& [k, v] : series)
        if (k.starts_with(key)) families.insert(family);
    EXPECT_EQ(families, std::set<std::string>{"ipmi_sensor_state"}) << key;
  }

  auto smc = ByFamily(ParseSDRFamilies(ReadFixture("sdr/supermicro_x10srh_1.txt")));
  EXPECT_EQ(smc["ipmi_fan_speed_rpm"]["29.4 0x44 FAN4"], 3900);
  EXPECT_EQ(smc["ipmi_voltage_volts"]["7.17 0x30 12V"], 11.94);

  auto obmc = ByFamily(ParseSDRFamilies(ReadFixture("sdr/openbmc_witherspoon_partial_1.txt")));
  EXPECT_EQ(obmc["ipmi_temperature_celsius"]["208.10 0x1d p0_core4_temp"], 33);
  EXPECT_EQ(obmc["ipmi_sensor_state"]["210.1 0x08 occ0 discrete"], 0);

  auto sim = ByFamily(ParseSDRFamilies(ReadFixture("sdr/sim_vendor_sdr_elist_full.txt")));
  // The simulator's statuses reach 2 through critical thresholds and failure state texts.
  EXPECT_EQ(sim["ipmi_temperature_state"]["7.1 0x11 Exhaust Temp"], 2);
  EXPECT_EQ(sim["ipmi_fan_speed_state"]["29.2 0x33 Fan 2 Rear Tach"], 2);
  EXPECT_EQ(sim["ipmi_fan_speed_ratio"]["7.1 0x36 Sys Fan Duty"], 0.35);
  EXPECT_EQ(sim["ipmi_sensor_state"]["10.2 0x5a PS2 Status discrete"], 2);
  EXPECT_EQ(sim["ipmi_sensor_value"]["7.1 0x63 Airflow cfm"], 38);
}

TEST(ParseSDRFamiliesTest, BadLinesAmongGoodOnes) {
  // The fixture mixes malformed lines with good ones; only the good ones may reach the families.
  SDRFamilies r = ParseSDRFamilies(ReadFixture("sdr/bad_lines.txt"));
  ExpectSoundPage(r);
  // Only the well-formed sensors; of two lines with the same id, name and
  // entity the first, and two names that differ only in invalid bytes are
  // one name once repaired.
  EXPECT_EQ(ByFamily(r), (std::map<std::string, Series>{
                             {"ipmi_fan_speed_rpm", {{"29.1 0x30 Fan 1", 5880}}},
                             {"ipmi_fan_speed_state", {{"29.1 0x30 Fan 1", 0}}},
                             {"ipmi_temperature_celsius",
                              {{"7.1 0x01 Inlet Temp", 21}, {"7.1 0x02 Temp \xef\xbf\xbd", 30}}},
                             {"ipmi_temperature_state",
                              {{"7.1 0x01 Inlet Temp", 0}, {"7.1 0x02 Temp \xef\xbf\xbd", 0}}},
                         }));
  // Both dropped repeats are counted, but firstDuplicate names only the first one, in the id, name
  // and entity form shown.
  EXPECT_EQ(r.duplicates, 2u);
  EXPECT_EQ(r.firstDuplicate, "id=0x01 name=\"Inlet Temp\" entity=7.1");
}

TEST(ParseSDRFamiliesTest, LargeAndHostileInputs) {
  // Nothing, and only line feeds.
  EXPECT_THAT(ParseSDRFamilies("").families, IsEmpty());
  EXPECT_THAT(ParseSDRFamilies("\n\n\n").families, IsEmpty());

  // 10,000 sensors: all kept, each once, at a cost proportional to the text.
  std::string many;
  // Alternating sensor numbers 0Ah and 0Bh, with names all distinct, give exactly kMaxSDRSensors
  // sensors, so the limit is reached but not passed.
  for (int i = 0; i < 10000; ++i)
    many += "Temp " + std::to_string(i) + " | " + (i % 2 ? "0Ah" : "0Bh") +
            " | ok | 7.1 | 25 degrees C\n";
  SDRFamilies r = ParseSDRFamilies(many);
  EXPECT_EQ(Counts(r), (std::map<std::string, size_t>{{"ipmi_temperature_celsius", 10000},
                                                      {"ipmi_temperature_state", 10000}}));
  EXPECT_EQ(r.overLimit, 0u);
  // Past the limit, further sensors are left out and counted; repeats of
  // kept ones are still duplicates.
  r = ParseSDRFamilies(many + "Temp 10000 | 0Ah | ok | 7.1 | 25 degrees C\n" +
                       "Temp 10001 | 0Ah | ok | 7.1 | 25 degrees C\n" +
                       "Temp 1 | 0Ah | ok | 7.1 | 25 degrees C\n");
  EXPECT_EQ(Counts(r), (std::map<std::string, size_t>{{"ipmi_temperature_celsius", kMaxSDRSensors},
                                                      {"ipmi_temperature_state", kMaxSDRSensors}}));
  EXPECT_EQ(r.overLimit, 2u);
  EXPECT_EQ(r.duplicates, 1u);

  // A 1 MB line of each shape: skipped, or kept without a label of its size.
  const std::string mb(1 << 20, 'x');
  // The shapes are a line with no separators, a huge name, a huge unit, a huge reading, a huge
  // list of empty state texts, and a line of nothing but separators.
  const std::vector<std::string> huge = {
      mb,
      mb + " | 01h | ok | 7.1 | 5 RPM",
      "Fan | 01h | ok | 7.1 | 5 " + mb,
      "Fan | 01h | ok | 7.1 | " + mb,
      "Fan | 01h | ok | 7.1 | Presence detected, " + std::string(1 << 20, ','),
      std::string(1 << 20, '|'),
  };
  for (const std::string& text : huge) {
    // The same good fan line follows every huge line, and it must come through unchanged.
    SDRFamilies h = ParseSDRFamilies(text + "\nFan 2 | 02h | ok | 29.1 | 100 RPM\n");
    ExpectSoundPage(h);
    for (const auto& f : h.families)
      for (const auto& m : f.metric)
        for (const auto& l : m.label) EXPECT_LT(l.value.size(), 100u) << f.name;
    EXPECT_EQ(ByFamily(h)["ipmi_fan_speed_rpm"], (Series{{"29.1 0x02 Fan 2", 100}}));
  }
}

TEST(SDRDescsTest, DescribesEveryFamilyOnce) {
  std::vector<prom::Desc> descs = SDRDescs();
  std::vector<std::string> names;
  for (const auto& d : descs) {
    names.push_back(d.name);
    EXPECT_EQ(d.type, prom::MetricType::Gauge);
    EXPECT_FALSE(d.help.empty());
  }
  // SDRDescs order is part of the contract, since families are handed over in this order.
  EXPECT_THAT(names, ElementsAre("ipmi_temperature_celsius", "ipmi_temperature_state",
                                 "ipmi_fan_speed_rpm", "ipmi_fan_speed_ratio",
                                 "ipmi_fan_speed_state", "ipmi_voltage_volts", "ipmi_voltage_state",
                                 "ipmi_current_amperes", "ipmi_current_state", "ipmi_power_watts",
                                 "ipmi_power_state", "ipmi_sensor_value", "ipmi_sensor_state"));
  // Only the sensor families carry the extra type label; this checks the last one.
  EXPECT_THAT(descs.back().labels, ElementsAre("id", "name", "entity", "type"));
  // The families handed over carry the described help texts.
  SDRFamilies r = ParseSDRFamilies(ReadFixture("sdr/sim_vendor_sdr_elist_full.txt"));
  // Every family is present in the simulator fixture (see its counts above), so families and descs
  // line up index by index.
  ASSERT_EQ(r.families.size(), descs.size());
  for (size_t i = 0; i < descs.size(); ++i) EXPECT_EQ(r.families[i].help, descs[i].help);
}

}  // namespace
}  // namespace metrics
