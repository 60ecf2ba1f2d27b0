/*
 * Tests Client::Execute, ReadPasswordFile, CheckPasswordFile and QuoteOutput against a fake
 * ipmitool shell script that each test writes into a temporary directory. The fixture counts
 * starts through a "runs" file the script appends to, and counts retry pauses through the
 * InstantClock's recorded sleeps instead of sleeping. TearDown checks that a test left no extra
 * open descriptors, no child processes and no change to IPMI_PASSWORD in the test's own
 * environment. Each test compares the output, the error text and code, the number of starts and
 * the number of pauses against what Execute's retry loop gives for its settings.
 */
#include "ipmi/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/testutil.h"
#include "util/context.h"
#include "util/io.h"

namespace ipmi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test writes its own fake ipmitool into a temporary directory and
// points the client at it; pauses are counted, not slept; nothing may leak.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recorded so TearDown can show the password reached only the child's environment and was
    // never set in this process.
    had_password_ = getenv("IPMI_PASSWORD") != nullptr;
    // Baseline for TearDown: a pipe from the child or a password-file descriptor left open by
    // Execute would change the count.
    fds_ = testutil::CountOpenFds();
  }

  void TearDown() override {
    EXPECT_EQ(testutil::CountOpenFds(), fds_);
    // Every attempt's child, killed or not, must have been reaped by the time the test ends.
    EXPECT_EQ(testutil::Children(), std::vector<std::string>{});
    EXPECT_EQ(getenv("IPMI_PASSWORD") != nullptr, had_password_);
  }

  // The fake appends one line to `runs` per start, then runs `body`.
  void WriteFake(const std::string& body, fs::perms perms = fs::perms::owner_all) {
    // The script logs "run" before its body, so Runs counts each start even when the body fails,
    // hangs or is killed.
    std::string p = dir_.Write(
        "ipmitool", "#!/bin/sh\necho run >> '" + dir_.Path("runs") + "'\n" + body + "\n");
    fs::permissions(p, perms);
  }

  int Runs() {
    std::string s;
    (void)util::ReadFile(dir_.Path("runs"), &s);  // no file: no run
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }

  Client NewClient() {
    // Retries 0 means exactly one attempt; 2 s is far above what any fake needs unless it hangs.
    Client c("10.0.0.9", "admin", "pw", 2s, 0);
    c.program = dir_.Path("ipmitool");
    // With this clock, Pause's ticker returns at once and the 1 s period is recorded rather than
    // slept.
    c.clock = &clock_;
    return c;
  }

  size_t Pauses() {
    auto sleeps = clock_.Sleeps();
    // Every pause must be the 1 s retry pause; the total is cumulative over the test, so callers
    // that loop subtract an earlier count.
    for (auto d : sleeps) EXPECT_EQ(d, std::chrono::seconds(1));
    return sleeps.size();
  }

  testutil::TempDir dir_;
  testutil::InstantClock clock_;
  bool had_password_ = false;
  int fds_ = 0;
};

