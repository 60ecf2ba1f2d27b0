/*
 * Checks the event log reader against a simulated BMC built from a captured fixture, which counts
 * the requests it gets by network function and command. Between calls the tests change the
 * simulated log: they add, clear, delete and overflow entries, cancel reservations and fail
 * commands. Each test then checks the entries returned, how many requests a refresh cost and how
 * many full walks it took.
 */
#include "rmcp/sel_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rmcp/sdr_capture.h"
#include "testing/testutil.h"

namespace rmcp {
namespace {

// One background context for every call; no test here depends on a deadline or cancellation.
const util::Context kCtx = util::Context::Background();

// A fresh simulated BMC per test, so request counts and log changes never carry over between
// tests; ParseCapture's error reads false on success.
CapturedBMC SimBMC() {
  Capture c;
  EXPECT_FALSE(ParseCapture(testutil::ReadFixture("rmcp/sim_default.txt"), &c));
  CapturedBMC bmc(std::move(c));
  // The captured log info no longer holds once the tests change the log.
  bmc.capture().selInfo.clear();
  return bmc;
}

// A 16-byte record with the sensor type, sensor number and offset at bytes 10, 11 and 13, and the
// first two bytes left 0. The tests expect IDs that continue the log (10 and 11 after the nine
// captured entries), so the simulated BMC numbers added records itself.
std::array<uint8_t, 16> Event(uint8_t sensorType, uint8_t number, uint8_t offset) {
  return {0,    0,    0x02,       0x00,   0x00, 0x00,   0x60, 0x20,
          0x00, 0x04, sensorType, number, 0x6f, offset, 0xff, 0xff};
}

// Record IDs only, so a whole refresh can be compared in one assertion.
std::vector<uint16_t> IDs(const std::vector<bmc::SELEntry>& v) {
  std::vector<uint16_t> out;
  for (const auto& e : v) out.push_back(e.recordID);
  return out;
}

// The two additions cost four requests in all: the info, the last known entry again and the two
// new ones. The IDs come out as 1 to 11 without a second full walk.
TEST(EventLogReaderTest, ReadsTheLogOnceThenOnlyWhatWasAdded) {
  CapturedBMC bmc = SimBMC();
  EventLogReader reader;
  std::vector<bmc::SELEntry> entries;
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[4].event, "Power Supply AC lost ()");  // the maker asked once: Supermicro
  EXPECT_EQ(bmc.Count(0x06, 0x01), 1);
  EXPECT_EQ(bmc.Count(0x0a, 0x42), 1);  // the first walk under a reservation
  EXPECT_EQ(bmc.Count(0x0a, 0x43), 9);

  // Nothing new: Get SEL Info only.
  bmc.log.clear();
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));
  EXPECT_EQ(bmc.log.size(), 1u);
  EXPECT_EQ(entries.size(), 9u);

  // Two added: the last entry read again (it links to them), then the two.
  bmc.AddSEL(Event(0x04, 0x30, 0x01));
  bmc.AddSEL(Event(0x08, 0x5a, 0x01));
  bmc.log.clear();
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));
  EXPECT_EQ(bmc.log.size(), 4u);
  EXPECT_EQ(bmc.Count(0x0a, 0x42), 0);
  EXPECT_EQ(IDs(entries), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(entries.back().event, "Failure detected ()");
  EXPECT_EQ(reader.fullWalks(), 1);
}

// Each cleared, overflowed, or shrunk-and-regrown log raises fullWalks by one (2, 3, 4). The list
// returned then holds only the log as it is now: 0, 1, 2, then 3 entries.
TEST(EventLogReaderTest, AClearedOrOverflowedLogIsReadWhole) {
  CapturedBMC bmc = SimBMC();
  EventLogReader reader;
  std::vector<bmc::SELEntry> entries;
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));

  bmc.ClearSEL();
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(bmc.Count(0x0a, 0x43), 9);  // an empty log costs no entry request

  bmc.AddSEL(Event(0x10, 0x7f, 0x02));
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].event, "Log area reset/cleared ()");
  EXPECT_EQ(reader.fullWalks(), 2);

  // A full log that overwrites its oldest entries counts no more of them.
  bmc.selOverflow = true;
  bmc.AddSEL(Event(0x04, 0x30, 0x01));
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(reader.fullWalks(), 3);

  // Entries deleted and others added: the counts disagree, the log is read whole.
  bmc.selOverflow = false;
  bmc.capture().sel.erase(bmc.capture().sel.begin());
  bmc.AddSEL(Event(0x04, 0x30, 0x02));
  bmc.AddSEL(Event(0x04, 0x30, 0x03));
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(reader.fullWalks(), 4);
}

