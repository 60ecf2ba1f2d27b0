#include "ipmi/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/testutil.h"
#include "util/context.h"
#include "util/strings.h"

namespace ipmi {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  util::Error err;
  std::string output;
};

Outcome Shell(const util::Context& ctx, const std::string& script,
              const std::vector<std::string>& extra_env = {}) {
  Subprocess p;
  util::Error err = p.Start("sh", {"-c", script}, extra_env);
  if (err) return {err, ""};
  err = p.Finish(ctx);
  return {err, p.output()};
}

// A killed grandchild may linger as a zombie until its new parent reaps it.
bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

std::set<std::string> OpenPipes(const std::string& fd_dir) {
  std::set<std::string> pipes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("pipe:", 0) == 0) pipes.insert(target);
  }
  return pipes;
}

// Every test must leave no descriptor open and no child unreaped.
class SubprocessTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_ = testutil::CountOpenFds(); }
  void TearDown() override {
    EXPECT_EQ(testutil::CountOpenFds(), fds_);
    EXPECT_EQ(testutil::Children(), std::vector<std::string>{});
  }
  int fds_ = 0;
};

TEST_F(SubprocessTest, StdoutAndStderrInterleaveInWriteOrder) {
  Outcome r =
      Shell(util::Context::Background(), "echo out1; echo err1 >&2; printf out2; echo err2 >&2");
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "out1\nerr1\nout2err2\n");
}

TEST_F(SubprocessTest, ExitStatusWording) {
  struct Case {
    std::string script;
    std::string want;  // "<nil>" for success
  };
  const Case cases[] = {
      {"exit 0", "<nil>"},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shell(util::Context::Background(), c.script).err.Text(), c.want) << c.script;
  }
}

TEST_F(SubprocessTest, StdinIsDevNull) {
  Outcome r = Shell(util::Context::Background(), "if read x; then echo got; else echo eof; fi");
  EXPECT_EQ(r.output, "eof\n");
}

TEST_F(SubprocessTest, ExtraVariableOnlyInTheChild) {
  ASSERT_EQ(setenv("CORVANE_TEST_VAR", "parent", 1), 0);
  Outcome r =
      Shell(util::Context::Background(), "echo \"$CORVANE_TEST_VAR|$CORVANE_TEST_NEW|$HOME\"",
            {"CORVANE_TEST_VAR=child value", "CORVANE_TEST_NEW="});
  EXPECT_EQ(r.output, "child value||" + std::string(getenv("HOME") ? getenv("HOME") : "") + "\n");
  EXPECT_STREQ(getenv("CORVANE_TEST_VAR"), "parent");
  EXPECT_EQ(getenv("CORVANE_TEST_NEW"), nullptr);
  unsetenv("CORVANE_TEST_VAR");

  // Set but empty, as opposed to unset.
  r = Shell(util::Context::Background(), "echo ${CORVANE_TEST_NEW+set}", {"CORVANE_TEST_NEW="});
  EXPECT_EQ(r.output, "set\n");
}

TEST_F(SubprocessTest, ProgramNotFound) {
  Subprocess p;
  util::Error err = p.Start("corvane-no-such-program", {}, {});
  EXPECT_EQ(err.Text(), "exec: \"corvane-no-such-program\": executable file not found in $PATH");
}

TEST_F(SubprocessTest, KilledAtDeadline) {
  struct Case {
    const char* name;
    std::string script;
    std::string want_output;
  };
  const Case cases[] = {
      {"sleeps", "echo before; exec sleep 10", "before\n"},
      // Output at EOF does not mean the child is done: the wait for its exit
      // is bounded too.
      {"closes its output", "echo before; exec >&- 2>&-; sleep 10", "before\n"},
  };
  for (const Case& c : cases) {
    Outcome r = Shell(util::Context::Background().WithTimeout(200ms), c.script);
    EXPECT_EQ(r.err.Text(), "signal: killed") << c.name;
    EXPECT_EQ(r.output, c.want_output) << c.name;
  }
}

TEST_F(SubprocessTest, ExpiredContextKillsAtOnce) {
  Outcome r = Shell(util::Context::Background().WithTimeout(0s), "echo never; sleep 10");
  EXPECT_EQ(r.err.Text(), "signal: killed");
}