TEST_F(ClientTest, ArgumentVectorAndPassword) {
  WriteFake(
      "printf '[%s]\\n' \"$@\"\n"
      "echo \"pw=[$IPMI_PASSWORD] set=${IPMI_PASSWORD+yes}\"");
  struct Case {
    std::string host, user, password, command;
    std::vector<std::string> extra;
    std::string want;
  };
  // With Port 0, CipherSuite 0 and Privilege empty, Execute adds no -p, -C or -L, so this prefix
  // is the whole option part.
  const std::string head = "[-H]\n[10.0.0.9]\n[-U]\n[admin]\n[-E]\n[-I]\n[lanplus]\n";
  // The command string is split on any whitespace by util::Fields, so spaced, tabbed and
  // newline-ended forms give the same two words, while extra elements are appended untouched.
  const Case cases[] = {
      {"10.0.0.9", "admin", "pw", "mc info", {}, head + "[mc]\n[info]\npw=[pw] set=yes\n"},
      {"10.0.0.9", "admin", "pw", "  mc  info  ", {}, head + "[mc]\n[info]\npw=[pw] set=yes\n"},
      {"10.0.0.9", "admin", "pw", "\tmc \t info\n", {}, head + "[mc]\n[info]\npw=[pw] set=yes\n"},
      // Extra arguments stay whole, empty ones included.
      {"10.0.0.9",
       "admin",
       "pw",
       "sel list",
       {"two words", ""},
       head + "[sel]\n[list]\n[two words]\n[]\npw=[pw] set=yes\n"},
      // Option-like host and user are values, one argv element each; the
      // password is never on the command line, even when empty.
      {"-x",
       "-U",
       "",
       "mc info",
       {},
       "[-H]\n[-x]\n[-U]\n[-U]\n[-E]\n[-I]\n[lanplus]\n[mc]\n[info]\npw=[] set=yes\n"},
      {"h; rm -rf /",
       "$(id)",
       "s3cr t'$x\"",
       "chassis status",
       {},
       "[-H]\n[h; rm -rf /]\n[-U]\n[$(id)]\n[-E]\n[-I]\n[lanplus]\n[chassis]\n[status]\n"
       "pw=[s3cr t'$x\"] set=yes\n"},
  };
  for (const Case& c : cases) {
    Client client = NewClient();
    client.Host = c.host;
    client.User = c.user;
    client.Password = c.password;
    // A background context leaves Timeout as the only bound on the attempt.
    Result r = client.Execute(util::Context::Background(), c.command, c.extra);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.output, c.want) << "command \"" << c.command << "\"";
  }
}

TEST_F(ClientTest, PasswordFileIsReadAtEveryAttempt) {
  WriteFake("echo \"pw=[$IPMI_PASSWORD]\"");
  Client client = NewClient();
  client.Password = "";
  // Password is emptied so the output can only show the file's content; the trailing "\n" is
  // stripped by ReadPasswordFile.
  client.PasswordFile = dir_.Write("password", "first\n");
  util::Context bg = util::Context::Background();
  EXPECT_EQ(client.Execute(bg, "mc info").output, "pw=[first]\n");
  // "\r\n" is stripped too: first the '\n' is popped, then the '\r'.
  dir_.Write("password", "rotated\r\n");  // the next command takes the new one
  EXPECT_EQ(client.Execute(bg, "mc info").output, "pw=[rotated]\n");

  // With the file gone, both attempts (Retries 1) fail at open before any child starts, and since
  // that error is not a deadline there is no pause.
  fs::remove(client.PasswordFile);
  client.Retries = 1;
  Result r = client.Execute(bg, "mc info");
  // The message counts Retries, not attempts, and "Output: " ends empty because no child produced
  // anything.
  EXPECT_EQ(r.err.Text(), "command failed after 1 retries: password_file: open " +
                              client.PasswordFile + ": no such file or directory\nOutput: ");
  EXPECT_EQ(Runs(), 2);  // ipmitool is not started without its password
  EXPECT_EQ(Pauses(), 0u);

  // Caught while it is rewritten in place: no run with an empty password.
  dir_.Write("password", "");
  // An empty file also fails each attempt before the start, so the run count stays at the two
  // successful runs.
  r = client.Execute(bg, "mc info");
  EXPECT_EQ(r.err.Text(), "command failed after 1 retries: password_file: " + client.PasswordFile +
                              " holds no password\nOutput: ");
  EXPECT_EQ(Runs(), 2);
}

