/*
 * Builds Go-style error texts by joining the operation, the path or paths and the errno text with
 * a lower-cased first letter.
 */
#include "util/oserror.h"

#include <cstring>

namespace util {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  // Lowers only a capital first letter followed by a non-capital, so a text opening with two
  // capitals keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

util::Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error::New(std::string(op) + " " + std::string(path) + ": " + ErrnoText(errnum));
}

util::Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum) {
  return Error::New(std::string(op) + " " + std::string(from) + " " + std::string(to) + ": " +
                    ErrnoText(errnum));
}

}  // namespace util
