#include "rmcp/sel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rmcp/sdr_capture.h"
#include "rmcp/sdr_parity.h"
#include "rmcp/sel_reader.h"
#include "testing/testutil.h"

namespace rmcp {
namespace {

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
  for (const auto& e : entries) native.push_back(ShowEntry(e));
  printed = ShowPrintedEntries(testutil::ReadFixture("rmcp/" + name + "_sel_list.txt"));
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
