#include "logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "logger/filerotator.h"
#include "util/io.h"
#include "util/repeats.h"
#include "util/strconv.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace logger {
namespace {

enum class Form { kKeyValue, kTemplate };

constexpr std::string_view kLineTemplate =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

// Floods: an entry identical to one already written five times within one
// second (the same level, place, message and shown fields) is counted
// instead of written, and summarised once the second is over
// (util/repeats.h). A client that makes the service log the same line
// thousands of times a second then costs a few lines a second, and cannot
// rotate the start-up lines out of the log.
// How often the summary writer looks for windows that have ended while
// entries are being left out.
constexpr auto kSummaryPoll = std::chrono::milliseconds(100);

// What a summary is written from: the first entry its window left out.
struct Repeat {
  Level level = Level::Info;
  std::string msg;
  Fields fields;
  util::SourceLocation loc;
};

struct State {
  std::mutex mu;
  std::atomic<int> level{static_cast<int>(Level::Info)};
  // Everything below is guarded by mu.
  Form form = Form::kKeyValue;
  bool timestamps = true;
  bool report_caller = false;
  std::shared_ptr<Writer> file;
  std::optional<bool> terminal;  // decided at the first key=value entry
  std::function<void(std::string_view)> stderr_sink;
  std::function<void(std::string_view)> stdout_sink;
  util::Clock* clock = nullptr;
  util::WallTime base_time = std::chrono::system_clock::now();
  // Floods: the windows open now, by kind of entry.
  util::RepeatFilter<Repeat> repeats;
  bool summary_writer = false;  // its thread runs
  std::condition_variable summary_cv;
};

State& S() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

// REQUIRES: S().mu held.
void WriteStderrLocked(std::string_view s) {
  if (S().stderr_sink) {
    S().stderr_sink(s);
  } else {
    util::WriteAll(STDERR_FILENO, s);
  }
}

std::string_view LowerName(Level l) {
  switch (l) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

std::string UpperName(Level l) {
  int n = static_cast<int>(l);
  if (n < 0 || n > 6) return "UNKNOWN";
  return util::ToUpperASCII(LowerName(l));
}

// A time point's default text form: "2006-01-02 15:04:05.999999999 -0700 MST".
std::string TimeString(util::WallTime t) { return util::FormatTime(t, util::kGoDefaultLayout); }

std::string ValueText(const FieldValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(util::WallTime t) const { return TimeString(t); }
    std::string operator()(const util::Error& e) const { return e.Text(); }
  };
  return std::visit(Visitor{}, v);
}

bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

std::string KVValue(std::string_view s) {
  return NeedsQuoting(s) ? util::Quote(s) : std::string(s);
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::vector<const Field*> SortedFields(const Fields& fields) {
  std::vector<const Field*> sorted;
  for (const Field& f : fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  return sorted;
}

int ColourOf(Level l) {
  switch (l) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return 31;
    case Level::Warning:
      return 33;
    case Level::Info:
      return 36;
    default:
      return 37;
  }
}

// REQUIRES: S().mu held.
std::string FormatKeyValue(Level l, std::string_view msg, const Fields& fields,
                           util::WallTime now) {
  State& s = S();
  if (!s.terminal.has_value()) {
    s.terminal = !s.stderr_sink && ::isatty(STDERR_FILENO) == 1;
  }
  std::string line;
  if (*s.terminal) {
    int colour = ColourOf(l);
    std::string level = UpperName(l).substr(0, 4);
    line = "\x1b[" + std::to_string(colour) + "m" + level + "\x1b[0m";
    if (s.timestamps) {
      char buf[32];
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - s.base_time).count();
      std::snprintf(buf, sizeof buf, "[%04lld]", static_cast<long long>(secs));
      line += buf;
    }
    std::string_view m = msg;
    if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    line += " ";
    line += m;
    for (size_t n = RuneCount(m); n < 44; ++n) line.push_back(' ');
    line += " ";
    for (const Field* f : SortedFields(fields)) {
      line += " \x1b[" + std::to_string(colour) + "m" + f->key +
              "\x1b[0m=" + KVValue(ValueText(f->value));
    }
  } else {
    if (s.timestamps) line = "time=" + KVValue(util::FormatTime(now, util::kRFC3339)) + " ";
    line += "level=";
    line += LowerName(l);
    if (!msg.empty()) line += " msg=" + KVValue(msg);
    for (const Field* f : SortedFields(fields)) {
      line += " " + f->key + "=" + KVValue(ValueText(f->value));
    }
  }
  line.push_back('\n');
  return line;
}

void ReplaceFirst(std::string& s, std::string_view marker, std::string_view with) {
  size_t i = s.find(marker);
  if (i != std::string::npos) s.replace(i, marker.size(), with);
}

// REQUIRES: S().mu held.
std::string FormatTemplate(Level l, std::string_view msg, const Fields& fields, util::WallTime now,
                           const util::SourceLocation& loc) {
  std::string line(kLineTemplate);
  ReplaceFirst(line, "%time%", util::FormatTime(now, util::kRFC3339Nano));
  ReplaceFirst(line, "%message%", msg);
  ReplaceFirst(line, "%levelname%", UpperName(l));
  if (S().report_caller && loc.file_name() != nullptr && loc.file_name()[0] != '\0') {
    ReplaceFirst(line, "%lineno%", std::to_string(loc.line()));
    ReplaceFirst(line, "%filename%", loc.file_name());
  } else {
    ReplaceFirst(line, "[%filename%:%lineno%]", "");
  }
  for (const Field& f : fields) {
    // Errors and other kinds stay out of the file; only plain values are shown.
    if (std::holds_alternative<util::Error>(f.value)) continue;
    ReplaceFirst(line, "%extends%", f.key + "=" + ValueText(f.value) + " %extends%");
  }
  ReplaceFirst(line, "%extends%", "");
  return line;
}

// REQUIRES: S().mu held.
void WriteEntryLocked(Level l, std::string_view msg, const Fields& fields,
                      const util::SourceLocation& loc) {
  State& s = S();
  util::WallTime now = s.clock ? s.clock->WallNow() : std::chrono::system_clock::now();
  std::string line = s.form == Form::kTemplate ? FormatTemplate(l, msg, fields, now, loc)
                                               : FormatKeyValue(l, msg, fields, now);
  if (s.file) {
    size_t written = 0;
    if (util::Error err = s.file->Write(line, &written)) {
      WriteStderrLocked("Failed to write to log, " + err.Text() + "\n");
    }
  } else {
    WriteStderrLocked(line);
  }
}

// REQUIRES: S().mu held.
util::MonoTime MonoNowLocked() {
  return S().clock ? S().clock->Now() : std::chrono::steady_clock::now();
}

// What makes two entries the same kind: what their lines show, apart from
// the time. The log file leaves error fields out, so they do not count there.
// REQUIRES: S().mu held.
std::string RepeatKey(Level l, std::string_view msg, const Fields& fields,
                      const util::SourceLocation& loc) {
  std::string key = std::to_string(static_cast<int>(l));
  key += '\x1f';
  key += loc.file_name() != nullptr ? loc.file_name() : "";
  key += ':' + std::to_string(loc.line()) + '\x1f';
  key += msg;
  for (const Field& f : fields) {
    if (S().form == Form::kTemplate && std::holds_alternative<util::Error>(f.value)) continue;
    key += '\x1f' + f.key + '=' + ValueText(f.value);
  }
  return key;
}

// Ends the windows that are over, writing a summary for each that left
// entries out.
// REQUIRES: S().mu held.
void EndWindowsLocked(util::MonoTime now) {
  S().repeats.EndWindows(now, [](const Repeat& r, int64_t leftOut) {
    std::string_view msg = r.msg;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    WriteEntryLocked(r.level, std::string(msg) + util::RepeatedSuffix(leftOut), r.fields, r.loc);
  });
}

// While entries are being left out, writes each summary soon after its
// window ends, also when no further entry comes to do it.
void SummaryWriter() {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    s.summary_cv.wait(lock, [&] { return s.repeats.LeavingOut(); });
    s.summary_cv.wait_for(lock, kSummaryPoll);
    EndWindowsLocked(MonoNowLocked());
  }
}

