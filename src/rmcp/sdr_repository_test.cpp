#include "rmcp/sdr_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rmcp/sdr_capture.h"
#include "testing/testutil.h"

namespace rmcp {
namespace {

const util::Context kCtx = util::Context::Background();

CapturedBMC SimBMC() {
  Capture c;
  EXPECT_FALSE(ParseCapture(testutil::ReadFixture("rmcp/sim_default.txt"), &c));
  return CapturedBMC(std::move(c));
}

std::vector<std::string> Names(const SDRRepository& repo) {
  std::vector<std::string> out;
  for (const SensorRecord& s : repo.sensors()) out.push_back(s.name);
  return out;
}

// A Requester that passes requests on and may change the answers.
class Rewriting : public Requester {
 public:
  Rewriting(Requester& next, std::function<void(const Request&, Response*)> edit)
      : next_(next), edit_(std::move(edit)) {}
  util::Error Do(const util::Context& ctx, const Request& req, Response* out) override {
    util::Error err = next_.Do(ctx, req, out);
    if (!err) edit_(req, out);
    return err;
  }

 private:
  Requester& next_;
  std::function<void(const Request&, Response*)> edit_;
};

TEST(SDRRepositoryTest, ReadsOnceAndAgainOnlyWhenTheRepositoryChanged) {
  CapturedBMC bmc = SimBMC();
  SDRRepository repo;
  ASSERT_FALSE(repo.Refresh(kCtx, bmc));
  // The MC locator is read past; every sensor record is kept, in order.
  EXPECT_EQ(repo.stats().records, bmc.capture().sdr.size());
  EXPECT_EQ(repo.stats().other, 1u);
  EXPECT_EQ(repo.sensors().size(), bmc.capture().sdr.size() - 1);
  EXPECT_EQ(repo.sensors().front().name, "CPU1_Temp");
  EXPECT_EQ(repo.sensors().back().name, "DIMM_ECC");
  // The header, then the body in chunks of 32: full records of 57 bytes and
  // less take three requests each.
  EXPECT_EQ(bmc.Count(0x0a, 0x22), 1);
  EXPECT_GE(bmc.Count(0x0a, 0x23), 2 * static_cast<int>(repo.stats().records));

  bmc.log.clear();
  ASSERT_FALSE(repo.Refresh(kCtx, bmc));
  EXPECT_EQ(bmc.log.size(), 1u);  // Get SDR Repository Info only
  EXPECT_EQ(repo.walks(), 1);

  bmc.TouchSDR();
  ASSERT_FALSE(repo.Refresh(kCtx, bmc));
  EXPECT_EQ(repo.walks(), 2);
}

TEST(SDRRepositoryTest, SmallerChunksWhenTheBMCCannotReturnSoMany) {
  CapturedBMC wide = SimBMC();
  SDRRepository reference;
  ASSERT_FALSE(reference.Refresh(kCtx, wide));

  CapturedBMC narrow = SimBMC();
  narrow.maxChunk = 10;
  SDRRepository repo;
  ASSERT_FALSE(repo.Refresh(kCtx, narrow));
  EXPECT_EQ(repo.chunkSize(), 8);
  EXPECT_EQ(Names(repo), Names(reference));
  // Learned once: no further 0xCA answers after the first record.
  int refusals = narrow.Count(0x0a, 0x23);
  narrow.log.clear();
  narrow.TouchSDR();
  ASSERT_FALSE(repo.Refresh(kCtx, narrow));
  EXPECT_LT(narrow.Count(0x0a, 0x23), refusals);

  CapturedBMC tiny = SimBMC();
  tiny.maxChunk = 4;
  SDRRepository none;
  util::Error err = none.Refresh(kCtx, tiny);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Text(), "Get SDR: completion code 0xca");
}

TEST(SDRRepositoryTest, ALostReservationIsTakenAgainAndTheRecordReadWhole) {
  CapturedBMC bmc = SimBMC();
  bmc.cancelReservations = 2;
  SDRRepository repo;
  ASSERT_FALSE(repo.Refresh(kCtx, bmc));
  EXPECT_EQ(repo.stats().reservations, 2);
  EXPECT_EQ(bmc.Count(0x0a, 0x22), 3);
  EXPECT_EQ(repo.sensors().size(), bmc.capture().sdr.size() - 1);
  std::vector<std::string> before = Names(repo);

  // A repository that never holds still: the walk gives up, and what was
  // read before stays.
  bmc.TouchSDR();
  bmc.cancelReservations = 1000;
  util::Error err = repo.Refresh(kCtx, bmc);
  EXPECT_EQ(err.Text(), "Get SDR: the repository kept changing during the read");
  EXPECT_EQ(Names(repo), before);
  // And it is read again at the next refresh.
  bmc.cancelReservations = 0;
  ASSERT_FALSE(repo.Refresh(kCtx, bmc));
  EXPECT_EQ(repo.walks(), 2);
}

TEST(SDRRepositoryTest, BadRecordsAreCountedAndLeftOut) {
  CapturedBMC bmc = SimBMC();
  // A full record too short for its fields, and an OEM record.
  bmc.capture().sdr.insert(bmc.capture().sdr.begin() + 2,
                           {0x70, 0x00, 0x51, 0x01, 0x02, 0x20, 0x00});
  bmc.capture().sdr.push_back({0x71, 0x00, 0x51, 0xc0, 0x03, 0x57, 0x01, 0x00});
  SDRRepository repo;
  ASSERT_FALSE(repo.Refresh(kCtx, bmc));
  EXPECT_EQ(repo.stats().malformed, 1u);
  EXPECT_EQ(repo.stats().other, 2u);
  EXPECT_EQ(repo.sensors().size(), bmc.capture().sdr.size() - 3);
}

TEST(SDRRepositoryTest, AnEmptyRepositoryHasNoSensors) {
  CapturedBMC bmc = SimBMC();
  SDRRepository repo;
  ASSERT_FALSE(repo.Refresh(kCtx, bmc));
  bmc.capture().sdr.clear();
  bmc.TouchSDR();
  ASSERT_FALSE(repo.Refresh(kCtx, bmc));
  EXPECT_TRUE(repo.sensors().empty());
  EXPECT_EQ(repo.walks(), 2);
}

TEST(SDRRepositoryTest, ARepositoryThatLinksBackEnds) {
  CapturedBMC bmc = SimBMC();
  const uint16_t first = bmc.capture().sdr.front()[0] | bmc.capture().sdr.front()[1] << 8;
  // The last record names the first one as the next.
  Rewriting looping(bmc, [&](const Request& req, Response* out) {
    if (req.cmd == kCmdGetSDR && out->completionCode == 0 && out->data.size() >= 2 &&
        out->data[0] == 0xff && out->data[1] == 0xff) {
      out->data[0] = static_cast<uint8_t>(first);
      out->data[1] = static_cast<uint8_t>(first >> 8);
    }
  });
  SDRRepository repo;
  ASSERT_FALSE(repo.Refresh(kCtx, looping));
  EXPECT_TRUE(repo.stats().truncated);
  EXPECT_EQ(repo.stats().records, bmc.capture().sdr.size());
  EXPECT_EQ(repo.sensors().size(), bmc.capture().sdr.size() - 1);
}

TEST(SDRRepositoryTest, ErrorsKeepWhatWasRead) {
  CapturedBMC bmc = SimBMC();
  SDRRepository repo;
  ASSERT_FALSE(repo.Refresh(kCtx, bmc));
  std::vector<std::string> before = Names(repo);
  bmc.TouchSDR();
  int getSDR = 0;
  bmc.fail = [&](const Request& req) -> std::optional<util::Error> {
    if (req.cmd == kCmdGetSDR && ++getSDR == 5)
      return util::Error::New(util::Code::kDeadlineExceeded, "no answer");
    return std::nullopt;
  };
  util::Error err = repo.Refresh(kCtx, bmc);
  EXPECT_TRUE(err.Is(util::Code::kDeadlineExceeded));
  EXPECT_EQ(err.Text(), "Get SDR: no answer");
  EXPECT_EQ(Names(repo), before);

  bmc.fail = nullptr;
  // The repository info refused.
  Rewriting refusing(bmc, [](const Request&, Response* out) { out->completionCode = 0xc1; });
  EXPECT_EQ(repo.Refresh(kCtx, refusing).Text(), "Get SDR Repository Info: completion code 0xc1");
}

// A walk cut short goes on where it stopped at the next refresh of the same
// repository, and starts over when the repository changed in between.
TEST(SDRRepositoryTest, ACutWalkGoesOnWhereItStopped) {
  CapturedBMC whole = SimBMC();
  SDRRepository once;
  ASSERT_FALSE(once.Refresh(kCtx, whole));
  const int wholeWalk = whole.Count(0x0a, 0x23);

  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed in between" : "unchanged");
    CapturedBMC bmc = SimBMC();
    SDRRepository repo;
    int getSDR = 0;
    bmc.fail = [&](const Request& req) -> std::optional<util::Error> {
      if (req.cmd == kCmdGetSDR && ++getSDR == wholeWalk / 2)
        return util::Error::New(util::Code::kDeadlineExceeded, "no answer");
      return std::nullopt;
    };
    EXPECT_TRUE(repo.Refresh(kCtx, bmc).Is(util::Code::kDeadlineExceeded));
    EXPECT_TRUE(repo.sensors().empty());
    EXPECT_EQ(repo.walks(), 0);
    if (changed) bmc.TouchSDR();
    bmc.fail = nullptr;
    ASSERT_FALSE(repo.Refresh(kCtx, bmc));
    EXPECT_EQ(Names(repo), Names(once));
    EXPECT_EQ(repo.stats().records, once.stats().records);
    EXPECT_FALSE(repo.stats().truncated);
    EXPECT_EQ(repo.walks(), 1);
    // Going on costs the record it stopped in again (three requests at
    // most) and a reservation; starting over, the whole walk again.
    if (changed) {
      EXPECT_GE(bmc.Count(0x0a, 0x23), wholeWalk / 2 - 1 + wholeWalk);
    } else {
      EXPECT_GE(bmc.Count(0x0a, 0x23), wholeWalk);
      EXPECT_LE(bmc.Count(0x0a, 0x23), wholeWalk + 3);
      EXPECT_EQ(bmc.Count(0x0a, 0x22), 2);
    }
  }
}

}  // namespace
}  // namespace rmcp
