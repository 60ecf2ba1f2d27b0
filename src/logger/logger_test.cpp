/*
 * Tests the logger through its public functions only. Each test starts from ResetForTesting,
 * installs a fake clock and an in-memory writer, and pins the time zone, because file time stamps
 * carry the local offset and TZ is process-wide. The tests then compare exact text: template lines
 * written to the file writer, and key=value or terminal lines captured from standard error. They
 * also cover level parsing and filtering, writer failures, serialised writes from several threads,
 * and the once-per-second summary of repeated entries.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "testing/testutil.h"

namespace logger {
namespace {

// Keeps every entry; can be told to fail.
class MemWriter : public Writer {
 public:
  // Appends each entry unless fail_ is set; on failure the written count stays 0 and the entry is
  // not kept.
  util::Error Write(std::string_view entry, size_t* written) override {
    // exchange returns the previous flag, so true here means another Write had not yet finished;
    // EntriesNeverOverlap asserts that this never happens.
    if (busy_.exchange(true)) overlapped_ = true;
    *written = 0;
    util::Error err = fail_;
    if (!err) {
      entries_.emplace_back(entry);
      *written = entry.size();
    }
    busy_ = false;
    return err;
  }
  // entries_ has no lock of its own, so tests read it only after all writing threads are joined.
  std::vector<std::string> entries_;
  util::Error fail_;
  std::atomic<bool> busy_{false};
  bool overlapped_ = false;
};

// tzset makes the C library reread TZ at once; without it, local-time conversion could keep the
// previous zone.
void SetTZ(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

class LoggerTest : public ::testing::Test {
 protected:
  // ResetForTesting runs before the fake clock is installed, so the clock set afterwards stays in
  // force for the test; TearDown passes nullptr to return to the real clock.
  void SetUp() override {
    SetTZ("UTC");
    ResetForTesting();
    SetClockForTesting(&clock_);
    writer_ = std::make_shared<MemWriter>();
  }
  void TearDown() override {
    ResetForTesting();
    SetClockForTesting(nullptr);
    SetTZ("UTC");
  }

  util::FakeClock clock_;  // 2025-12-17 00:00:00 UTC
  std::shared_ptr<MemWriter> writer_;
  // Its Stderr and Stdout give what the logger sent to those streams during the test.
  testutil::LogCatcher log_;
};

// Builds the caller tag as the template form prints it; callers take __LINE__ + 1 right before the
// logging call, so the default SourceLocation argument lands on that line.
std::string Loc(int line) { return std::string("[") + __FILE__ + ":" + std::to_string(line) + "]"; }

TEST_F(LoggerTest, FileLineForm) {
  Init(writer_, "debug");
  // With nine nanosecond digits all significant, the time stamp shows .123456789.
  clock_.Advance(std::chrono::nanoseconds(123456789));
  int l1 = __LINE__ + 1;
  Info("Server is running on 127.0.0.1:8080");
  // The step is 120000000 - 123456789 = -3456789 ns, which leaves 0.12 s; the file form trims
  // trailing zeros and prints .12.
  clock_.Advance(std::chrono::nanoseconds(120000000 - 123456789));
  int l2 = __LINE__ + 1;
  // The error field never appears in the expected line, so the file form leaves error-valued
  // fields out and prints the others as key=value before two spaces and the message.
  Error("Failed to encode healthz response", {{"method", std::string("GET")},
                                              {"path", std::string("/healthz")},
                                              {"error", util::Error::New("boom")}});
  int l3 = __LINE__ + 1;
  // The message's own line feed is kept and another is added, so the entry ends with two.
  Debug("ratelimit init\n");
  ASSERT_EQ(writer_->entries_.size(), 3u);
  EXPECT_EQ(writer_->entries_[0], "[INFO] 2025-12-17T00:00:00.123456789Z  " + Loc(l1) +
                                      ":  Server is running on 127.0.0.1:8080\n");
  EXPECT_EQ(writer_->entries_[1],
            "[ERROR] 2025-12-17T00:00:00.12Z  " + Loc(l2) +
                ": method=GET path=/healthz  Failed to encode healthz response\n");
  EXPECT_EQ(writer_->entries_[2],
            "[DEBUG] 2025-12-17T00:00:00.12Z  " + Loc(l3) + ":  ratelimit init\n\n");
  EXPECT_EQ(log_.Stderr(), "") << "nothing goes to standard error once the file is set";
}

TEST_F(LoggerTest, FileLineFormOffsetsAndFieldKinds) {
  // In POSIX TZ syntax, "CST-8" means eight hours east of UTC, so entries show +08:00 and a time
  // field prints in local time with a numeric offset and the zone name.
  SetTZ("CST-8");
  Init(writer_, "info");
  util::WallTime at = clock_.WallNow();
  int line = __LINE__ + 1;
  // Booleans print as true, integers in decimal, and strings unquoted even when they contain a
  // space.
  Warn("m", {{"ok", true}, {"n", int64_t(-5)}, {"at", at}, {"s", std::string("a b")}});
  ASSERT_EQ(writer_->entries_.size(), 1u);
  EXPECT_EQ(writer_->entries_[0], "[WARNING] 2025-12-17T08:00:00+08:00  " + Loc(line) +
                                      ": ok=true n=-5 at=2025-12-17 08:00:00 +0800 CST s=a b  m\n");
}

TEST_F(LoggerTest, LevelRules) {
  struct Case {
    const char* name;
    Level want;
    // warned is the lower-cased name that the first warning entry echoes back.
    const char* warned;  // nullptr: no warning entries
  };
  const Case cases[] = {
      {"info", Level::Info, nullptr},
      {"INFO", Level::Info, nullptr},
      {"Info", Level::Info, nullptr},
      {"warn", Level::Warning, nullptr},
      {"debug", Level::Debug, nullptr},
      {"DEBUG", Level::Debug, nullptr},
      {"warning", Level::Warning, "warning"},
      {"", Level::Warning, ""},
      {"error", Level::Warning, "error"},
      {"Trace", Level::Warning, "trace"},
      // Lower-cased as Unicode text, not only ASCII: İ lowers to a plain i.
      {"\xc4\xb0NFO", Level::Info, nullptr},
      {"\xc3\x9cNKNOWN", Level::Warning, "\xc3\xbcnknown"},
  };
  for (const Case& c : cases) {
    // The warnings for an unknown name go to the writer, so each case starts from an empty list.
    writer_->entries_.clear();
    Init(writer_, c.name);
    EXPECT_EQ(CurrentLevel(), c.want) << c.name;
    if (c.warned == nullptr) {
      EXPECT_TRUE(writer_->entries_.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(writer_->entries_.size(), 2u) << c.name;
    EXPECT_NE(writer_->entries_[0].find(std::string("]:  unknown log level: ") + c.warned +
                                        ", use default level: warn\n"),
              std::string::npos)
        << writer_->entries_[0];
    // rfind with position 0 is a starts-with check: the warning is itself written at WARNING
    // level.
    EXPECT_EQ(writer_->entries_[0].rfind("[WARNING] ", 0), 0u);
    EXPECT_NE(writer_->entries_[1].find("]:  support level is [debug,info,warn]\n"),
              std::string::npos);
  }
}

TEST_F(LoggerTest, LevelFilters) {
  // At warn, Debug and Info are dropped, so two of the four calls are written.
  Init(writer_, "warn");
  Debug("d");
  Info("i");
  Warn("w");
  Error("e");
  EXPECT_EQ(writer_->entries_.size(), 2u);
  writer_->entries_.clear();
  Init(writer_, "info");
  Debug("d");
  Info("i");
  EXPECT_EQ(writer_->entries_.size(), 1u);
}

TEST_F(LoggerTest, KeyValueForm) {
  InitDefaultLog();
  Info("info version: 1.0.0\n");
  Info("CommonConfig");
  // An empty message omits msg= entirely, leaving only the level.
  Warn("");
  Error("Failed to write healthz response to client", {{"path", std::string("/a b")},
                                                       {"method", std::string("GET")},
                                                       {"error", util::Error::New("broken pipe")},
                                                       {"n", int64_t(3)},
                                                       {"e", std::string("")}});
  Info("say \"hi\"\tnow\\");
  Info("a-b.c/d@e^f_g+h");
  // Fields come after msg, sorted by key (e, error, method, n, path). An empty value prints bare
  // as e=. Values with spaces, quotes, tabs or line feeds are quoted with backslash escapes, while
  // - . / @ ^ _ + leave a value unquoted.
  EXPECT_EQ(
      log_.Stderr(),
      "level=info msg=\"info version: 1.0.0\\n\"\n"
      "level=info msg=CommonConfig\n"
      "level=warning\n"
      "level=error msg=\"Failed to write healthz response to client\" e= error=\"broken pipe\" "
      "method=GET n=3 path=\"/a b\"\n"
      "level=info msg=\"say \\\"hi\\\"\\tnow\\\\\"\n"
      "level=info msg=a-b.c/d@e^f_g+h\n");
}

TEST_F(LoggerTest, KeyValueFormEscapesWhatIsNotPrintable) {
  InitDefaultLog();
  // No-break space, line separator, zero width space, private use.
  Warn(
      "Invalid scrape uri: a\xc2\xa0"
      "b\xe2\x80\xa8"
      "c\xe2\x80\x8b"
      "d\xee\x80\x80");
  EXPECT_EQ(log_.Stderr(),
            "level=warning msg=\"Invalid scrape uri: a\\u00a0b\\u2028c\\u200bd\\ue000\"\n");
}

TEST_F(LoggerTest, KeyValueFormBeforeStartUpHasTimeStamps) {
  // No Init has run, so the process-start form with a quoted time stamp in whole seconds is in
  // force.
  Info("x");
  EXPECT_EQ(log_.Stderr(), "time=\"2025-12-17T00:00:00Z\" level=info msg=x\n");
}

TEST_F(LoggerTest, TerminalForm) {
  InitDefaultLog();
  SetTerminalForTesting(true);
  Warn("Server shutdown timed out\n", {{"k", std::string("v w")}});
  Error("x");
  // The pad is worked out from the message without its line feed, so the terminal form drops the
  // line feed, pads the message to 44 columns, adds one space, then writes each field as a space
  // and key=value with a coloured key.
  std::string pad1(44 - std::string("Server shutdown timed out").size(), ' ');
  // The level is shortened to four letters and coloured with ANSI codes: 33 for warnings, 31 for
  // errors.
  EXPECT_EQ(log_.Stderr(), "\x1b[33mWARN\x1b[0m Server shutdown timed out" + pad1 +
                               "  \x1b[33mk\x1b[0m=\"v w\"\n" + "\x1b[31mERRO\x1b[0m x" +
                               std::string(43, ' ') + " \n");
}

TEST_F(LoggerTest, WriterFailureGoesToStandardError) {
  Init(writer_, "info");
  // The failing entry is lost and reported once on standard error; the next successful write
  // carries on normally.
  writer_->fail_ = util::Error::New("write /var/log/exporter.log: no space left on device");
  Info("lost");
  writer_->fail_ = util::Error();
  Info("kept");
  EXPECT_EQ(log_.Stderr(),
            "Failed to write to log, write /var/log/exporter.log: no space left on device\n");
  ASSERT_EQ(writer_->entries_.size(), 1u);
  EXPECT_NE(writer_->entries_[0].find("kept"), std::string::npos);
}

TEST_F(LoggerTest, LogOutput) {
  Init(writer_, "info");
  LogOutput("Shutting down server...");
  EXPECT_EQ(log_.Stdout(), "Shutting down server...");
  ASSERT_EQ(writer_->entries_.size(), 1u);
  const std::string& e = writer_->entries_[0];
  EXPECT_EQ(e.rfind("[INFO] ", 0), 0u);
  // The caller location points into logger.cpp rather than this test, because LogOutput logs from
  // inside itself.
  EXPECT_NE(e.find("logger.cpp:"), std::string::npos) << e;
  EXPECT_NE(e.find("]:  Shutting down server...\n"), std::string::npos) << e;
}

TEST_F(LoggerTest, EntriesNeverOverlap) {
  Init(writer_, "debug");
  std::vector<std::thread> threads;
  // Four threads of 200 entries give 800, each with a distinct i field, so none of them is
  // summarised as a repeat.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) Info("entry", {{"i", int64_t(i)}});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(writer_->entries_.size(), 800u);
  EXPECT_FALSE(writer_->overlapped_);
}

TEST_F(LoggerTest, FloodOfOneEntryIsSummarisedEachSecond) {
  Init(writer_, "debug");
  auto flood = [](int n) {
    for (int i = 0; i < n; ++i) {
      // The error field differs, but the log file does not show it.
      Error("Failed to write healthz response to client",
            {{"method", std::string("GET")},
             {"path", std::string("/healthz")},
             {"error", util::Error::New("write: broken pipe #" + std::to_string(i))}});
    }
  };
  // 1000 identical entries: five are written and 995 are counted, then an entry with other text is
  // still written, giving six.
  flood(1000);
  Warn("another entry");
  ASSERT_EQ(writer_->entries_.size(), 6u) << "five of the flood, then the other entry";
  clock_.Advance(std::chrono::seconds(1));
  // The first of these seven entries closes the finished second, so the summary comes first, then
  // five new entries, and two are counted; 6 + 1 + 5 = 12.
  flood(7);
  ASSERT_EQ(writer_->entries_.size(), 12u);
  // The window's end is noticed at the next entry: first the summary, then
  // the new window's first five.
  const std::string& summary = writer_->entries_[6];
  // The summary carries the time at which it is written, which is in the new second, not the time
  // of the flood.
  EXPECT_EQ(summary.rfind("[ERROR] 2025-12-17T00:00:01Z  [", 0), 0u) << summary;
  EXPECT_NE(summary.find("]: method=GET path=/healthz  Failed to write healthz response to "
                         "client ... repeated 995 times\n"),
            std::string::npos)
      << summary;
  // Same clock instant and same caller line, so the first and fifth entries of the new window are
  // byte-identical.
  EXPECT_EQ(writer_->entries_[7], writer_->entries_[11]);
  EXPECT_EQ(writer_->entries_[7].find("repeated"), std::string::npos);
  // At the end of the process nothing left out goes unreported.
  Flush();
  // Flush writes the summary for the two entries left out of the new window.
  ASSERT_EQ(writer_->entries_.size(), 13u);
  EXPECT_NE(writer_->entries_[12].find("client ... repeated 2 times\n"), std::string::npos)
      << writer_->entries_[12];
}

TEST_F(LoggerTest, EntriesThatDifferAreNotLimited) {
  Init(writer_, "debug");
  // The first loop differs in the message and the second in a field value; neither repeats, so all
  // 200 are written.
  for (int i = 0; i < 100; ++i) Info("entry " + std::to_string(i));
  for (int i = 0; i < 100; ++i) Info("entry", {{"i", int64_t(i)}});
  EXPECT_EQ(writer_->entries_.size(), 200u);
}

// Keeps entries under a lock of its own, for tests that read them while the
// logger writes from another thread.
class LockedWriter : public Writer {
 public:
  // Summaries can be written from another thread while the test polls, so reads and writes share
  // mu_.
  util::Error Write(std::string_view entry, size_t* written) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.emplace_back(entry);
    *written = entry.size();
    return {};
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

TEST_F(LoggerTest, SummaryComesAlsoWhenTheFloodStops) {
  auto writer = std::make_shared<LockedWriter>();
  Init(writer, "debug");
  // Eight identical entries give five written and three counted.
  for (int i = 0; i < 8; ++i) Info("same");
  EXPECT_EQ(writer->Entries().size(), 5u);
  clock_.Advance(std::chrono::seconds(1));
  // Nothing else is logged: the summary is written on its own.
  std::vector<std::string> entries;
  // Polls for up to 500 × 10 ms of real time and stops as soon as a sixth entry appears, since the
  // summary comes without any further logging call.
  for (int i = 0; i < 500 && entries.size() < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    entries = writer->Entries();
  }
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_NE(entries[5].find("]:  same ... repeated 3 times\n"), std::string::npos) << entries[5];
}

TEST_F(LoggerTest, SetupLogRejectsBadSize) {
  InitDefaultLog();
  // "ten" leaves an empty number part, so the number parse fails before the log file is touched.
  Config cfg{"debug", "/nonexistent/x.log", "ten", std::chrono::hours(168)};
  util::Error err = SetupLog(cfg);
  EXPECT_EQ(err.Text(), "strconv.ParseFloat: parsing \"\": invalid syntax");
  EXPECT_EQ(log_.Stderr(),
            "level=error msg=\"Parsing log size failed: strconv.ParseFloat: parsing \\\"\\\": "
            "invalid syntax\"\n");
  // Set-up stopped at the size, so the level from InitDefaultLog is still in force.
  EXPECT_EQ(CurrentLevel(), Level::Info);
}

TEST_F(LoggerTest, SetupLogSendsEntriesToTheLogFile) {
  testutil::TempDir dir;
  std::string path = dir.Path("log/exporter.log");
  InitDefaultLog();
  // The mixed-case level "Info" is accepted.
  ASSERT_FALSE(SetupLog(Config{"Info", path, "1KB", std::chrono::hours(1)}));
  Info("hello");
  Debug("dropped");
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[512] = {};
  // Reads at most 511 bytes, which is enough for the single expected entry.
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  std::string text(buf, n);
  EXPECT_EQ(text.rfind("[INFO] 2025-12-17T00:00:00Z  [", 0), 0u) << text;
  EXPECT_NE(text.find("]:  hello\n"), std::string::npos) << text;
  // The Debug entry is filtered out at info, so it never reaches the file.
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(log_.Stderr(), "");
  ResetForTesting();  // lets go of the file before it is removed
}

}  // namespace
}  // namespace logger