// REQUIRES: S().mu held.
void StartSummaryWriterLocked() {
  State& s = S();
  if (s.summary_writer) return;
  try {
    std::thread(SummaryWriter).detach();
    s.summary_writer = true;
  } catch (const std::system_error&) {
    // No thread to spare: the summaries come with the next entry instead.
  }
}

void Log(Level l, std::string_view msg, const Fields& fields, const util::SourceLocation& loc) {
  State& s = S();
  if (static_cast<int>(l) > s.level.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(s.mu);
  util::MonoTime now = MonoNowLocked();
  EndWindowsLocked(now);
  std::string key = RepeatKey(l, msg, fields, loc);
  if (!s.repeats.Admit(key, now, [&] { return Repeat{l, std::string(msg), fields, loc}; })) {
    StartSummaryWriterLocked();
    s.summary_cv.notify_all();
    return;
  }
  WriteEntryLocked(l, msg, fields, loc);
}

}  // namespace

void Init(std::shared_ptr<Writer> file, std::string_view level) {
  std::string name = util::ToLower(level);
  bool known = true;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    if (file) {
      S().report_caller = true;
      S().form = Form::kTemplate;
      S().file = std::move(file);
    }
    Level l = Level::Warning;
    if (name == "info") {
      l = Level::Info;
    } else if (name == "warn") {
      l = Level::Warning;
    } else if (name == "debug") {
      l = Level::Debug;
    } else {
      known = false;
    }
    S().level.store(static_cast<int>(l));
  }
  if (!known) {
    Warn("unknown log level: " + name + ", use default level: warn");
    Warn("support level is [debug,info,warn]");
  }
}

