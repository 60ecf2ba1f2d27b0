// Test helpers for the scrape-time collectors: a fake ipmitool first on PATH,
// a catcher for the standard logger, and look-ups in a collected sink.
#ifndef CORVANE_METRICS_SCRAPE_TESTUTIL_H_
#define CORVANE_METRICS_SCRAPE_TESTUTIL_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ipmi/client.h"
#include "prom/collector.h"
#include "util/stdlog.h"
#include "util/strings.h"

namespace metrics::testing {

inline std::string ReadFixture(const std::string& rel) {
  std::ifstream in(std::string(CORVANE_TESTDATA) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An `ipmitool` script put first on PATH for the life of the object. Each
// command answers with what Reply stored for it (exit 0) or, without a reply,
// prints a complaint and exits 1. Every run is logged as "start <cmd>" and
// "end <cmd>", with <cmd> the command words joined by '_'.
class FakeIpmitool {
 public:
  FakeIpmitool() {
    char tmpl[] = "/tmp/corvane-fake-ipmitool-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/ipmitool") << R"SH(#!/bin/sh
dir=$(dirname "$0")
cmd=unknown
for key in "mc info" "lan print" "chassis status" "dcmi power reading"; do
  case "$*" in *"$key") cmd=$(echo "$key" | tr ' ' _) ;; esac
done
echo "start $cmd" >> "$dir/calls.log"
if [ -f "$dir/$cmd.sleep" ]; then sleep "$(cat "$dir/$cmd.sleep")"; fi
rc=1
if [ -f "$dir/$cmd.out" ]; then cat "$dir/$cmd.out"; rc=0; else echo "Error: Unable to establish IPMI v2 / RMCP+ session"; fi
echo "end $cmd" >> "$dir/calls.log"
exit $rc
)SH";
    chmod((dir_ + "/ipmitool").c_str(), 0755);
    const char* old = getenv("PATH");
    oldPath_ = old ? old : "";
    setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
    client.Host = "127.0.0.1";
    client.User = "admin";
    client.Password = "secret";
    client.Timeout = std::chrono::seconds(10);
    client.Retries = 0;
  }
  ~FakeIpmitool() {
    setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeIpmitool(const FakeIpmitool&) = delete;
  FakeIpmitool& operator=(const FakeIpmitool&) = delete;

  void Reply(const std::string& command, const std::string& output) {
    std::ofstream(Path(command, ".out"), std::ios::binary) << output;
  }
  void Fail(const std::string& command) { std::filesystem::remove(Path(command, ".out")); }
  void Delay(const std::string& command, const std::string& seconds) {
    std::ofstream(Path(command, ".sleep")) << seconds;
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/calls.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  ipmi::Client client;

 private:
  std::string Path(const std::string& command, const char* ext) const {
    return dir_ + "/" + util::ReplaceAll(command, " ", "_") + ext;
  }
  std::string dir_;
  std::string oldPath_;
};

// Catches the standard logger's lines for the life of the object.
class LogCatcher {
 public:
  LogCatcher() {
    util::stdlog::SetOutputForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCatcher() { util::stdlog::SetOutputForTesting({}); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::vector<std::string> FamilyNames(const prom::Sink& sink) {
  std::vector<std::string> names;
  for (const auto& f : sink) names.push_back(f.name);
  return names;
}

inline const prom::MetricFamily* FindFamily(const prom::Sink& sink, const std::string& name) {
  for (const auto& f : sink)
    if (f.name == name) return &f;
  return nullptr;
}

// The value of the series with exactly these labels (gauge or counter), if any.
inline std::optional<double> SeriesValue(const prom::Sink& sink, const std::string& name,
                                         const std::map<std::string, std::string>& labels = {}) {
  const prom::MetricFamily* f = FindFamily(sink, name);
  if (!f) return std::nullopt;
  for (const auto& m : f->metric) {
    std::map<std::string, std::string> got;
    for (const auto& l : m.label) got[l.name] = l.value;
    if (got != labels) continue;
    return f->type == prom::MetricType::Counter ? m.counter.value : m.gauge.value;
  }
  return std::nullopt;
}

}  // namespace metrics::testing

#endif  // CORVANE_METRICS_SCRAPE_TESTUTIL_H_
