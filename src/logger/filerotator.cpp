#include "logger/filerotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>

#include "util/oserror.h"

namespace logger {
namespace {

// The path without its last element: "." when there is no directory part,
// "/" for a file in the root.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file's last modification. A time outside the clock's range (before
// 1678 or after 2262) is held at its nearest end, so that its age still
// compares the right way.
util::WallTime MTime(const struct stat& st) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (st.st_mtim.tv_sec > kMaxSeconds) return util::WallTime::max();
  if (st.st_mtim.tv_sec < -kMaxSeconds) return util::WallTime::min();
  return util::AddSat(util::WallTime(std::chrono::seconds(st.st_mtim.tv_sec)),
                      std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Removes a file, or else an empty directory; the error is the file's unless
// the path is a directory.
util::Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  if (errno != ENOTDIR) e = errno;
  return util::PathError("remove", path, e);
}

// Creates the directory and each missing parent in turn, 0755 before the
// umask. Stops at the first failure, which the first write reports.
void MkdirAll(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
  }
}

util::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return util::LinkError("rename", from, to, errno);
}

}  // namespace

FileRotator::FileRotator(std::string path, int64_t maxSize, util::Duration maxAge,
                         util::Clock& clock)
    : basePath(std::move(path)), maxSize(maxSize), maxAge(maxAge), clock_(clock) {}

FileRotator::~FileRotator() { Close(); }

std::shared_ptr<FileRotator> NewFileRotator(const std::string& path, int64_t maxSize,
                                            util::Duration maxAge, util::Clock& clock) {
  std::string dir = DirOf(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    // Each directory made gets 0755 before the umask; failures show at the first write.
    MkdirAll(dir);
  }
  return std::make_shared<FileRotator>(path, maxSize, maxAge, clock);
}

util::Error FileRotator::setupCurrent() {
  if (current >= 0) return {};
  struct stat st;
  if (::stat(basePath.c_str(), &st) != 0) {
    if (errno != ENOENT) return util::PathError("stat", basePath, errno);
    int fd = ::open(basePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return util::PathError("open", basePath, errno);
    current = fd;
    startTime = clock_.WallNow();
    return {};
  }
  int fd = ::open(basePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return util::PathError("open", basePath, errno);
  current = fd;
  size = st.st_size;
  startTime = MTime(st);
  return {};
}

bool FileRotator::shouldRotate() {
  if (size > maxSize) return true;
  return util::SubSat(clock_.WallNow(), startTime) > maxAge;
}

util::Error FileRotator::rotate() {
  if (current >= 0) {
    int fd = current;
    // The descriptor is gone whatever close says; forgetting it lets the
    // next write reopen the base path instead of failing on it forever.
    current = -1;
    if (::close(fd) != 0) return util::PathError("close", basePath, errno);
  }
  for (int i = keepFiles - 1; i >= 1; --i) {
    std::string old_name = basePath + "." + std::to_string(i);
    struct stat st;
    if (::stat(old_name.c_str(), &st) != 0) continue;
    if (i == keepFiles - 1) {
      if (util::Error err = Remove(old_name)) return err;
    } else {
      if (util::Error err = Rename(old_name, basePath + "." + std::to_string(i + 1))) return err;
    }
  }
  if (util::Error err = Rename(basePath, basePath + ".1")) return err;
  int fd = ::open(basePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::PathError("open", basePath, errno);
  current = fd;
  size = 0;
  startTime = clock_.WallNow();
  return {};
}

util::Error FileRotator::Write(std::string_view entry, size_t* written) {
  *written = 0;
  if (util::Error err = setupCurrent()) return err;
  if (shouldRotate()) {
    if (util::Error err = rotate()) return err;
  }
  size_t done = 0;
  while (done < entry.size()) {
    ssize_t n = ::write(current, entry.data() + done, entry.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *written = done;
      return util::PathError("write", basePath, errno);
    }
    done += static_cast<size_t>(n);
  }
  size += static_cast<int64_t>(done);
  *written = done;
  return {};
}

util::Error FileRotator::Close() {
  if (current < 0) return {};
  int fd = current;
  current = -1;
  if (::close(fd) != 0) return util::PathError("close", basePath, errno);
  return {};
}

}  // namespace logger