// On any error *password keeps its old value, because ReadPasswordFile assigns it only after every
// check has passed.
TEST(PasswordFileTest, WhatIsTheFileAndWhatIsNot) {
  testutil::TempDir dir;
  struct Case {
    std::string content, want, err;
  } cases[] = {
      {"pw", "pw", ""},
      {"pw\n", "pw", ""},
      {"pw\r\n", "pw", ""},
      {"pw\r", "pw", ""},
      {"pw\n\n", "pw\n", ""},  // one line break, no more
      {"pw\r\r", "pw\r", ""},
      {" pw \n", " pw ", ""},
      // ipmitool would try an empty password, a failed login to the BMC.
      {"", "", " holds no password"},
      {"\n", "", " holds no password"},
      {"\r\n", "", " holds no password"},
      {"\r", "", " holds no password"},
      {std::string("p\0w", 3), "", " holds a NUL byte"},
      {std::string(5000, 'p'), "", " is larger than 4 KiB"},
  };
  // Each case overwrites the same file, so the cases do not affect one another.
  for (const auto& c : cases) {
    std::string path = dir.Write("pw", c.content);
    std::string got = "untouched";
    util::Error err = ReadPasswordFile(path, &got);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(err.Text(), "password_file: " + path + c.err);
      EXPECT_EQ(got, "untouched");
    }
  }
  std::string got;
  // A directory can be opened read-only, so the refusal comes from the S_ISREG check after fstat.
  EXPECT_EQ(ReadPasswordFile(dir.path(), &got).Text(),
            "password_file: " + dir.path() + " is not a regular file");

  std::string path = dir.Write("pw", "secret\n");
  std::string warning;
  // Mode 0640 has no S_IROTH bit, so the warning stays empty.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(CheckPasswordFile(path, &warning));
  EXPECT_EQ(warning, "");
  // Adding others_read gives 0644, which the warning prints as "%04o" of st_mode & 07777.
  fs::permissions(path, fs::perms::others_read, fs::perm_options::add);
  EXPECT_FALSE(CheckPasswordFile(path, &warning));
  EXPECT_EQ(warning, "bmc password_file " + path +
                         " can be read by other users (mode 0644); make it 0600 or 0640");
  // The read error is returned as is; warning is cleared only after a successful read.
  EXPECT_THAT(CheckPasswordFile(dir.Path("missing"), &warning).Text(),
              ::testing::StartsWith("password_file: open "));
  // Rewrites the same file as path, so the start-up check fails just as an attempt would.
  dir.Write("pw", "\n");
  EXPECT_EQ(CheckPasswordFile(path, &warning).Text(),
            "password_file: " + path + " holds no password");
}

TEST_F(ClientTest, NamedOperations) {
  // shift 7 drops "-H host -U user -E -I lanplus", so the fake echoes only the command words each
  // named call passes.
  WriteFake("shift 7; echo \"$*\"");
  Client c = NewClient();
  util::Context bg = util::Context::Background();
  EXPECT_EQ(c.GetSensorData(bg).output, "sdr elist full\n");
  EXPECT_EQ(c.GetPowerMetrics(bg).output, "dcmi power reading\n");
  EXPECT_EQ(c.GetBMCInfo(bg).output, "mc info\n");
  EXPECT_EQ(c.GetNetworkStatus(bg).output, "lan print\n");
  EXPECT_EQ(c.GetChassisStatus(bg).output, "chassis status\n");
  EXPECT_EQ(c.GetSELList(bg).output, "sel list\n");
}

TEST_F(ClientTest, SuccessKeepsStderrInterleavedAndBytesUntouched) {
  // stdout and stderr arrive in one buffer in the order written, with the "\r" and the spaces kept
  // byte for byte.
  WriteFake("printf 'Warning\\r\\n' >&2; printf ' a  \\n'; printf 'SEL has no entries\\n' >&2");
  Result r = NewClient().Execute(util::Context::Background(), "sel list");
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "Warning\r\n a  \nSEL has no entries\n");
}

TEST_F(ClientTest, NonZeroExitThenSuccessWithoutPause) {
  // Only the first start, when the runs file has one line, exits 2; the second succeeds, and a
  // non-zero exit is not a deadline, so no pause.
  WriteFake(
      "if [ \"$(wc -l < \"$(dirname \"$0\")/runs\")\" -eq 1 ]; then echo first; exit 2; fi\n"
      "echo second");
  Client c = NewClient();
  // The loop returns on the first success, so only two of the four allowed attempts run.
  c.Retries = 3;
  Result r = c.Execute(util::Context::Background(), "mc info");
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "second\n");
  EXPECT_EQ(Runs(), 2);
  EXPECT_EQ(Pauses(), 0u);
}

