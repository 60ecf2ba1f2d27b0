#include "util/stdlog.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "util/io.h"
#include "util/timefmt.h"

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
  std::string line = FormatTime(std::chrono::system_clock::now(), "2006/01/02 15:04:05 ");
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
