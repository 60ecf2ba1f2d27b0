/*
 * Builds the summary tail: 995 gives " ... repeated 995 times".
 */
#include "util/repeats.h"

namespace util {

std::string RepeatedSuffix(int64_t leftOut) {
  return " ... repeated " + std::to_string(leftOut) + " times";
}

}  // namespace util
