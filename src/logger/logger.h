// The service's structured logger: levels, attached fields, caller
// location, the key=value start-up form on standard error and the template
// line form of the log file.
#ifndef CORVANE_LOGGER_LOGGER_H_
#define CORVANE_LOGGER_LOGGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"
#include "util/source_location.h"

namespace logger {

enum class Level : int {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6
};

using FieldValue = std::variant<std::string, bool, int64_t, util::WallTime, util::Error>;
struct Field {
  std::string key;
  FieldValue value;
};
using Fields = std::vector<Field>;

// The `log` section of the server settings.
struct Config {
  std::string Level;         // "debug", "info", "warn"; anything else means warn
  std::string LogPath;       // the live log file
  std::string MaxSize;       // byte-size text such as "10MB"
  util::Duration MaxAge{0};  // age limit of the live log file
};

// Where file entries go. FileRotator implements it.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one whole entry; returns the count written and an error.
  virtual util::Error Write(std::string_view entry, size_t* written) = 0;
};

// Start-up form: key=value lines without time stamps on standard error, level info.
void InitDefaultLog();
// With a writer: caller reporting on, template line form, the writer as the
// only output. Then the level from its name: "info", "warn", "debug" in any
// letter case; anything else gives warn and two warning entries saying so.
void Init(std::shared_ptr<Writer> file, std::string_view level);

// The logging set-up once the settings are read: parses MaxSize (failure:
// "Parsing log size failed: <err>" at error, and the error is returned),
// then sends every entry to a FileRotator over LogPath at the given level.
util::Error SetupLog(const Config& cfg);

// Byte-size texts such as "10MB" (10,000,000), "10MiB", "1.5 kb", "1,024".
// Errors: the number's parse error, "too large: <text>",
// "unhandled size name: <unit>".
util::Error ParseBytes(std::string_view text, uint64_t* out);

Level CurrentLevel();

// The same entry logged more than five times within one second is counted
// after the fifth; when the second is over, one entry with its message and
// " ... repeated N times" says how many were left out. Flush writes those
// summaries now, for the entries left out so far; the stop sequence calls it
// so that none is lost when the process ends.
void Flush();

void Error(std::string_view msg, const Fields& fields = {},
           util::SourceLocation loc = util::SourceLocation::current());
void Warn(std::string_view msg, const Fields& fields = {},
          util::SourceLocation loc = util::SourceLocation::current());
void Info(std::string_view msg, const Fields& fields = {},
          util::SourceLocation loc = util::SourceLocation::current());
void Debug(std::string_view msg, const Fields& fields = {},
           util::SourceLocation loc = util::SourceLocation::current());

// Writes text to standard output unchanged (no line feed added), then logs
// it as an info entry.
void LogOutput(std::string_view text);

// Tests: capture what would go to standard error (whole entries) and to
// standard output. Empty functions restore the real streams.
void SetStderrForTesting(std::function<void(std::string_view)> sink);
void SetStdoutForTesting(std::function<void(std::string_view)> sink);
// Tests: the time source of entries (nullptr: the real clock), and whether
// standard error counts as a terminal.
void SetClockForTesting(util::Clock* clock);
void SetTerminalForTesting(bool terminal);
// Tests: back to the state at process start (standard error, level info,
// key=value form with time stamps, no caller reporting).
void ResetForTesting();

}  // namespace logger

#endif  // CORVANE_LOGGER_LOGGER_H_
