/*
 * Checks the ipmitool printout parsers on captured fixtures and on hand-made texts, with one table
 * of cases per function. Small Show helpers turn each parsed record into plain strings, so a case
 * states its expectation as text, and a field the parser left unset is absent rather than shown as
 * zero. Each table loop uses EXPECT and streams the input as the message, so every failing case is
 * reported, not just the first. The SEL time cases run under a fixed zone set by ScopedTZ, because
 * texts tagged with the process's own zone names are converted with that zone's offset.
 */
#include "ipmi/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "testing/testutil.h"

namespace ipmi {
namespace {

using testutil::ReadFixture;
using namespace std::string_literals;

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  // TZ is replaced with setenv and tzset is called, so time conversions in this process use the
  // new rules at once; the destructor does the same in reverse.
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    // Copied into a string because setenv may change the environment that getenv's pointer points
    // into.
    if (old) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    // A TZ that was unset is restored by unsetting it, not by setting it empty, since an empty TZ
    // and a missing one need not mean the same zone.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

// The fields of "sel info" a record keeps: entries, free space, percent
// used, overflow, as "key=value" texts.
std::vector<std::string> Show(const bmc::SELInfo& i) {
  // Only fields the parser set are listed, so a case whose expectation is {} asserts that nothing
  // was read from its text.
  std::vector<std::string> out;
  auto num = [&](const char* k, const std::optional<double>& v) {
    // to_string prints six decimals and the first eight characters are kept: 15856 gives
    // "15856.000000", cut to "15856.00"; N formats the expected values the same way.
    if (v) out.push_back(std::string(k) + "=" + std::to_string(*v).substr(0, 8));
  };
  num("entries", i.entries);
  num("free_space", i.freeSpace);
  num("percent_used", i.percentUsed);
  // Printed whenever the field is set, so "overflow=0" means a value was read as false, as for
  // "True" or "yes", and not that the line was skipped.
  if (i.overflow) out.push_back(std::string("overflow=") + (*i.overflow ? "1" : "0"));
  return out;
}

// Formats an expected number exactly as num in Show does, so both sides compare as equal texts.
std::string N(double v) { return std::to_string(v).substr(0, 8); }

TEST(ParseSELInfoTest, RealOutput) {
  EXPECT_EQ(Show(ParseSELInfo(ReadFixture("ipmitool/sel_info.txt"))),
            (std::vector<std::string>{"entries=" + N(9), "free_space=" + N(15856),
                                      "percent_used=" + N(0), "overflow=0"}));
}

TEST(ParseSELInfoTest, Lines) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Whole texts rather than single lines, so repeated keys and headings are checked against their
  // neighbours: a later key wins, a trailing blank or carriage return is dropped, "Entries:95"
  // without blanks reads nothing, "9%%" is no percentage, and a value that is not a number leaves
  // its field unset.
  const std::vector<Case> cases = {
      {"Entries : 95\nFree Space : 14816 bytes\nOverflow : false\n",
       {"entries=" + N(95), "free_space=" + N(14816), "overflow=0"}},
      {"Overflow : true", {"overflow=1"}},
      {"Overflow : True", {"overflow=0"}},
      {"Overflow : yes", {"overflow=0"}},
      {"Percent Used : 9%", {"percent_used=" + N(9)}},
      {"Percent Used : 9%%", {}},
      // A heading without a colon must not swallow the next line.
      {"SEL Information\nEntries : 95", {"entries=" + N(95)}},
      {"# Entries : 95", {}},
      {"Entries:95", {}},
      {"Free Space : unknown", {}},
      {"Free Space :\t\t", {}},
      // Keys that no metric reads leave the record as it is.
      {"Supported Cmds : 'Delete' 'Partial Add' 'Reserve' 'Get Alloc Info'", {}},
      {"Last Add Time : 12/17/26 00:05:47 UTC\nLast Del Time : Not Available", {}},
      {"Alloc Unit Size : 18\nMax Record Size : 16", {}},
      {"Entries : 3\nEntries : 4", {"entries=" + N(4)}},
      {"Entries : 3 \r", {"entries=" + N(3)}},
  };
  // The text is the failure message, so a failing case names its input.
  for (const Case& c : cases) EXPECT_EQ(Show(ParseSELInfo(c.text)), c.want) << c.text;
}

TEST(ParseSELListTest, RealOutput) {
  std::vector<bmc::SELEntry> entries = ParseSELList(ReadFixture("ipmitool/sel_list.txt"));
  ASSERT_EQ(entries.size(), 9u);
  // The fields are the columns in order: record ID, date and time read together into one
  // timestamp, sensor, event and direction.
  EXPECT_EQ(entries[4].recordID, 5);
  EXPECT_EQ(entries[4].timestamp, 1797467863);  // 12/17/26 | 00:37:43 UTC
  EXPECT_EQ(entries[4].sensor, "Power Supply #0x5a");
  EXPECT_EQ(entries[4].event, "Power Supply AC lost ()");
  EXPECT_EQ(entries[4].direction, "Asserted");
  EXPECT_EQ(entries[5].event, "Lower Non-critical going low");
  // The category fixture must give 11 entries and the empty fixture none.
  EXPECT_EQ(ParseSELList(ReadFixture("ipmitool/sel_list_categories.txt")).size(), 11u);
  EXPECT_TRUE(ParseSELList(ReadFixture("ipmitool/sel_list_empty.txt")).empty());
}

TEST(ParseSELListTest, Lines) {
  // A line of 306 fields, the six needed and 300 more, to show that fields past the sixth are
  // accepted and the sixth is still the direction.
  std::string many = "   9 | 01/01/2024 | 10:00:00 | Fan #1 | Fan fail | Asserted";
  for (int i = 0; i < 300; ++i) many += " | extra" + std::to_string(i);
  struct Case {
    std::string text;
    std::vector<uint16_t> ids;  // ipmitool prints them in hexadecimal
    // The direction of the last entry, checked only when some entry was read.
    std::string lastState;
  };
  // Fewer than six fields, or fields set off by a bare "|" without blanks, give no entry; "a1"
  // reads as 0xa1, and the unreadable "zz" still gives an entry, with ID 0.
  const std::vector<Case> cases = {
      {"SEL has no entries\n", {}, ""},
      {"", {}, ""},
      {"   1 | 01/01/2024 | 10:00:00 | Fan #1 | Fan fail\n", {}, ""},
      {"1|01/01/2024|10:00:00|Fan #1|Fan fail|Asserted", {}, ""},
      // A short line must not borrow the fields of the next one.
      {"   1 | 01/01/2024 | 10:00:00\n   2 | 01/02/2024 | 11:00:00 | Fan #1 | Fan fail | "
       "Asserted\n",
       {2},
       "Asserted"},
      {"   7 | 01/01/2024 | 10:00:00 | Fan #1 | Fan fail | Asserted | Reading 0 < Threshold 1",
       {7},
       "Asserted"},
      {many, {9}, "Asserted"},
      // A pipe inside a field splits it: the sixth field is what follows.
      {"   8 | 01/01/2024 | 10:00:00 | OEM #1 | Event | with pipe | Asserted", {8}, "with pipe"},
      {"\n\n  a1 | d | t | s | e | Deasserted\n  a2 | d | t | s | e | Asserted\n",
       {0xa1, 0xa2},
       "Asserted"},
      {"  zz | d | t | s | e | Asserted\n", {0}, "Asserted"},
  };
  for (const Case& c : cases) {
    std::vector<bmc::SELEntry> entries = ParseSELList(c.text);
    std::vector<uint16_t> ids;
    for (const auto& e : entries) ids.push_back(e.recordID);
    // Comparing the whole ID list checks count and order at once; the message is cut to 120
    // characters so the 306-field line stays readable.
    EXPECT_EQ(ids, c.ids) << c.text.substr(0, 120);
    if (!entries.empty()) {
      EXPECT_EQ(entries.back().direction, c.lastState) << c.text.substr(0, 120);
    }
  }
}

TEST(ParseSELTimeTest, Forms) {
  // US Eastern rules, UTC-5 in standard time and UTC-4 from the second Sunday in March to the
  // first Sunday in November, so that "EST" and "EDT" are this process's own zone names.
  ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    std::string text;
    double want;
  };
  // Worked numbers: a time with no zone reads as UTC, "10:06:50 PM" giving 1733522810 and
  // "10:06:50 AM UTC" 43200 s less; "PM EST" adds five hours (18000 s, giving 1733540810) and "AM
  // EDT" in July four. Two-digit years 00 to 68 fall in 2000 to 2068 and 69 to 99 in the 1900s. A
  // fraction after the seconds is dropped. 12 AM is hour 0 and 12 PM hour 12. 0 is both the epoch
  // itself and the result for an unreadable text.
  const std::vector<Case> cases = {
      {"01/01/1970 | 00:01:40", 100},
      {"01/01/1970 | 0:01:40", 100},
      {"01/01/1970 | 00:01:40.5", 100},
      {"01/01/1970 | 00:01:40,25", 100},
      {"01/01/1970 | 00:00:00", 0},
      {"02/29/2024 | 00:00:00", 1709164800},
      {"12/17/2026 | 00:05:47", 1797465947},
      {"12/31/1969 | 23:59:59", -1},
      // Two-digit years and the zone that ipmitool prints after the time.
      {"12/17/26 | 00:05:47 UTC", 1797465947},
      {"12/17/26 | 00:05:47 GMT", 1797465947},
      {"01/01/00 | 00:00:00", 946684800},
      {"12/31/68 | 00:00:00", 3124137600},
      {"12/17/69 | 00:00:00", -1296000},
      {"01/01/70 | 00:01:40 UTC", 100},
      // 12-hour times.
      {"12/06/2024 | 10:06:50 PM", 1733522810},
      {"12/06/2024 | 10:06:50 AM UTC", 1733479610},
      {"12/06/2024 | 12:30:00 PM UTC", 1733488200},
      {"12/07/2024 | 12:30:00 AM UTC", 1733488200 + 43200},
      // This process's own zone, standard and daylight.
      {"12/06/2024 | 10:06:50 PM EST", 1733540810},
      {"07/04/2024 | 12:00:00 AM EDT", 1720065600},
      // Unreadable.
      {"12/06/2024 | 10:06:50 PM CET", 0},
      {"12/06/2024 | 10:06:50 +03", 0},
      {"12/06/2024 | 10:06:50 ", 0},
      {"12/06/2024 | 10:06:50 utc", 0},
      {"12/06/2024 | 13:06:50 PM", 0},
      {"12/06/2024 | 00:06:50 AM", 0},
      {"02/30/2024 | 10:00:00", 0},
      {"02/29/2023 | 10:00:00", 0},
      {"13/01/2024 | 10:00:00", 0},
      {"00/01/2024 | 10:00:00", 0},
      {"1/01/2024 | 10:00:00", 0},
      {"01/1/2024 | 10:00:00", 0},
      {"01/01/202 | 10:00:00", 0},
      {"01/01/20245 | 10:00:00", 0},
      {"01/01/2024 | 24:00:00", 0},
      {"01/01/2024 | 123:00:00", 0},
      {"01/01/2024 | 10:60:00", 0},
      {"01/01/2024 | 10:00:60", 0},
      {"01/01/2024 | 10:0:00", 0},
      {"01/01/2024 | 10:00:00.", 0},
      {"01/01/2024 10:00:00", 0},
      {"01/01/2024|10:00:00", 0},
      {"Pre-Init | 0000000001", 0},
      {"", 0},
      {" | ", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSELTime(c.text), c.want) << c.text;
}

std::string Num(double v) {
  // %g drops trailing zeros, so "1.80" shows as 1.8 and "-5.50" as -5.5; NaN is spelled out so its
  // text does not depend on how printf writes it.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return std::isnan(v) ? "NaN" : buf;
}

// One parsed line in one comparable text:
// name|id|status|entity|reading|states, the reading "No Reading" or
// "<value> <unit>" or empty, the states joined by ";".
std::string Show(const std::optional<bmc::Sensor>& l) {
  // A line that is no sensor shows as "skipped", which no parsed sensor's text can equal since
  // that always holds "|".
  if (!l) return "skipped";
  // A value outranks the no-reading flag; the unit follows a blank even when it is empty, so a
  // bare "3" shows as "3 ".
  std::string reading = l->noReading ? "No Reading" : "";
  if (l->value) reading = Num(*l->value) + " " + l->unit;
  std::string states;
  for (const auto& s : l->states) states += (states.empty() ? "" : ";") + s;
  char id[8];
  // The sensor number as two hex digits: 0Eh gives "0x0e".
  std::snprintf(id, sizeof id, "0x%02x", l->number);
  return l->name + "|" + id + "|" + l->status + "|" + std::to_string(l->entityID) + "." +
         std::to_string(l->entityInstance) + "|" + reading + "|" + states;
}

// Each case is one line and its expected Show text; a value's unit runs up to the first comma, and
// what follows is split into states at ", ".
TEST(ParseSDRLineTest, ReadsEveryShapeOfLine) {
  struct Case {
    std::string line;
    std::string want;
  };
  // "Disabled" and "No Reading" both give no reading, while "0x00" and discrete words give no
  // value and no flag. The two broken bytes FF FE become one U+FFFD (EF BF BD). Entity "210.1"
  // reads but "256.1", "7" and "7.1234" do not. A 65-character name and a 33-character unit are
  // over the bounds.
  const std::vector<Case> cases = {
      {"Ambient Temp     | 0Eh | ok  |  7.1 | 29 degrees C",
       "Ambient Temp|0x0e|ok|7.1|29 degrees C|"},
      // Three-digit entity ids and instances push the last column right.
      {"p0_core4_temp    | 1Dh | ok  | 208.10 | 33 degrees C",
       "p0_core4_temp|0x1d|ok|208.10|33 degrees C|"},
      {"occ0             | 08h | ok  | 210.1 | Device Enabled",
       "occ0|0x08|ok|210.1||Device Enabled"},
      {"Fan 1 DutyCycle  | 01h | ok  | 29.1 | 39.98 percent",
       "Fan 1 DutyCycle|0x01|ok|29.1|39.98 percent|"},
      {"CPU Utilization  | 23h | ok  |  3.1 | 48 unspecified",
       "CPU Utilization|0x23|ok|3.1|48 unspecified|"},
      {"Current          | 95h | ok  | 10.2 | 1.80 Amps", "Current|0x95|ok|10.2|1.8 Amps|"},
      {"Inlet            | 0Ah | lcr | 55.1 | -5.50 degrees F",
       "Inlet|0x0a|lcr|55.1|-5.5 degrees F|"},
      // A number, its unit, then discrete states.
      {"PS 2 Status      | 5Ah | ok  | 10.2 | 0 Watts, Presence detected, Failure detected",
       "PS 2 Status|0x5a|ok|10.2|0 Watts|Presence detected;Failure detected"},
      {"DIMM P1-A1       | B0h | ok  | 32.1 | Memory Device Disabled, Presence Detected",
       "DIMM P1-A1|0xb0|ok|32.1||Memory Device Disabled;Presence Detected"},
      {"SysHealth_Stat   | ACh | ok  | 23.1 | Transition to OK",
       "SysHealth_Stat|0xac|ok|23.1||Transition to OK"},
      {"OperatingSystemS | 05h | ok  | 35.1 | boot completed - device not specified",
       "OperatingSystemS|0x05|ok|35.1||boot completed - device not specified"},
      // No reading, empty cells (with and without the trailing blank), a raw value.
      {"Planar Temp      | 0Fh | ns  |  7.1 | Disabled", "Planar Temp|0x0f|ns|7.1|No Reading|"},
      {"FAN2             | 42h | ns  | 29.2 | No Reading", "FAN2|0x42|ns|29.2|No Reading|"},
      {"UID              | AEh | ok  | 23.1 | ", "UID|0xae|ok|23.1||"},
      {"CMOS Battery     | 10h | ok  |  7.1 |", "CMOS Battery|0x10|ok|7.1||"},
      {"Watchdog         | 03h | ok  |  7.1 | 0x00", "Watchdog|0x03|ok|7.1||"},
      // Names with slashes, dots, plus signs, non-ASCII and broken UTF-8;
      // a carriage return at the end.
      {"29-I/O Zone      | F7h | ok  |  7.1 | 29 degrees C",
       "29-I/O Zone|0xf7|ok|7.1|29 degrees C|"},
      {"+3.3V.AUX        | 3Fh | unc |  7.1 | 3.47 Volts", "+3.3V.AUX|0x3f|unc|7.1|3.47 Volts|"},
      {"Température      | 01h | ok  |  3.1 | 40 degrees C",
       "Température|0x01|ok|3.1|40 degrees C|"},
      {"CPU\xff\xfe Temp | 01h | ok  |  3.1 | 40 degrees C",
       "CPU\xef\xbf\xbd Temp|0x01|ok|3.1|40 degrees C|"},
      {"FAN1             | 41h | ok  | 29.1 | 900 RPM\r", "FAN1|0x41|ok|29.1|900 RPM|"},
      // Not sensors: locator rows of "elist all".
      {"iDRAC6           | 00h | ok  |  7.1 | Dynamic MC @ 20h", "skipped"},
      {"System Board     | 00h | ns  |  7.1 | Logical FRU @00h", "skipped"},
      // Garbage.
      {"", "skipped"},
      {"no pipes at all", "skipped"},
      {"A|B              | 01h | ok  |  7.1 | 5 RPM", "skipped"},
      {"Temp             | 01h | ok  |  7.1", "skipped"},
      {"Temp             | 01h | ok  |  7.1 | 5 RPM | extra", "skipped"},
      {"Temp             | 1h  | ok  |  7.1 | 5 RPM", "skipped"},
      {"Temp             | 0Gh | ok  |  7.1 | 5 RPM", "skipped"},
      // A status outside ipmitool's words is kept for each reader to judge;
      // one that is not a word is no sensor.
      {"Temp             | 01h | OK  |  7.1 | 5 RPM", "Temp|0x01|OK|7.1|5 RPM|"},
      {"Temp             | 01h | bad |  7.1 | 5 RPM", "Temp|0x01|bad|7.1|5 RPM|"},
      {"Temp             | 01h | o-k |  7.1 | 5 RPM", "skipped"},
      {"Temp             | 01h |     |  7.1 | 5 RPM", "skipped"},
      {"Temp             | 01h | ok  | 256.1 | 5 RPM", "skipped"},
      // A number with a blank but no unit after it has an unspecified unit;
      // one with nothing at all after it has none.
      {"Odd              | 01h | ok  |  7.1 | 3 ", "Odd|0x01|ok|7.1|3 unspecified|"},
      {"Odd              | 01h | ok  |  7.1 | 3\r", "Odd|0x01|ok|7.1|3 unspecified|"},
      {"Odd              | 01h | ok  |  7.1 | 3 , On", "Odd|0x01|ok|7.1|3 unspecified|On"},
      {"Odd              | 01h | ok  |  7.1 | 3", "Odd|0x01|ok|7.1|3 |"},
      {"Odd              | 01h | ok  |  7.1 | 3,On", "Odd|0x01|ok|7.1|3 |On"},
      {"Temp             | 01h | ok  |  7   | 5 RPM", "skipped"},
      {"Temp             | 01h | ok  | 7.1234 | 5 RPM", "skipped"},
      {"Temp             | 01h | ok  |  7.1 | 1.2.3 degrees C", "skipped"},
      {"Temp             | 01h | ok  |  7.1 | nan RPM", "skipped"},
      {"Temp             | 01h | ok  |  7.1 | inf degrees C", "skipped"},
      {"Temp             | 01h | ok  |  7.1 | - RPM", "skipped"},
      {std::string(65, 'x') + " | 01h | ok  |  7.1 | 5 RPM", "skipped"},
      {"Temp             | 01h | ok  |  7.1 | 5 " + std::string(33, 'u'), "skipped"},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(ParseSDRLine(c.line)), c.want) << c.line;
}

// name number entity type status [states] per sensor, threshold ones marked "T".
std::vector<std::string> ShowVerbose(const std::vector<VerboseSensor>& list) {
  // Sensor number and type come out in decimal, so "(0x5a)" appears as 90 and "(0x08)" as 8.
  std::vector<std::string> out;
  for (const VerboseSensor& v : list) {
    const bmc::Sensor& s = v.sensor;
    std::string line = s.name + " " + std::to_string(s.number) + " " + std::to_string(s.entityID) +
                       "." + std::to_string(s.entityInstance) + " " + std::to_string(s.sensorType) +
                       " " + s.status + (v.threshold ? " T" : "");
    for (const std::string& st : s.states) line += " [" + st + "]";
    out.push_back(line);
  }
  return out;
}

TEST(ParseSDRVerbose, CapturedAndHandMade) {
  std::vector<std::string> got =
      ShowVerbose(ParseSDRVerbose(ReadFixture("ipmitool/sdr_elist_all.txt")));
  ASSERT_EQ(got.size(), 26u);  // the locator is no sensor
  // Threshold sensors end in "T"; got[11] is one whose status is ns.
  EXPECT_EQ(got[0], "CPU1_Temp 1 3.1 1 ok T");
  EXPECT_EQ(got[11], "NVME_Temp 19 4.2 1 ns T");
  // Discrete sensors list their asserted states in order, one "[...]" per bracketed line of the
  // record.
  EXPECT_EQ(got[24], "PSU2_Status 90 10.2 8 ok [Presence detected] [Power Supply AC lost]");
  EXPECT_EQ(got[25], "DIMM_ECC 112 32.1 12 ok [Correctable ECC] [Memory Scrub Failed]");

  // One record per rule: a discrete sensor reading "No Reading" is kept as ns with its state; one
  // without a sensor type is skipped; the number 0x123 does not read, so that record is skipped;
  // one with no Sensor Reading line is skipped; the last, with no entity line, reads as entity
  // 0.0, number 10 and type 193, and is ok.
  const std::string text =
      "Sensor ID              : Intrusion (0x7)\n"
      " Entity ID             : 23.1 (System Chassis)\n"
      " Sensor Type (Discrete): Physical Security (0x05)\n"
      " Sensor Reading        : No Reading\n"
      " States Asserted       : Physical Security\n"
      "                         [General Chassis intrusion]\n"
      "\n"
      "Sensor ID              : No Type (0x8)\n"
      " Sensor Reading        : 0h\n"
      "\n"
      "Sensor ID              : Bad Number (0x123)\n"
      " Sensor Type (Discrete): Memory (0x0c)\n"
      " Sensor Reading        : 0h\n"
      "\n"
      "Sensor ID              : Event Only (0x9)\n"
      " Sensor Type (Discrete): Memory (0x0c)\n"
      "\n"
      "Sensor ID              : Last (0xa)\n"
      " Sensor Type (Discrete): OEM (0xc1)\n"
      " Sensor Reading        : 1h\n";
  EXPECT_THAT(ShowVerbose(ParseSDRVerbose(text)),
              ::testing::ElementsAre("Intrusion 7 23.1 5 ns [General Chassis intrusion]",
                                     "Last 10 0.0 193 ok"));
  // With maxSensors 1 only the first sensor is returned.
  EXPECT_EQ(ParseSDRVerbose(text, 1).size(), 1u);
}

}  // namespace
}  // namespace ipmi
