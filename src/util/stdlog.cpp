#include "util/stdlog.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "util/io.h"

namespace util::stdlog {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::string Format(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(prefix);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void Print(std::string_view message) {
  std::string line = Format(message);
  std::lock_guard<std::mutex> lock(Mu());
  if (Sink()) {
    Sink()(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

void Fatal(std::string_view message) {
  Print(message);
  std::fflush(stdout);
  std::_Exit(1);
}

void SetOutputForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(Mu());
  Sink() = std::move(sink);
}

}  // namespace util::stdlog
