/*
 * The two Log kinds. The plain one passes messages straight to the standard logger; the prefixed
 * one builds "<prefix>: <message>" and sends it through the summarising printer.
 */
#include <string>

#include "metrics/collector.h"
#include "util/stdlog.h"

namespace metrics {
namespace {

class Plain : public Log {
 public:
  void Print(std::string_view message) const override { util::stdlog::Print(message); }
  std::string Text(std::string_view message) const override { return std::string(message); }
};

}  // namespace

const Log& PlainLog() {
  // Allocated once and never deleted, so the reference stays valid even during static destruction
  // at exit.
  static const Plain* log = new Plain();
  return *log;
}

void PrefixedLog::Print(std::string_view message) const {
  // Print goes through Text, so the printed line and the text given to other loggers are the same.
  util::stdlog::PrintSummarised(Text(message));
}

std::string PrefixedLog::Text(std::string_view message) const {
  std::string line = prefix_;
  line += ": ";
  line.append(message);
  return line;
}

}  // namespace metrics