TEST_F(ClientTest, FailuresAfterAllAttempts) {
  struct Case {
    const char* name;
    std::string fake;
    int64_t retries;
    util::Duration timeout;
    std::string want_err;
    util::Code want_code;
    int want_runs;
    size_t want_pauses;
  };
  // Traces: a zero Timeout makes attempt_ctx.Err() a deadline before any start, so all 3 attempts
  // pause; Retries -1 skips the loop, leaving the default error ("<nil>"); a grandchild keeping
  // the pipe open makes the attempt end at its deadline with the output read so far.
  const Case cases[] = {
      {"exit status, one attempt", "echo 'Error: Unable to establish'; exit 3", 0, 2s,
       "command failed after 0 retries: exit status 3\nOutput: Error: Unable to establish\n",
       util::Code::kUnknown, 1, 0},
      {"exit status, every attempt", "echo out; echo err >&2; exit 1", 2, 2s,
       "command failed after 2 retries: exit status 1\nOutput: out\nerr\n", util::Code::kUnknown, 3,
       0},
      {"hang killed at Timeout, pause after each", "echo waiting; exec sleep 10", 1, 200ms,
       "command failed after 1 retries: signal: killed\nOutput: waiting\n",
       util::Code::kDeadlineExceeded, 2, 2},
      {"zero Timeout: never started", "echo x", 2, 0s,
       "command failed after 2 retries: context deadline exceeded\nOutput: ",
       util::Code::kDeadlineExceeded, 0, 3},
      {"negative Retries: no attempt", "echo x", -1, 2s,
       "command failed after -1 retries: <nil>\nOutput: ", util::Code::kUnknown, 0, 0},
      {"grandchild holds the output open", "sleep 10 & echo started", 0, 200ms,
       "command failed after 0 retries: context deadline exceeded\nOutput: started\n",
       util::Code::kDeadlineExceeded, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its run count from zero.
    fs::remove(dir_.Path("runs"));
    size_t before = Pauses();
    WriteFake(c.fake);
    Client client = NewClient();
    client.Retries = c.retries;
    client.Timeout = c.timeout;
    Result r = client.Execute(util::Context::Background(), "mc info");
    // On failure the output field is empty; what the child printed survives only inside the error
    // text.
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.err.Text(), c.want_err);
    EXPECT_EQ(r.err.code(), c.want_code);
    EXPECT_EQ(Runs(), c.want_runs);
    EXPECT_EQ(Pauses() - before, c.want_pauses);
  }
}

TEST_F(ClientTest, CallerDeadlinePassingMidAttempt) {
  // As with the 300 s limit of "sel list": the running child is killed, and
  // every later attempt fails at once; each is followed by the pause.
  WriteFake("echo waiting; exec sleep 10");
  Client c = NewClient();
  c.Timeout = 10s;
  c.Retries = 2;
  // The attempt context derives from this 200 ms one, so the caller's deadline ends the first
  // child and makes both later attempts fail before starting; all three saw a deadline, hence
  // three pauses.
  Result r = c.Execute(util::Context::Background().WithTimeout(200ms), "sel list");
  EXPECT_EQ(r.err.Text(), "command failed after 2 retries: context deadline exceeded\nOutput: ");
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(Pauses(), 3u);
}

TEST_F(ClientTest, CancelledCallerContext) {
  WriteFake("touch \"$(dirname \"$0\")/started\"; exec sleep 10");
  Client c = NewClient();
  c.Timeout = 10s;
  c.Retries = 1;

  // Cancelled before: no child is started, no pause.
  util::Context before = util::Context::Background().WithCancel();
  // A cancelled context is not a deadline, so both attempts fail at once without starting a child
  // or pausing.
  before.Cancel();
  Result r = c.Execute(before, "mc info");
  EXPECT_EQ(r.err.Text(), "command failed after 1 retries: context canceled\nOutput: ");
  EXPECT_TRUE(r.err.Is(util::Code::kCanceled));
  EXPECT_EQ(Runs(), 0);

  // Cancelled while the first child runs: it is killed, the second attempt
  // fails at once; still no pause.
  util::Context during = util::Context::Background().WithCancel();
  // Waits up to 5 s for the fake's marker so the cancel lands while the child sleeps, not before
  // it starts.
  std::thread canceller([&] {
    for (int i = 0; i < 500 && !fs::exists(dir_.Path("started")); ++i)
      std::this_thread::sleep_for(10ms);
    during.Cancel();
  });
  r = c.Execute(during, "mc info");
  canceller.join();
  EXPECT_EQ(r.err.Text(), "command failed after 1 retries: context canceled\nOutput: ");
  EXPECT_TRUE(r.err.Is(util::Code::kCanceled));
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(Pauses(), 0u);
}

