// Test helpers for the background collectors: a fake `ipmitool` first on PATH
// whose behaviour per command the test sets through files, a catcher for the
// plain standard logger, and lookups into what a collector sent.
#ifndef CORVANE_METRICS_FAKE_IPMITOOL_TEST_H_
#define CORVANE_METRICS_FAKE_IPMITOOL_TEST_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/scrape_testutil.h"
#include "prom/collector.h"
#include "util/stdlog.h"

namespace metrics::bgtest {

// Reads the whole file as bytes; a file that does not exist yet, such as "calls" before any
// command ran, reads as the empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string Fixture(const std::string& rel) { return testing::ReadFixture(rel); }

// Keys: "sdr" (sdr elist full), "selinfo" (sel info), "sellist" (sel list).
class FakeIpmitool {
 public:
  // Writes the script into a fresh temporary directory and puts that directory's bin in front of
  // PATH. PATH is process-wide, so every child the test starts finds this script until the
  // destructor restores the old value.
  FakeIpmitool() {
    char tmpl[] = "/tmp/corvane-fake-ipmitool-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directory(dir_ + "/bin");
    std::string script = dir_ + "/bin/ipmitool";
    // The script picks its key by substring of its arguments and exits 2 on any other command.
    // Each run appends its key to "calls". With <key>.block present, it creates <key>.started and
    // polls for <key>.release every 10 ms, up to 2000 times (about 20 s). Only then does it check
    // <key>.fail (stderr, exit 1), or else send <key>.err to stderr and <key>.out to stdout, so a
    // blocked command can still be made to fail.
    std::ofstream(script) << "#!/bin/sh\n"
                             "D='"
                          << dir_
                          << "'\n"
                             "case \"$*\" in\n"
                             "  *'sdr elist full'*) k=sdr ;;\n"
                             "  *'sel info'*) k=selinfo ;;\n"
                             "  *'sel list'*) k=sellist ;;\n"
                             "  *) echo \"unexpected: $*\" >&2; exit 2 ;;\n"
                             "esac\n"
                             "echo \"$k\" >> \"$D/calls\"\n"
                             "if [ -e \"$D/$k.block\" ]; then\n"
                             "  : > \"$D/$k.started\"\n"
                             "  i=0\n"
                             "  while [ ! -e \"$D/$k.release\" ] && [ $i -lt 2000 ]; do\n"
                             "    sleep 0.01; i=$((i+1))\n"
                             "  done\n"
                             "fi\n"
                             "if [ -e \"$D/$k.fail\" ]; then cat \"$D/$k.fail\" >&2; exit 1; fi\n"
                             "if [ -e \"$D/$k.err\" ]; then cat \"$D/$k.err\" >&2; fi\n"
                             "if [ -e \"$D/$k.out\" ]; then cat \"$D/$k.out\"; fi\n"
                             "exit 0\n";
    chmod(script.c_str(), 0755);
    const char* path = getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (dir_ + "/bin:" + oldPath_).c_str(), 1);
  }
  ~FakeIpmitool() {
    setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  void SetOutput(const std::string& key, const std::string& text) { Write(key + ".out", text); }
  void SetStderr(const std::string& key, const std::string& text) { Write(key + ".err", text); }
  // The failure text goes to stderr, not stdout.
  void SetFail(const std::string& key, const std::string& output) { Write(key + ".fail", output); }
  void ClearFail(const std::string& key) { std::filesystem::remove(dir_ + "/" + key + ".fail"); }
  void Block(const std::string& key) { Write(key + ".block", ""); }
  void Release(const std::string& key) { Write(key + ".release", ""); }
  // True once a blocked command has started (waits up to a few seconds).
  bool WaitStarted(const std::string& key) {
    // 500 polls of 10 ms give up after about five seconds.
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(dir_ + "/" + key + ".started")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // How many times each command ran.
  int Calls(const std::string& key) const {
    std::istringstream in(ReadFile(dir_ + "/calls"));
    int n = 0;
    // Counts whole lines equal to the key, so "sel" would match neither "selinfo" nor "sellist".
    for (std::string line; std::getline(in, line);) n += line == key;
    return n;
  }

 private:
  // Writing a hidden temporary file and renaming it over the target means a running script never
  // reads a half-written file.
  void Write(const std::string& name, const std::string& text) {
    std::string tmp = dir_ + "/." + name;
    std::ofstream(tmp, std::ios::binary) << text;
    std::filesystem::rename(tmp, dir_ + "/" + name);
  }
  std::string dir_;
  std::string oldPath_;
};

// Catches the plain logger's lines, without their date and time prefix.
class LogCatcher {
 public:
  LogCatcher() {
    // Drops the first 20 characters, the standard logger's date and time prefix; a shorter line
    // becomes empty.
    util::stdlog::SetOutputForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      std::string s(line.substr(std::min<size_t>(20, line.size())));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(s);
    });
  }
  ~LogCatcher() { util::stdlog::SetOutputForTesting(nullptr); }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns the lines caught so far and empties the store, so each call sees only what was
    // logged since the last one.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The value of the series of `name` with exactly these labels, if sent.
inline std::optional<double> Value(const prom::Sink& sink, const std::string& name,
                                   const std::map<std::string, std::string>& labels = {}) {
  return testing::SeriesValue(sink, name, labels);
}

inline size_t SeriesCount(const prom::Sink& sink) {
  size_t n = 0;
  // Counts series across all families, not families.
  for (const auto& f : sink) n += f.metric.size();
  return n;
}

}  // namespace metrics::bgtest

#endif  // CORVANE_METRICS_FAKE_IPMITOOL_TEST_H_
