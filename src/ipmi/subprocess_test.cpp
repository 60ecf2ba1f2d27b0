#include "ipmi/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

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

TEST_F(SubprocessTest, LargeOutputIsCompleteAndHugeOutputIsCapped) {
  Outcome r = Shell(util::Context::Background(), "seq 1 200000");
  ASSERT_FALSE(r.err) << r.err.Text();
  std::string want;
  for (int i = 1; i <= 200000; ++i) want += std::to_string(i) + "\n";
  EXPECT_TRUE(r.output == want) << "got " << r.output.size() << " bytes, want " << want.size();

  // More than the cap: the child still runs to its end (it is never blocked
  // on a full pipe) and exits 0; what passed the cap is dropped.
  r = Shell(util::Context::Background(), "head -c 70000000 /dev/zero; echo tail");
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output.size(), Subprocess::kMaxOutput);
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