TEST_F(SubprocessTest, CancelFromAnotherThreadWakesTheWait) {
  // No deadline: only the cancel descriptor can end the wait before the
  // child's own 10 s, and then the child would have exited 0.
  util::Context ctx = util::Context::Background().WithCancel();
  Subprocess p;
  ASSERT_FALSE(p.Start("sh", {"-c", "echo started; exec sleep 10"}, {}));
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  util::Error err = p.Finish(ctx);
  canceller.join();
  EXPECT_EQ(err.Text(), "signal: killed");
}

TEST_F(SubprocessTest, GrandchildHoldingThePipeDoesNotHoldUsUp) {
  // The child exits 0 at once, but the grandchild keeps the write end open:
  // its output may be incomplete, so the deadline's error is reported, and
  // the grandchild dies with the child's process group.
  Outcome r = Shell(util::Context::Background().WithTimeout(200ms), "sleep 10 & echo $!");
  EXPECT_EQ(r.err.Text(), "context deadline exceeded");
  pid_t grandchild = std::atoi(r.output.c_str());
  ASSERT_GT(grandchild, 0) << r.output;
  for (int i = 0; i < 100 && Alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(grandchild));
}

TEST_F(SubprocessTest, GrandchildOutsideTheGroupIsLeftButNotWaitedFor) {
  // setsid takes the grandchild out of reach of the group kill; we still
  // stop reading when the child is killed.
  Outcome r = Shell(util::Context::Background().WithTimeout(200ms),
                    "setsid sleep 3 & echo $!; exec sleep 10");
  EXPECT_EQ(r.err.Text(), "signal: killed");
  pid_t grandchild = std::atoi(r.output.c_str());
  if (grandchild > 0) kill(grandchild, SIGKILL);
}

TEST_F(SubprocessTest, LargeOutputIsCompleteAndOutputOverTheLimitIsAnError) {
  Outcome r = Shell(util::Context::Background(), "seq 1 200000");
  ASSERT_FALSE(r.err) << r.err.Text();
  std::string want;
  for (int i = 1; i <= 200000; ++i) want += std::to_string(i) + "\n";
  EXPECT_TRUE(r.output == want) << "got " << r.output.size() << " bytes, want " << want.size();

  // Exactly the limit is fine; one byte more is an error, whatever the exit
  // status, and the child is killed rather than read to its end.
  for (const auto& [script, over] : std::vector<std::pair<std::string, bool>>{
           {"head -c 1000 /dev/zero", false},
           {"head -c 1001 /dev/zero", true},
           {"head -c 5000 /dev/zero; exec sleep 10", true},
       }) {
    Subprocess p(1000);
    ASSERT_FALSE(p.Start("sh", {"-c", script}, {}));
    util::Error err = p.Finish(util::Context::Background());
    EXPECT_EQ(err.Is(util::Code::kOutputTooLarge), over) << script << ": " << err.Text();
    if (over) {
      EXPECT_EQ(err.Text(), "output over the limit of 1000 bytes");
    }
    EXPECT_EQ(p.output().size(), 1000u) << script;
  }
}

TEST(OutputBudgetTest, ReserveOfEachChildThenOneSharedPool) {
  OutputBudget b(100, 1000);
  size_t a = 0, c = 0, small = 0;
  EXPECT_TRUE(b.Resize(&a, 100));  // within the reserve: the pool is untouched
  EXPECT_EQ(b.SharedInUse(), 0u);
  EXPECT_TRUE(b.Resize(&a, 700));
  EXPECT_TRUE(b.Resize(&c, 500));
  EXPECT_EQ(b.SharedInUse(), 1000u);
  EXPECT_FALSE(b.Resize(&c, 501));  // nothing left
  EXPECT_EQ(c, 500u);
  EXPECT_TRUE(b.Resize(&small, 100));  // a reserve is there whatever the others hold
  EXPECT_TRUE(b.Resize(&a, 50));       // shrinking gives back to the pool
  EXPECT_EQ(b.SharedInUse(), 400u);
  EXPECT_TRUE(b.Resize(&c, 1100));
  EXPECT_FALSE(b.Resize(&a, 101));
  for (size_t* held : {&a, &c, &small}) EXPECT_TRUE(b.Resize(held, 0));
  EXPECT_EQ(b.SharedInUse(), 0u);
  EXPECT_EQ(b.SharedPeak(), 1000u);
}

