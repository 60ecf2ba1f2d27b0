// Operating-system failures as error values: the operation, the path and the
// errno's text ("open /x: no such file or directory"), the wording that the
// rest of the operator's tooling (Go programs) uses.
#ifndef CORVANE_UTIL_OSERROR_H_
#define CORVANE_UTIL_OSERROR_H_

#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// The errno's text with a lower-case first letter: "no such file or directory".
std::string ErrnoText(int errnum);
// "<op> <path>: <errno text>", as os.PathError.
util::Error PathError(std::string_view op, std::string_view path, int errnum);
// "<op> <from> <to>: <errno text>", as os.LinkError (rename).
util::Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum);

}  // namespace util

#endif  // CORVANE_UTIL_OSERROR_H_
