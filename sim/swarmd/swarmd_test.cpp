/*
 * Tests the swarm's parts without sockets: the sim personality against data captured from
 * ipmi_sim, the options file round trip and the roster's rules, the generator's invariants and
 * determinism, raw-value conversion, and the channel and wire code fed hand-built datagrams. File
 * paths come from the CORVANE_SIM_DIR and CORVANE_TESTDATA macros. Channel wraps one Bmc with a
 * fixed model, credentials and clock, so a test can move time by editing its clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "bmc.h"
#include "model.h"
#include "personality.h"
#include "simfile.h"
#include "swarm.h"
#include "wire.h"

namespace swarm {
namespace {

// A fixed load time for the sim files and the generator, so SEL times can be compared exactly.
constexpr uint32_t kEpoch = 1797000000;  // 12/11/2026

// Reads the whole file as bytes; a missing file yields an empty string, which then fails the
// comparison.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A load error is reported as a test failure, after which std::get throws and ends that test.
Model SimModel(const std::string& table) {
  auto m = LoadSimBmc(std::string(CORVANE_SIM_DIR) + "/" + table,
                      std::string(CORVANE_SIM_DIR) + "/bmc.emu", kEpoch);
  if (auto* e = std::get_if<std::string>(&m)) ADD_FAILURE() << *e;
  return std::get<Model>(m);
}

// ipmi_sim's SDR repository for sim/'s BMC, dumped with "ipmitool sdr
// dump" (testdata/swarm/README.md): the sim personality gives the same
// records byte for byte, so ipmitool and FreeIPMI print the same.
TEST(SimPersonality, SdrRecordsAreIpmiSims) {
  // Each sensor table is checked against its own dump; records are numbered from 1 and
  // concatenated in order.
  for (auto [table, dump] :
       {std::pair{"sensors.tbl", "sim_default.sdr"}, {"sensors-vendor.tbl", "sim_vendor.sdr"}}) {
    Model m = SimModel(table);
    std::string ours;
    for (size_t i = 0; i < SdrCount(m); ++i) {
      Bytes r = SdrRecord(m, i, static_cast<uint16_t>(i + 1));
      ours.append(r.begin(), r.end());
    }
    EXPECT_EQ(ours, Read(std::string(CORVANE_TESTDATA) + "/swarm/" + dump)) << table;
  }
}

// The event log that ipmi_sim writes running sim/bmc.emu: sensor type,
// number, event direction and type, event data (captured with "ipmitool
// raw 0x0a 0x43" from sim/start's BMC).
TEST(SimPersonality, EventLogIsIpmiSims) {
  // Each row holds the sensor type, sensor number, event direction and type, and the three event
  // data bytes, in SEL order.
  const std::vector<std::array<uint8_t, 6>> want = {
      {0x10, 0x7f, 0x6f, 0x02, 0xff, 0xff}, {0x01, 0x12, 0x01, 0x57, 0x2a, 0x28},
      {0x04, 0x33, 0x01, 0x50, 0x08, 0x0f}, {0x04, 0x33, 0x01, 0x52, 0x08, 0x0a},
      {0x08, 0x5a, 0x6f, 0x03, 0xff, 0xff}, {0x02, 0x53, 0x01, 0x50, 0x00, 0x5a},
      {0x02, 0x53, 0x01, 0x52, 0x00, 0x55}, {0x0c, 0x70, 0x6f, 0xa0, 0x1a, 0x00},
      {0x0c, 0x70, 0x6f, 0xa3, 0x1a, 0x00},
  };
  Model m = SimModel("sensors.tbl");
  // ASSERT so that a wrong count stops the test before either vector is indexed past its end.
  ASSERT_EQ(m.sel.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const SelEntry& e = m.sel[i];
    EXPECT_EQ(e.id, i + 1);
    // Every entry carries the load time passed to LoadSimBmc.
    EXPECT_EQ(e.time, kEpoch);
    std::array<uint8_t, 6> got = {e.sensorType, e.sensorNumber, e.eventDirType,
                                  e.data[0],    e.data[1],      e.data[2]};
    EXPECT_EQ(got, want[i]) << "entry " << i + 1;
  }
  // The scenario's end state: no reading, AC lost, power and chassis bytes.
  for (const Sensor& s : m.sensors) {
    if (s.name == "NVME_Temp") {
      EXPECT_TRUE(s.noReading);
    }
    if (s.name == "PSU2_Status") {
      EXPECT_EQ(s.states, 0x0009);
    }
  }
  EXPECT_EQ(m.power, 276);
  EXPECT_EQ(m.chassis, (std::array<uint8_t, 4>{0x21, 0x00, 0x48, 0x00}));
  EXPECT_EQ(m.boardId, 0x0728);
}

TEST(SimPersonality, BadLinesNameFileAndLine) {
  for (auto [table, emu, want] : {
           std::tuple{"T 0x01 A 1 3 1 furlongs 1 0 48 - - - 85 90 95\n", "", "1: unknown unit"},
           {"X 0x01 A\n", "", "1: unknown line kind"},
           {"", "\nsensor_set_value 0x20 0 0x09 1 1\n", "2: no threshold sensor"},
           {"", "sel_clear 0x20\n", "1: command the swarm does not interpret"},
       }) {
    auto r = ParseSimBmc(table, emu, kEpoch);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << want;
    EXPECT_NE(std::get<std::string>(r).find(want), std::string::npos) << std::get<std::string>(r);
  }
}

TEST(Roster, RolesAreExactSharesAndAddressesStayOnLoopback) {
  Options o;
  o.count = 1000;
  o.share[static_cast<int>(Role::kAbsent)] = 0.05;
  o.share[static_cast<int>(Role::kSlow)] = 0.1;
  o.share[static_cast<int>(Role::kFewSlots)] = 0.0001;  // rounds to 0, still one
  auto r = Roster::Make(o);
  ASSERT_TRUE(std::holds_alternative<Roster>(r));
  const Roster& roster = std::get<Roster>(r);
  int n[kRoleCount] = {};
  for (uint32_t i = 0; i < roster.Count(); ++i) ++n[static_cast<int>(roster.RoleOf(i))];
  // With 1000 BMCs, 0.05 gives 50 absent and 0.1 gives 100 slow, while 0.0001 rounds to 0 and is
  // raised to 1, which leaves 1000 − 151 = 849 ok.
  EXPECT_EQ(n[static_cast<int>(Role::kAbsent)], 50);
  EXPECT_EQ(n[static_cast<int>(Role::kSlow)], 100);
  EXPECT_EQ(n[static_cast<int>(Role::kFewSlots)], 1);
  EXPECT_EQ(n[static_cast<int>(Role::kOk)], 849);
  // 0x7f010001 + 999 = 0x7f0103e8, which is 127.1.3.232.
  EXPECT_EQ(FormatAddress(roster.Address(999)), "127.1.3.232");
  // The wrong-password BMC holds another password than the list says.
  o.share[static_cast<int>(Role::kWrongPassword)] = 1;
  o.share[static_cast<int>(Role::kAbsent)] = o.share[static_cast<int>(Role::kSlow)] =
      o.share[static_cast<int>(Role::kFewSlots)] = 0;
  const Roster bad = std::get<Roster>(Roster::Make(o));
  EXPECT_NE(bad.BmcCredentials(0).password, bad.ListedPassword(0));

  for (auto [first, count] : {std::pair{"10.0.0.1", 1u},
                              {"127.255.255.250", 10u},
                              {"127.0.0.0", 1u},
                              {"126.255.255.255", 2u}}) {
    Options bad{};
    bad.first = *ParseAddress(first);
    bad.count = count;
    EXPECT_TRUE(std::holds_alternative<std::string>(Roster::Make(bad))) << first;
  }
}

// "truth" rebuilds the swarm from swarm.conf: every setting must survive.
TEST(Roster, SettingsSurviveTheirFile) {
  Options o;
  o.count = 12;
  o.first = 0x7f020304;
  o.port = 6230;
  o.seed = 99;
  o.epoch = kEpoch;
  // Shares of 0.01 to 0.06 are all non-zero and sum to 0.21, so every share line is written, read
  // back and valid.
  for (int r = 1; r < kRoleCount; ++r) o.share[r] = r / 100.0;
  o.slots = 5;
  o.fewSlots = 2;
  o.idleTimeout = 30.5;
  o.setupTimeout = 4;
  o.slowMs = 7;
  o.loss = 0.25;
  o.flapPeriod = 100;
  o.flapDown = 20;
  o.user = "ops";
  // The = inside the value checks that parsing splits only at the first =.
  o.password = "p=w";
  o.perBmcPasswords = o.vendorUsers = true;
  o.drift = false;
  o.personality = "sim";
  o.simTable = "/a/sensors.tbl";
  o.simEmu = "/a/bmc.emu";
  o.cacheSize = 9;
  Options back;
  ASSERT_EQ(ParseOptions(FormatOptions(o), back), std::nullopt);
  // Comparing the formatted text checks every written field, including doubles printed to 17
  // digits.
  EXPECT_EQ(FormatOptions(back), FormatOptions(o));
  EXPECT_NE(ParseOptions("colour=blue\n", back), std::nullopt);
}

TEST(Personality, GeneratedBmcsAreWellFormedAndRepeatable) {
  GenOptions g{42, kEpoch, true};
  size_t most = 0, least = 1000;
  std::set<uint32_t> manufacturers;
  for (uint32_t i = 0; i < 300; ++i) {
    Model m = Generate(g, i, 0x7f010001 + i);
    most = std::max(most, m.sensors.size());
    least = std::min(least, m.sensors.size());
    manufacturers.insert(m.manufacturer);
    std::set<std::string> names;
    std::set<std::pair<int, int>> keys;
    for (const Sensor& s : m.sensors) {
      EXPECT_LE(s.name.size(), 16u) << s.name;
      EXPECT_TRUE(names.insert(s.name).second) << "BMC " << i << " repeats " << s.name;
      EXPECT_TRUE(keys.insert({s.lun, s.number}).second) << s.name;
      EXPECT_TRUE(s.lun == 0 || s.lun == 1 || s.lun == 3);
      EXPECT_TRUE(s.number >= 1 && s.number <= 254);
      EXPECT_TRUE(s.entityInstance >= 1 && s.entityInstance <= 0x5f) << s.name;
      if (!s.threshold || s.noReading) continue;
      // Drift never changes what the sensor reports.
      uint8_t bits = ComparisonBits(s, s.raw);
      for (int t = 0; t < 3600; t += 7) EXPECT_EQ(ComparisonBits(s, RawAt(s, t)), bits) << s.name;
    }
    // SEL ids run 1, 2, 3 and so on, with non-decreasing times, all before the epoch.
    for (size_t k = 1; k < m.sel.size(); ++k) {
      EXPECT_EQ(m.sel[k].id, k + 1);
      EXPECT_GE(m.sel[k].time, m.sel[k - 1].time);
      EXPECT_LT(m.sel[k].time, kEpoch);
    }
  }
  EXPECT_GE(least, 20u);
  EXPECT_LE(most, 500u);
  EXPECT_GT(most, 254u);  // some boards need a second LUN
  EXPECT_EQ(manufacturers, (std::set<uint32_t>{10876, 674, 11, 19046}));

  // Concatenates every SDR record, each given record id 1, so only the model's content affects the
  // bytes.
  auto sdr = [](const Model& m) {
    Bytes all;
    for (size_t i = 0; i < SdrCount(m); ++i) Append(all, SdrRecord(m, i, 1));
    return all;
  };
  // The same seed and index give identical bytes, and another seed changes them.
  EXPECT_EQ(sdr(Generate(g, 7, 1)), sdr(Generate(g, 7, 1)));
  GenOptions other = g;
  other.seed = 43;
  EXPECT_NE(sdr(Generate(g, 7, 1)), sdr(Generate(other, 7, 1)));
}

TEST(Conversion, RawValuesRoundTripInEveryFormat) {
  struct Case {
    uint8_t format, linearization;
    int16_t m, b;
    int8_t bExp, rExp;
    double value;
    uint8_t raw;
  };
  // Each case follows the IPMI conversion y = L((M·x + B·10^bExp)·10^rExp): 60·98 = 5880; 0xf4 in
  // two's complement is −12; the ones' complement of 100 is −100, and −100·12·10^−2 = −12; 130 +
  // 10·10 = 230; 83·5/10 = 41.5; 7² = 49; √(25·64) = 40.
  for (const Case& c : {
           Case{kUnsigned, kLinear, 60, 0, 0, 0, 5880, 98},
           Case{kTwosComplement, kLinear, 1, 0, 0, 0, -12, 0xf4},
           Case{kOnesComplement, kLinear, 12, 0, 0, -2, -12, static_cast<uint8_t>(~100)},
           Case{kUnsigned, kLinear, 1, 10, 1, 0, 230, 130},  // B = 10 * 10^1 volts
           Case{kUnsigned, kLinear, 5, 0, 0, -1, 41.5, 83},  // half degrees
           Case{kUnsigned, kSquare, 1, 0, 0, 0, 49, 7},
           Case{kUnsigned, kSqrt, 25, 0, 0, 0, 40, 64},
       }) {
    Sensor s;
    s.format = c.format;
    s.linearization = c.linearization;
    s.m = c.m;
    s.b = c.b;
    s.bExp = c.bExp;
    s.rExp = c.rExp;
    // Both directions are checked: the value must encode to the raw byte, and the raw byte must
    // decode back to the value.
    EXPECT_EQ(ToRaw(s, c.value), c.raw) << c.value;
    EXPECT_NEAR(Convert(s, c.raw), c.value, 1e-9) << c.value;
  }
}

// --- The channel, below what the third-party clients check ---------------

struct Channel {
  // Generated without drift, so readings stay fixed during a test.
  Model model = Generate(GenOptions{1, kEpoch, false}, 0, 0x7f010001);
  Credentials cred{"admin", "secret", kAdmin};
  ChannelPolicy policy{60, 10};
  Bmc bmc;
  // Monotonic time 1000 s, 0 s since the epoch, and unix time kEpoch.
  Clock clock{1000, 0, kEpoch};

  std::vector<Bytes> Send(const Bytes& d) { return bmc.Handle(d, model, cred, policy, clock); }

  // An Open Session Request for cipher suite 3, or the status it got.
  uint8_t Open(uint32_t consoleId) {
    Bytes p = {0x01, 0x04, 0, 0};
    PutLe32(p, consoleId);
    p.insert(p.end(), {0x00, 0, 0, 8, 0x01, 0, 0, 0, 0x01, 0, 0, 8,
                       0x01, 0, 0, 0, 0x02, 0, 0, 8, 0x01, 0, 0, 0});
    auto r = Send(BuildIpmi20(kPayloadOpenSessionRequest, 0, 0, p, Signer{}));
    // 0xff means the request did not get exactly one reply, and 0xfe means a reply of another
    // payload type; otherwise the result is the response's status byte.
    if (r.size() != 1) return 0xff;
    auto f = ParseFrame(r[0]);
    return f && f->payloadType == kPayloadOpenSessionResponse ? f->payload[1] : 0xfe;
  }
};

// Two slots, and the policy's setup time-out of 10 s, so moving the clock on by 11 s frees
// sessions that were never finished.
TEST(Channel, SessionSlotsRunOutUntilTheSetupTimeOut) {
  Channel c;
  c.bmc.slots = 2;
  EXPECT_EQ(c.Open(11), 0x00);
  EXPECT_EQ(c.Open(11), 0x00);  // the same console asking again: the same slot
  EXPECT_EQ(c.Open(12), 0x00);
  EXPECT_EQ(c.Open(13), 0x01);  // insufficient resources to create a session
  c.clock.mono += 11;           // sessions never finished die first
  EXPECT_EQ(c.Open(13), 0x00);
}

TEST(Channel, MalformedDatagramsGetNoAnswer) {
  Channel c;
  Bytes ping = {0x06, 0x00, 0xff, 0x06, 0x00, 0x00, 0x11, 0xbe, 0x80, 0x07, 0x00, 0x00};
  EXPECT_EQ(c.Send(ping).size(), 1u);  // ASF presence ping: pong
  Bytes authCaps = BuildIpmi15(Bytes{0x20, 0x18, 0xc8, 0x81, 0x00, 0x38, 0x8e, 0x04, 0xb5});
  ASSERT_EQ(c.Send(authCaps).size(), 1u);
  Bytes badSum = authCaps;
  badSum.back() ^= 1;
  Bytes longer = BuildIpmi20(kPayloadOpenSessionRequest, 0, 0, Bytes(32, 0), Signer{});
  longer[14] = 0xff;  // payload length past the end
  Bytes unknownSession = BuildIpmi20(0xc0, 0x12345678, 1, Bytes(32, 0), Signer{});
  Bytes rakp1 = BuildIpmi20(kPayloadRakp1, 0, 0, Bytes(28, 0), Signer{});
  Bytes inSessionCommand = BuildIpmi15(Bytes{0x20, 0x18, 0xc8, 0x81, 0x00, 0x01, 0x7e});
  // None of these datagrams, from empty and truncated ones to a bad checksum, an overlong length,
  // an unknown session and a RAKP message, may get any reply.
  for (const Bytes& d : {Bytes{}, Bytes{0x06, 0x00, 0xff}, Bytes{0x06, 0x00, 0xff, 0x07}, badSum,
                         longer, unknownSession, rakp1}) {
    EXPECT_TRUE(c.Send(d).empty());
  }
  // A command outside a session is refused, not dropped: insufficient privilege.
  auto r = c.Send(inSessionCommand);
  ASSERT_EQ(r.size(), 1u);
  auto f = ParseFrame(r[0]);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload[6], 0xd4);
}

TEST(Wire, SignedDatagramsVerifyAndTamperingIsCaught) {
  Bytes key(20, 0x5a);
  // Several payload lengths, including zero, each built and verified with the same signer.
  for (size_t len : {0u, 1u, 2u, 3u, 16u, 33u}) {
    Bytes d = BuildIpmi20(0xc0, 7, 9, Bytes(len, 0xab), Signer{1, key, 12});
    auto f = ParseFrame(d);
    ASSERT_TRUE(f);
    EXPECT_TRUE(VerifyIntegrity(*f, Signer{1, key, 12})) << len;
    // Flipping one bit after building must make either parsing or the integrity check fail.
    d[16] ^= 0x01;
    f = ParseFrame(d);
    EXPECT_FALSE(f && VerifyIntegrity(*f, Signer{1, key, 12})) << len;
  }
}

}  // namespace
}  // namespace swarm