// Hostile children that hold the whole pool cost a healthy small output
// nothing; a large one fails at once, as an output over its own limit does,
// and succeeds once the pool is free again.
TEST_F(SubprocessTest, OutputsOfAllChildrenStayWithinTheSharedBudget) {
  OutputBudget budget(64 << 10, 1 << 20);
  auto run = [&](const std::string& script) {
    Subprocess p(Subprocess::kMaxOutput, &budget);
    EXPECT_FALSE(p.Start("sh", {"-c", script}, {}));
    Outcome o{p.Finish(util::Context::Background()), p.TakeOutput()};
    return o;
  };
  size_t hostile = 0;
  ASSERT_TRUE(budget.Resize(&hostile, (64 << 10) + (1 << 20)));

  Outcome small = run("head -c 60000 /dev/zero");
  EXPECT_FALSE(small.err) << small.err.Text();
  EXPECT_EQ(small.output.size(), 60000u);
  // Killed as soon as it passes its reserve, not read to its end.
  Outcome large = run("head -c 300000 /dev/zero; exec sleep 30");
  EXPECT_TRUE(large.err.Is(util::Code::kOutputTooLarge)) << large.err.Text();
  EXPECT_EQ(large.err.Text(), "output over the limit of 1048576 bytes shared by all ipmitool runs");
  EXPECT_LE(large.output.size(), size_t{64 << 10});

  ASSERT_TRUE(budget.Resize(&hostile, 0));
  large = run("head -c 300000 /dev/zero");
  EXPECT_FALSE(large.err) << large.err.Text();
  EXPECT_EQ(large.output.size(), 300000u);
  // Taken outputs and finished children are no longer counted.
  EXPECT_EQ(budget.SharedInUse(), 0u);
  EXPECT_GT(budget.SharedPeak(), 0u);
}

TEST_F(SubprocessTest, ChildGetsOnlyItsStandardDescriptors) {
  // Descriptors made elsewhere in the process without close-on-exec, as a
  // listening socket or a client's connection may be.
  int file = open("/dev/null", O_RDONLY);
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  Outcome r = Shell(util::Context::Background(), "ls /proc/$$/fd");
  close(file);
  close(sock);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "0\n1\n2\n");
}

TEST_F(SubprocessTest, ResourceExhaustionIsTheExportersOwnError) {
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 3;  // no new descriptor at all
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Subprocess p;
  util::Error err = p.Start("sh", {"-c", "true"}, {});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(err.Is(util::Code::kResourceExhausted)) << err.Text();
  EXPECT_EQ(err.Text(), "exec: \"sh\": pipe: too many open files");
}