TEST_F(ClientTest, IpmitoolNotStartable) {
  Client c = NewClient();
  // A name without a slash is looked up on PATH.
  c.program = "corvane-no-such-program";
  Result r = c.Execute(util::Context::Background(), "mc info");
  EXPECT_EQ(r.err.Text(),
            "command failed after 0 retries: exec: \"corvane-no-such-program\": executable file "
            "not found in $PATH\nOutput: ");

  // Even root cannot execute a file without any execute bit.
  c = NewClient();
  // The fake is rewritten without execute bits, so the start fails with permission denied.
  WriteFake("echo x", fs::perms::owner_read | fs::perms::owner_write);
  r = c.Execute(util::Context::Background(), "mc info");
  EXPECT_EQ(r.err.Text(), "command failed after 0 retries: fork/exec " + dir_.Path("ipmitool") +
                              ": permission denied\nOutput: ");
  EXPECT_EQ(Pauses(), 0u);
}

TEST_F(ClientTest, HugeOutputIsAnErrorQuotedShort) {
  // 100 MiB of "mc info": over the limit, so no part of it is used, and the
  // error (which goes into a log line) quotes only its first few KiB.
  WriteFake("yes 'Firmware Revision : 1.0' | head -c 104857600");
  // The fake prints past the 16777216-byte output limit, and Execute turns that into an error
  // quoting the output.
  Result r = NewClient().Execute(util::Context::Background(), "mc info");
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(r.err.Is(util::Code::kOutputTooLarge)) << r.err.Text().substr(0, 200);
  // The quote is 4096 bytes (kQuoteLimit), so prefix, quote and note stay under 5000.
  EXPECT_LT(r.err.Text().size(), 5000u);
  EXPECT_THAT(r.err.Text(),
              ::testing::StartsWith("command failed after 0 retries: output over the limit of "
                                    "16777216 bytes\nOutput: Firmware Revision : 1.0\n"));
  // The ASCII output has no continuation bytes, so the cut stays at 4096: 16777216 − 4096 =
  // 16773120 bytes left out.
  EXPECT_THAT(r.err.Text(), ::testing::EndsWith("\n[16773120 more bytes left out]"));
}

// In the UTF-8 case, byte 3 (0xb8) is a continuation byte, so the cut backs up to 2; byte 2 (0xe6)
// is not, so it stops there, and 6 − 2 = 4 bytes are reported left out.
TEST(QuoteOutput, CutsOnACharacterBoundaryAndSaysHowMuchWasLeftOut) {
  // Output of exactly limit bytes is returned as is, since only size > limit is cut.
  EXPECT_EQ(QuoteOutput("short", 8), "short");
  EXPECT_EQ(QuoteOutput("exactly8", 8), "exactly8");
  // The cut is at 4, and 10 − 4 = 6 bytes are left out.
  EXPECT_EQ(QuoteOutput("0123456789", 4), "0123\n[6 more bytes left out]");
  // "温" is three bytes: a cut inside it moves back before it.
  EXPECT_EQ(QuoteOutput("ab\xe6\xb8\xa9z", 3), "ab\n[4 more bytes left out]");
}

TEST_F(ClientTest, ConcurrentCallsOnOneClient) {
  // The 50 ms sleep makes the six runs overlap; a const Client is enough because Execute is const.
  WriteFake("shift 7; sleep 0.05; echo \"$*\"");
  const Client c = NewClient();
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes only its own element, so the vector needs no lock.
      got[i] = c.Execute(util::Context::Background(), "word " + std::to_string(i)).output;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "word " + std::to_string(i) + "\n");
}