// With the manufacturer given, no Get Device ID is sent. An info answer reused inside
// kSELInfoReuse leaves one request for the pair, while 1 ms past the window GetSELEntries asks
// again, making two.
TEST(EventLogReaderTest, InfoThenEntriesCostsOneRequest) {
  util::FakeClock clock;
  CapturedBMC bmc = SimBMC();
  EventLogReader reader(clock);
  reader.SetManufacturerID(10876);
  std::vector<bmc::SELEntry> entries;
  bmc::SELInfo info;
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));
  EXPECT_EQ(bmc.Count(0x06, 0x01), 0);  // the maker was told

  bmc.log.clear();
  ASSERT_FALSE(reader.GetSELInfo(kCtx, bmc, &info));
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));
  EXPECT_EQ(bmc.log.size(), 1u);
  EXPECT_EQ(info.entries, 9);

  // An answer older than the reuse window is asked again.
  bmc.log.clear();
  ASSERT_FALSE(reader.GetSELInfo(kCtx, bmc, &info));
  clock.Advance(kSELInfoReuse + std::chrono::milliseconds(1));
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));
  EXPECT_EQ(bmc.log.size(), 2u);
}

// Nine captured plus 4096 added make 4105 entries; only the newest 4096 are kept, IDs 10 to 4105,
// about 64 KiB of raw records. One more addition drops ID 10 and is still read incrementally.
TEST(EventLogReaderTest, KeepsTheNewestEntriesUpToTheLimit) {
  CapturedBMC bmc = SimBMC();
  for (size_t i = 0; i < kMaxSELEntries; ++i) bmc.AddSEL(Event(0x04, 0x30, 0x01));
  EventLogReader reader;
  reader.SetManufacturerID(std::nullopt);
  std::vector<bmc::SELEntry> entries;
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));
  ASSERT_EQ(entries.size(), kMaxSELEntries);
  EXPECT_EQ(entries.front().recordID, 10);
  EXPECT_EQ(entries.back().recordID, kMaxSELEntries + 9);
  EXPECT_LE(reader.MemoryBytes(), 70u * 1024);

  bmc.AddSEL(Event(0x04, 0x30, 0x02));
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));
  ASSERT_EQ(entries.size(), kMaxSELEntries);
  EXPECT_EQ(entries.front().recordID, 11);
  EXPECT_EQ(reader.fullWalks(), 1);
}

// Two cancellations cost two extra reservations, three in all. Clearing the log forces a full
// walk, which needs a reservation; 1000 cancellations outlast the retries and the call fails.
TEST(EventLogReaderTest, ALostReservationIsTakenAgain) {
  CapturedBMC bmc = SimBMC();
  bmc.cancelReservations = 2;
  EventLogReader reader;
  std::vector<bmc::SELEntry> entries;
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));
  EXPECT_EQ(entries.size(), 9u);
  EXPECT_EQ(bmc.Count(0x0a, 0x42), 3);

  bmc.AddSEL(Event(0x04, 0x30, 0x01));
  bmc.ClearSEL();
  bmc.AddSEL(Event(0x04, 0x30, 0x01));
  bmc.cancelReservations = 1000;
  EXPECT_EQ(reader.GetSELEntries(kCtx, bmc, &entries).Text(),
            "Get SEL Entry: the log kept changing during the read");
  EXPECT_EQ(entries.size(), 9u);  // as it was
}

// A failing entry command leaves the returned list at nine entries. Once it succeeds again the
// next call yields the tenth, so the failed refresh left the reader's kept state usable.
TEST(EventLogReaderTest, ErrorsLeaveTheEntriesAsTheyWere) {
  CapturedBMC bmc = SimBMC();
  EventLogReader reader;
  std::vector<bmc::SELEntry> entries;
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));
  bmc.AddSEL(Event(0x04, 0x30, 0x01));
  bmc.fail = [](const Request& req) -> std::optional<util::Error> {
    if (req.cmd == kCmdGetSELEntry) return util::Error::New(util::Code::kDeadlineExceeded, "gone");
    return std::nullopt;
  };
  util::Error err = reader.GetSELEntries(kCtx, bmc, &entries);
  EXPECT_TRUE(err.Is(util::Code::kDeadlineExceeded));
  EXPECT_EQ(entries.size(), 9u);
  bmc.fail = nullptr;
  ASSERT_FALSE(reader.GetSELEntries(kCtx, bmc, &entries));
  EXPECT_EQ(entries.size(), 10u);
}

}  // namespace
}  // namespace rmcp