TEST_F(SubprocessTest, ScriptWithAMissingInterpreterSaysSo) {
  testutil::TempDir dir;
  std::string script = dir.Write("ipmitool", "#!/no/such/interpreter -x\necho hi\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Subprocess p;
  util::Error err = p.Start(script, {}, {});
  EXPECT_EQ(err.Text(), "fork/exec " + script +
                            ": no such file or directory (its interpreter \"/no/such/interpreter\" "
                            "does not exist)");
}

// The process-wide refusal that StopChildren leaves behind is tried in a
// child process of the test, so that later tests can still start children.
TEST(StopChildrenDeathTest, KillsRunningChildrenAndRefusesNewOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Subprocess p;
        if (p.Start("sh", {"-c", "exec sleep 30"}, {})) _exit(2);
        util::Error finished;
        std::thread owner([&] { finished = p.Finish(util::Context::Background()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        StopChildren(std::chrono::seconds(5));
        owner.join();
        if (finished.Text() != "signal: killed" || !finished.Is(util::Code::kCanceled)) _exit(3);
        if (!testutil::Children().empty()) _exit(4);
        Subprocess later;
        util::Error err = later.Start("sh", {"-c", "true"}, {});
        if (!err.Is(util::Code::kCanceled)) _exit(5);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The process ends right after StopChildren, so no start may still be under
// way when it returns: a child spawned then would outlive the process with
// nobody left to kill it. Threads start children as fast as they can while
// the stop comes (a long search path makes each start slow); a start that
// succeeds after StopChildren has returned is such a child.
TEST(StopChildrenDeathTest, NoStartSucceedsAfterTheStopReturned) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The gap is narrow: a few rounds, each in a process of its own.
  for (int round = 0; round < 3 && !HasFailure(); ++round) {
    EXPECT_EXIT(
        {
          std::string path;
          for (int i = 0; i < 3000; ++i) path += "/nonexistent/" + std::to_string(i) + ":";
          setenv("PATH", (path + getenv("PATH")).c_str(), 1);
          std::atomic<bool> returned{false};
          std::atomic<int> late{0};
          std::vector<std::thread> starters;
          for (int i = 0; i < 2; ++i) {
            starters.emplace_back([&] {
              util::Context gone = util::Context::Background().WithCancel();
              gone.Cancel();
              for (;;) {
                Subprocess p;
                if (p.Start("sleep", {"30"}, {})) return;  // refused: the stop began
                // Until this child is reaped StopChildren cannot return (its
                // limit is far off), so it returned before the child was known.
                if (returned) ++late;
                (void)p.Finish(gone);
              }
            });
          }
          std::this_thread::sleep_for(100ms);
          StopChildren(std::chrono::seconds(30));
          returned = true;
          for (auto& t : starters) t.join();
          if (late > 0) _exit(3);
          if (!testutil::Children().empty()) _exit(4);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(LookPathTest, FollowsTheSearchPath) {
  namespace fs = std::filesystem;
  testutil::TempDir dir;
  fs::create_directories(dir.Path("bin"));
  fs::create_directories(dir.Path("noexec"));
  fs::create_directories(dir.Path("isdir/ipmitool"));
  fs::permissions(dir.Write("bin/ipmitool", "#!/bin/sh\n"), fs::perms::owner_all);
  fs::permissions(dir.Write("noexec/ipmitool", "#!/bin/sh\n"),
                  fs::perms::owner_read | fs::perms::owner_write);
  const std::string bin = dir.Path("bin"), noexec = dir.Path("noexec"), isdir = dir.Path("isdir");

  // Relative elements are looked at from the working directory: the test's
  // own, which is set to the temporary directory here.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  struct Case {
    std::string path, found, err;
  } cases[] = {
      {"/nonexistent:" + isdir + ":" + bin, bin + "/ipmitool", ""},
      {"", "", "exec: \"ipmitool\": executable file not found in $PATH"},
      {"/nonexistent", "", "exec: \"ipmitool\": executable file not found in $PATH"},
      {noexec, "", "exec: \"ipmitool\": permission denied"},
      {noexec + ":" + bin, bin + "/ipmitool", ""},
      // An empty element, or a relative one, that holds the program is
      // refused, even when an absolute one later on holds it too.
      {"bin:" + bin, "",
       "exec: \"ipmitool\": cannot run executable found relative to current directory"},
      {"/nonexistent::" + bin, bin + "/ipmitool", ""},
  };
  for (const Case& c : cases) {
    std::string found;
    util::Error err = LookPath("ipmitool", c.path, &found);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.path;
    if (!err) {
      EXPECT_EQ(found, c.found) << c.path;
    }
  }
  // The empty element means the working directory itself.
  fs::current_path(bin);
  std::string found;
  EXPECT_EQ(LookPath("ipmitool", "/nonexistent::/usr/bin", &found).Text(),
            "exec: \"ipmitool\": cannot run executable found relative to current directory");
  // A name with a slash is taken as it is.
  EXPECT_FALSE(LookPath("./ipmitool", "", &found));
  EXPECT_EQ(found, "./ipmitool");
  fs::current_path(old_cwd);
}

TEST_F(SubprocessTest, ConcurrentSpawnsDoNotLeakPipesIntoEachOther) {
  // Each child lists its own descriptors. A pipe made by a concurrent Start
  // without close-on-exec would show up as a second pipe. Pipes that this
  // test process inherited from whoever started it are not ours to judge.
  const std::set<std::string> inherited = OpenPipes("/proc/self/fd");
  constexpr int kThreads = 6, kRuns = 8;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures, &inherited] {
      for (int i = 0; i < kRuns; ++i) {
        Outcome r = Shell(util::Context::Background(),
                          "for f in /proc/$$/fd/*; do readlink $f; done; true");
        std::set<std::string> pipes;
        for (const std::string& line : util::Split(r.output, "\n"))
          if (line.rfind("pipe:", 0) == 0 && !inherited.count(line)) pipes.insert(line);
        if (r.err || pipes.size() != 1) failures[t].push_back(r.err.Text() + ": " + r.output);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], std::vector<std::string>{});
}

}  // namespace
}  // namespace ipmi
