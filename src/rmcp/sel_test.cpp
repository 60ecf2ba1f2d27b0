#include "rmcp/sel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "metrics/sel.h"
#include "rmcp/sdr_capture.h"
#include "rmcp/sel_reader.h"
#include "testing/testutil.h"

namespace rmcp {
namespace {

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(' ') - b + 1));
}

// One line of "sel list" in one comparable text: record ID (printed in
// hexadecimal), time as the event-log collector reads it (0 for "Pre-Init"
// and "Unspecified"), sensor, event, direction. The columns of a line
// without time stamp: ID, sensor, data.
std::string Show(std::string_view line) {
  std::vector<std::string> col;
  for (size_t start = 0;;) {
    size_t bar = line.find('|', start);
    col.push_back(Trim(line.substr(start, bar == std::string_view::npos ? bar : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  std::string id = std::to_string(std::stoul(col[0], nullptr, 16));
  if (col.size() == 3) return id + "|0|" + col[1] + "|" + col[2] + "|";
  char t[32];
  std::snprintf(t, sizeof t, "%.0f", metrics::parseTimestamp(col[1] + " | " + col[2]));
  return id + "|" + t + "|" + col[3] + "|" + col[4] + "|" + col[5];
}

std::string Show(const bmc::SELEntry& e) {
  char t[32];
  std::snprintf(t, sizeof t, "%.0f", e.timestamp);
  return std::to_string(e.recordID) + "|" + t + "|" + e.sensor + "|" + e.event + "|" + e.direction;
}

// The entries of a capture as the native walk gives them, against
// ipmitool's printout of the same log.
void ExpectParity(const std::string& name) {
  SCOPED_TRACE(name);
  Capture c;
  ASSERT_FALSE(ParseCapture(testutil::ReadFixture("rmcp/" + name + ".txt"), &c));
  CapturedBMC bmc(std::move(c));
  EventLogReader reader;
  std::vector<bmc::SELEntry> entries;
  ASSERT_FALSE(reader.GetSELEntries(util::Context::Background(), bmc, &entries));
  std::vector<std::string> native, printed;
  for (const auto& e : entries) native.push_back(Show(e));
  std::string text = testutil::ReadFixture("rmcp/" + name + "_sel_list.txt");
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = std::string_view(text).substr(start, nl - start);
    if (line.find('|') != std::string_view::npos) printed.push_back(Show(line));
    start = nl + 1;
  }
  ASSERT_EQ(native.size(), printed.size());
  for (size_t i = 0; i < native.size(); ++i) EXPECT_EQ(native[i], printed[i]);
}

TEST(SELParityTest, EqualsIpmitoolsSelList) {
  // The simulated BMC's own log (a Supermicro board), every sensor type and
  // offset with and without the maker's texts, and times around Pre-Init.
  for (const char* name :
       {"sim_default", "sel_tables", "sel_tables_supermicro", "sel_times", "sim_odd"})
    ExpectParity(name);
}

TEST(DecodeSELEntryTest, OEMRecordsShowTheirBytes) {
  std::vector<uint8_t> e = {0x0b, 0x00, 0xe0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  std::optional<bmc::SELEntry> d = DecodeSELEntry(e);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->recordID, 11);
  EXPECT_EQ(d->timestamp, 0);
  EXPECT_EQ(d->sensor, "OEM record e0");
  EXPECT_EQ(d->event, "0102030405060708090a0b0c0d");
  EXPECT_EQ(d->sensorType, 0);
  EXPECT_FALSE(DecodeSELEntry(std::vector<uint8_t>(15)));
}

TEST(SELInfoTest, ReadsAsSelInfoShowsIt) {
  struct Case {
    std::vector<uint8_t> data;
    std::string want;  // entries|free|percent|overflow|add|erase
  };
  auto show = [](const bmc::SELInfo& i) {
    auto n = [](const auto& v) { return v ? std::to_string(static_cast<int64_t>(*v)) : "-"; };
    return n(i.entries) + "|" + n(i.freeSpace) + "|" + n(i.percentUsed) + "|" +
           (i.overflow ? (*i.overflow ? "true" : "false") : "-") + "|" + n(i.lastAddTime) + "|" +
           n(i.lastEraseTime);
  };
  // Answers of the simulated BMC and what "sel info" printed for them.
  const std::vector<Case> cases = {
      {{0x51, 0x00, 0x00, 0x80, 0x3e, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a}, "0|16000|0|false|-|-"},
      {{0x51, 0x21, 0x00, 0x30, 0x04, 0x2f, 0xe5, 0x23, 0x6b, 0, 0, 0, 0, 0x0a},
       "33|1072|33|false|1797514543|-"},
      {{0x51, 0x02, 0x00, 0x10, 0x00, 0x30, 0xe5, 0x23, 0x6b, 0, 0, 0, 0, 0x0a},
       "2|16|66|false|1797514544|-"},
      {{0x51, 0x64, 0x00, 0x00, 0x00, 0x2f, 0xe5, 0x23, 0x6b, 0, 0, 0, 0, 0x8a},
       "100|0|100|true|1797514543|-"},
      // 65535 bytes or more; an erase time; no room and no entries.
      {{0x51, 0x01, 0x00, 0xff, 0xff, 1, 0, 0, 0x60, 2, 0, 0, 0x60, 0x02},
       "1|-|0|false|1610612737|1610612738"},
      {{0x51, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0x00}, "0|0|-|false|-|-"},
  };
  for (const Case& c : cases) {
    std::optional<SELInfoData> d = DecodeSELInfo(c.data);
    ASSERT_TRUE(d);
    EXPECT_EQ(show(ToSELInfo(*d)), c.want);
  }
  EXPECT_FALSE(DecodeSELInfo(std::vector<uint8_t>(13)));
}

}  // namespace
}  // namespace rmcp
