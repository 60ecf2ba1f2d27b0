/*
 * Exercises FileRotator on real files in a temporary directory, with a fake clock driving the age
 * limit. The tests cover the modes of created directories and files and the size and age limits
 * checked before each write. They also cover the shift of base.1 through base.4 with removal of
 * the oldest, close-on-exec descriptors, and recovery after a rotation fails. Each test builds its
 * rotator through NewFileRotator, which opens nothing until the first Write.
 */
#include "logger/filerotator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/testutil.h"

namespace logger {
namespace {

namespace fs = std::filesystem;

class FileRotatorTest : public ::testing::Test {
 protected:
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static util::Error Write(FileRotator& r, std::string_view entry) {
    size_t n = 0;
    return r.Write(entry, &n);
  }

  // tmp_ is declared first so that its path is ready when dir_ and base_ are initialised from it.
  testutil::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  const std::string base_ = tmp_.Path("exporter.log");
  util::FakeClock clock_;
};

TEST_F(FileRotatorTest, CreatesDirectoryAndFileWithOpenPermissions) {
  // With the umask cleared, the modes seen are exactly those the code asks for: 0755 for
  // directories and 0666 for the file.
  mode_t old = umask(0);
  std::string path = dir_ + "/a/b/exporter.log";
  auto r = NewFileRotator(path, 100, std::chrono::hours(1), clock_);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(path)) << "no file before the first entry";

  EXPECT_FALSE(Write(*r, "one\n"));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  umask(old);
  EXPECT_EQ(Read(path), "one\n");
}

TEST_F(FileRotatorTest, SizeLimitCountsExistingFile) {
  // An empty base file is stretched to 3,000,000 bytes, which setupCurrent takes as the starting
  // size.
  ASSERT_EQ(truncate((Put(base_, ""), base_.c_str()), 3000000), 0);
  auto r = NewFileRotator(base_, 10000000, std::chrono::hours(1000), clock_);
  // Exactly at the limit: not rotated yet.
  EXPECT_FALSE(Write(*r, std::string(7000000, 'x')));
  // 3,000,000 plus 7,000,000 is exactly the limit, and rotation needs a size strictly greater, so
  // "a" is appended, giving 10,000,001.
  EXPECT_FALSE(Write(*r, "a"));
  EXPECT_EQ(fs::file_size(base_), 10000001u);
  EXPECT_FALSE(fs::exists(base_ + ".1"));
  // Past the limit: the next entry starts a new file.
  EXPECT_FALSE(Write(*r, "b"));
  EXPECT_EQ(fs::file_size(base_ + ".1"), 10000001u);
  EXPECT_EQ(Read(base_), "b");
}

TEST_F(FileRotatorTest, ShiftsOldFilesAndDropsTheOldest) {
  Put(base_, "live");
  for (int i = 1; i <= 4; ++i) Put(base_ + "." + std::to_string(i), std::to_string(i));
  // Even a zero limit appends to nothing here: the existing base file holds 4 bytes, so the first
  // write rotates.
  auto r = NewFileRotator(base_, 0, std::chrono::hours(1), clock_);
  EXPECT_FALSE(Write(*r, "new"));
  EXPECT_EQ(Read(base_), "new");
  EXPECT_EQ(Read(base_ + ".1"), "live");
  EXPECT_EQ(Read(base_ + ".2"), "1");
  EXPECT_EQ(Read(base_ + ".3"), "2");
  EXPECT_EQ(Read(base_ + ".4"), "3");
  // The old base.4 ("4") is removed, not shifted, because five files are kept.
  EXPECT_FALSE(fs::exists(base_ + ".5"));
}

TEST_F(FileRotatorTest, GapsAreNotClosedUp) {
  Put(base_, "live");
  Put(base_ + ".1", "1");
  Put(base_ + ".3", "3");
  auto r = NewFileRotator(base_, 0, std::chrono::hours(1), clock_);
  EXPECT_FALSE(Write(*r, "new"));
  EXPECT_EQ(Read(base_ + ".1"), "live");
  EXPECT_EQ(Read(base_ + ".2"), "1");
  // Only names that exist are renamed: .3 goes to .4 and .1 to .2, and since there was no .2,
  // nothing becomes .3.
  EXPECT_FALSE(fs::exists(base_ + ".3"));
  EXPECT_EQ(Read(base_ + ".4"), "3");
}

TEST_F(FileRotatorTest, ZeroSizeLimitKeepsOneEntryPerFile) {
  auto r = NewFileRotator(base_, 0, std::chrono::hours(1), clock_);
  for (const char* e : {"e1", "e2", "e3"}) EXPECT_FALSE(Write(*r, e));
  // The first write finds a new, empty file (size 0, not over 0), and each later write finds the
  // previous entry and rotates.
  EXPECT_EQ(Read(base_), "e3");
  EXPECT_EQ(Read(base_ + ".1"), "e2");
  EXPECT_EQ(Read(base_ + ".2"), "e1");
}

TEST_F(FileRotatorTest, AgeLimit) {
  auto r = NewFileRotator(base_, 1 << 20, std::chrono::hours(1), clock_);
  EXPECT_FALSE(Write(*r, "e1"));
  clock_.Advance(std::chrono::hours(1));
  EXPECT_FALSE(Write(*r, "e2"));  // exactly at the limit
  EXPECT_FALSE(fs::exists(base_ + ".1"));
  clock_.Advance(std::chrono::nanoseconds(1));
  // One nanosecond past the hour, the age exceeds maxAge, so "e1e2" moves aside.
  EXPECT_FALSE(Write(*r, "e3"));
  EXPECT_EQ(Read(base_ + ".1"), "e1e2");
  EXPECT_EQ(Read(base_), "e3");
}

TEST_F(FileRotatorTest, OldFileFoundAtStartIsRotatedFirst) {
  Put(base_, "old");
  // setupCurrent takes an existing file's mtime as its start, so a file two hours old is past the
  // one-hour limit at the first write.
  auto mtime = clock_.WallNow() - std::chrono::hours(2);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                              {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, base_.c_str(), times, 0), 0);
  auto r = NewFileRotator(base_, 1 << 20, std::chrono::hours(1), clock_);
  EXPECT_FALSE(Write(*r, "new"));
  EXPECT_EQ(Read(base_ + ".1"), "old");
  EXPECT_EQ(Read(base_), "new");
}

