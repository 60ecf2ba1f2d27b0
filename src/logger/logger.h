// The service's structured logger: levels, attached fields, caller
// location, the key=value start-up form on standard error and the template
// line form of the log file.
#ifndef CORVANE_LOGGER_LOGGER_H_
#define CORVANE_LOGGER_LOGGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/clock.h"
#include "util/error.h"

namespace logger {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

using FieldValue = std::variant<std::string, bool, int64_t, util::WallTime, util::Error>;
struct Field {
  std::string key;
  FieldValue value;
};
using Fields = std::vector<Field>;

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
// only output. Then the level from its name (see the level rules).
void Init(std::shared_ptr<Writer> file, std::string_view level);

Level CurrentLevel();

void Error(std::string_view msg, const Fields& fields = {},
           std::source_location loc = std::source_location::current());
void Warn(std::string_view msg, const Fields& fields = {},
          std::source_location loc = std::source_location::current());
void Info(std::string_view msg, const Fields& fields = {},
          std::source_location loc = std::source_location::current());
void Debug(std::string_view msg, const Fields& fields = {},
           std::source_location loc = std::source_location::current());

// Writes text to standard output unchanged (no line feed added), then logs
// it as an info entry.
void LogOutput(std::string_view text);

// Tests: capture what would go to standard error (whole entries) and to
// standard output. Empty functions restore the real streams.
void SetStderrForTesting(std::function<void(std::string_view)> sink);
void SetStdoutForTesting(std::function<void(std::string_view)> sink);

}  // namespace logger

#endif  // CORVANE_LOGGER_LOGGER_H_