void InitDefaultLog() {
  Init(nullptr, "info");
  std::lock_guard<std::mutex> lock(S().mu);
  S().form = Form::kKeyValue;
  S().timestamps = false;
}

util::Error SetupLog(const Config& cfg) {
  uint64_t size = 0;
  if (util::Error err = ParseBytes(cfg.MaxSize, &size)) {
    Error("Parsing log size failed: " + err.Text());
    return err;
  }
  // A limit beyond the signed range means no limit rather than a negative one.
  int64_t max_size = size > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(size);
  Init(NewFileRotator(cfg.LogPath, max_size, cfg.MaxAge), cfg.Level);
  return {};
}

Level CurrentLevel() { return static_cast<Level>(S().level.load()); }

void Flush() {
  std::lock_guard<std::mutex> lock(S().mu);
  EndWindowsLocked(util::MonoTime::max());
}

void Error(std::string_view msg, const Fields& fields, util::SourceLocation loc) {
  Log(Level::Error, msg, fields, loc);
}
void Warn(std::string_view msg, const Fields& fields, util::SourceLocation loc) {
  Log(Level::Warning, msg, fields, loc);
}
void Info(std::string_view msg, const Fields& fields, util::SourceLocation loc) {
  Log(Level::Info, msg, fields, loc);
}
void Debug(std::string_view msg, const Fields& fields, util::SourceLocation loc) {
  Log(Level::Debug, msg, fields, loc);
}

void LogOutput(std::string_view text) {
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    sink = S().stdout_sink;
  }
  if (sink) {
    sink(text);
  } else {
    std::fflush(stdout);
    util::WriteAll(STDOUT_FILENO, text);
  }
  Info(text);
}

void SetStderrForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().stderr_sink = std::move(sink);
}

void SetStdoutForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().stdout_sink = std::move(sink);
}

void SetClockForTesting(util::Clock* clock) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().clock = clock;
  // Windows were opened on the other clock's time.
  S().repeats = util::RepeatFilter<Repeat>();
}

void SetTerminalForTesting(bool terminal) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().terminal = terminal;
}

void ResetForTesting() {
  std::lock_guard<std::mutex> lock(S().mu);
  State& s = S();
  s.level.store(static_cast<int>(Level::Info));
  s.form = Form::kKeyValue;
  s.timestamps = true;
  s.report_caller = false;
  s.file.reset();
  s.terminal.reset();
  s.repeats = util::RepeatFilter<Repeat>();
}

}  // namespace logger