TEST_F(FileRotatorTest, TimesBeyondTheClockRangeCompareTheRightWay) {
  // A file stamped in 2400, past the last time the clock holds (2262): its
  // age is negative, so it is appended to, not rotated.
  Put(base_, "old");
  struct timespec times[2] = {{13569465600, 0}, {13569465600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, base_.c_str(), times, 0), 0);
  auto r = NewFileRotator(base_, 1 << 20, std::chrono::hours(168), clock_);
  EXPECT_FALSE(Write(*r, "new"));
  EXPECT_FALSE(fs::exists(base_ + ".1"));
  EXPECT_EQ(Read(base_), "oldnew");

  // An age limit near the 64-bit end is never passed.
  auto forever = NewFileRotator(dir_ + "/other.log", 1 << 20, std::chrono::hours(2562047), clock_);
  EXPECT_FALSE(Write(*forever, "a"));
  // Even a century later on the fake clock, the age stays under that limit.
  clock_.Advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_FALSE(Write(*forever, "b"));
  EXPECT_FALSE(fs::exists(dir_ + "/other.log.1"));
}

TEST_F(FileRotatorTest, LogFileIsClosedOnExec) {
  // A child (ipmitool) must not inherit the log file, before or after a rotation.
  auto r = NewFileRotator(base_, 0, std::chrono::hours(1), clock_);
  for (const char* e : {"e1", "e2"}) {
    ASSERT_FALSE(Write(*r, e));
    int found = 0;
    // Every descriptor of this process that links to the base path is counted, so a descriptor
    // left open across the rotation would make found 2.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) != fs::path(base_)) continue;
      ++found;
      int flags = fcntl(std::stoi(fd.path().filename()), F_GETFD);
      EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << fd.path();
    }
    EXPECT_EQ(found, 1);
  }
}

TEST_F(FileRotatorTest, UnusableDirectoryFailsEveryWrite) {
  Put(dir_ + "/file", "");
  // The directory part exists but is a regular file, so nothing is created. The stat in
  // setupCurrent then fails with ENOTDIR, which is reported as is.
  auto r = NewFileRotator(dir_ + "/file/exporter.log", 100, std::chrono::hours(1), clock_);
  util::Error err = Write(*r, "x");
  EXPECT_EQ(err.Text(), "stat " + dir_ + "/file/exporter.log: not a directory");
  // No descriptor is kept after the failure, so the second write fails the same way.
  EXPECT_TRUE(Write(*r, "y"));
}

TEST_F(FileRotatorTest, RecoversAfterFailedRotation) {
  auto r = NewFileRotator(base_, 0, std::chrono::hours(1), clock_);
  EXPECT_FALSE(Write(*r, "e1"));
  // A non-empty directory where the oldest copy goes cannot be removed.
  fs::create_directories(base_ + ".4/x");
  Put(base_ + ".3", "3");
  // The rotation for e2 closes the live file and then stops at .4 before anything is renamed, so
  // e2 is not written.
  util::Error err = Write(*r, "e2");
  EXPECT_EQ(err.Text(), "remove " + base_ + ".4: directory not empty");
  // Each later write retries the rotation from the base path rather than
  // failing on the file closed by the first attempt.
  EXPECT_EQ(Write(*r, "e3").Text(), "remove " + base_ + ".4: directory not empty");
  fs::remove_all(base_ + ".4");
  // With .4 gone, .3 moves to .4 and the base holding only "e1" becomes .1, because e2 and e3 were
  // never written.
  EXPECT_FALSE(Write(*r, "e4"));
  EXPECT_EQ(Read(base_), "e4");
  EXPECT_EQ(Read(base_ + ".1"), "e1");
  EXPECT_EQ(Read(base_ + ".4"), "3");
}

}  // namespace
}  // namespace logger
