// The log file writer: appends entries to one file and, just before a write,
// moves it aside when it has grown past its size limit or outlived its age
// limit, keeping five files in all (base, base.1 newest ... base.4 oldest).
#ifndef CORVANE_LOGGER_FILEROTATOR_H_
#define CORVANE_LOGGER_FILEROTATOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace logger {

// REQUIRES: external synchronization; the structured logger calls Write
// under its own lock and nothing else may write to it.
class FileRotator : public Writer {
 public:
  FileRotator(std::string path, int64_t maxSize, util::Duration maxAge, util::Clock& clock);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  util::Error Write(std::string_view entry, size_t* written) override;
  // Closes the live file if one is open.
  util::Error Close();

 private:
  util::Error setupCurrent();
  bool shouldRotate();
  util::Error rotate();

  const std::string basePath;
  const int64_t maxSize;
  const util::Duration maxAge;
  int current = -1;  // the live file's descriptor; -1 when none is open
  int64_t size = 0;
  util::WallTime startTime;
  const int keepFiles = 5;
  util::Clock& clock_;
};

// Prepares the directory of `path` (created 0755 when missing; a failure
// shows at the first write) but opens no file.
std::shared_ptr<FileRotator> NewFileRotator(const std::string& path, int64_t maxSize,
                                            util::Duration maxAge,
                                            util::Clock& clock = util::RealClock());

}  // namespace logger

#endif  // CORVANE_LOGGER_FILEROTATOR_H_