// One process, several BMCs: each Client runs with its own target.
TEST_F(ClientTest, SeveralClientsEachWithItsOwnTarget) {
  // $2 and $4 are the values after -H and -U.
  WriteFake("echo \"$2 $4 $IPMI_PASSWORD\"");
  Client a = NewClient(), b = NewClient();
  b.Host = "10.0.0.10";
  b.User = "root";
  b.Password = "other";
  EXPECT_EQ(a.Execute(util::Context::Background(), "mc info").output, "10.0.0.9 admin pw\n");
  EXPECT_EQ(b.Execute(util::Context::Background(), "mc info").output, "10.0.0.10 root other\n");
}

// A port other than ipmitool's own default goes in as -p, before the
// command words, where ipmitool reads options.
TEST_F(ClientTest, PortOption) {
  WriteFake("echo \"$*\"");
  // Port 0 and ipmitool's default 623 both add no -p.
  for (auto [port, want] : std::vector<std::pair<int, std::string>>{
           {0, "-H 10.0.0.9 -U admin -E -I lanplus mc info\n"},
           {623, "-H 10.0.0.9 -U admin -E -I lanplus mc info\n"},
           {6230, "-H 10.0.0.9 -p 6230 -U admin -E -I lanplus mc info\n"}}) {
    Client c = NewClient();
    c.Port = port;
    EXPECT_EQ(c.Execute(util::Context::Background(), "mc info").output, want) << port;
  }
}

// The cipher suite and the privilege level, when asked for, go in after the
// interface; by default nothing is added.
TEST_F(ClientTest, CipherSuiteAndPrivilegeOptions) {
  WriteFake("echo \"$*\"");
  struct Case {
    int suite;
    std::string privilege, want;
  };
  for (const Case& c : std::vector<Case>{
           {0, "", "-H 10.0.0.9 -U admin -E -I lanplus mc info\n"},
           {17, "", "-H 10.0.0.9 -U admin -E -I lanplus -C 17 mc info\n"},
           {3, "OPERATOR", "-H 10.0.0.9 -U admin -E -I lanplus -C 3 -L OPERATOR mc info\n"},
           {0, "USER", "-H 10.0.0.9 -U admin -E -I lanplus -L USER mc info\n"}}) {
    Client cl = NewClient();
    cl.CipherSuite = c.suite;
    cl.Privilege = c.privilege;
    EXPECT_EQ(cl.Execute(util::Context::Background(), "mc info").output, c.want) << c.want;
  }
}

// With a limiter, no more children run than it has slots, and an attempt
// refused by a full queue starts no child and does not pause.
TEST_F(ClientTest, LimiterBoundsChildren) {
  WriteFake(
      "d=$(dirname \"$0\"); echo x >> \"$d/live\"; n=$(wc -l < \"$d/live\");"
      " echo \"$n\" >> \"$d/seen\"; sleep 0.2; sed -i '$d' \"$d/live\"");
  // Two slots and a queue of eight: of the six callers, two run and up to four wait.
  ChildLimiter limiter(2, 8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      Client c = NewClient();
      c.limiter = &limiter;
      EXPECT_FALSE(c.Execute(util::Context::Background(), "mc info").err);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Runs(), 6);
  // Peak is the limiter's own highest running count, so it proves that at most two children ran at
  // once.
  EXPECT_LE(limiter.Peak(), 2);
  EXPECT_EQ(limiter.Running(), 0);

  // One slot and no queue: the test takes the only slot itself, so Execute's Acquire finds it full
  // with waiting_ ≥ 0 and gets kResourceExhausted.
  ChildLimiter full(1, 0);
  ASSERT_FALSE(full.Acquire(util::Context::Background()));
  Client c = NewClient();
  c.limiter = &full;
  c.Retries = 2;
  Result r = c.Execute(util::Context::Background(), "mc info");
  EXPECT_TRUE(r.err.Is(util::Code::kResourceExhausted)) << r.err.Text();
  // All three attempts were refused before starting a child; a refusal is not a deadline, so there
  // is no pause.
  EXPECT_EQ(Runs(), 6);
  EXPECT_EQ(Pauses(), 0u);
  // Gives back the slot the test took so the limiter ends balanced.
  full.Release();
}

}  // namespace
}  // namespace ipmi
