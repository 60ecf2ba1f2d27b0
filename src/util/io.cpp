/*
 * Reads whole files and writes strings through raw descriptors, looping until every byte has
 * moved. ReadFile reports failures through PathError and, when asked, names the failing step in
 * *stage.
 */
#include "util/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/oserror.h"

namespace util {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A short write leaves the unwritten tail in s for the next round.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

Error ReadFile(const std::string& path, std::string* out, ReadStage* stage) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (stage) *stage = ReadStage::kOpen;
    return PathError("open", path, errno);
  }
  char buf[65536];
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (stage) *stage = ReadStage::kRead;
      err = PathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // After a read failure *out still holds the bytes appended before it.
  return err;
}

}  // namespace util
