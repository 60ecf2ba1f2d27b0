// Pattern searches on top of RE2: leftmost-first matches, and FindAll's
// rules for empty matches, as the collectors' patterns were written for.
#ifndef CORVANE_UTIL_REGEX_H_
#define CORVANE_UTIL_REGEX_H_

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// One match: groups[0] is the whole match, groups[i] group i. A group that
// did not take part is std::nullopt; Group(i) gives "" for it.
struct Match {
  std::vector<std::optional<std::string_view>> groups;
  size_t begin = 0;  // byte offsets of the whole match in the searched text
  size_t end = 0;
  std::string_view Group(size_t i) const {
    return i < groups.size() && groups[i] ? *groups[i] : std::string_view();
  }
};

// The leftmost match, or nothing.
std::optional<Match> FindFirst(const RE2& re, std::string_view text);

// All non-overlapping matches, left to right. The search always sees the whole text, so ^, $ and \b
// look at the real neighbours; an empty match right where the previous match ended is skipped, and
// after an empty match the search moves on by one UTF-8 character.
std::vector<Match> FindAll(const RE2& re, std::string_view text);

// Checks a pattern that is fixed in the program. A bad one is a fault of the
// program: the plain logger's fatal form reports it and ends the process
// with status 1 at start-up.
const RE2& MustCompile(const RE2& re);

}  // namespace util

#endif  // CORVANE_UTIL_REGEX_H_
