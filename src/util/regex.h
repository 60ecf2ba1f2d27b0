// Pattern searches with Go's regexp semantics on top of RE2.
#ifndef CORVANE_UTIL_REGEX_H_
#define CORVANE_UTIL_REGEX_H_

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// One match: groups[0] is the whole match, groups[i] group i. A group that
// did not take part is std::nullopt (Go gives "" for it).
struct Match {
  std::vector<std::optional<std::string_view>> groups;
  size_t begin = 0;  // byte offsets of the whole match in the searched text
  size_t end = 0;
  std::string_view Group(size_t i) const {
    return i < groups.size() && groups[i] ? *groups[i] : std::string_view();
  }
};

// Go's FindStringSubmatch: the leftmost match, or nothing.
std::optional<Match> FindFirst(const RE2& re, std::string_view text);

// Go's FindAllStringSubmatch(text, -1): all non-overlapping matches, left to
// right. The search always sees the whole text, so ^, $ and \b look at the
// real neighbours; an empty match right where the previous match ended is
// skipped, and after an empty match the search moves on by one UTF-8 character.
std::vector<Match> FindAll(const RE2& re, std::string_view text);

// Compiles a pattern that is fixed in the program; a bad pattern is a bug and
// aborts at start-up.
const RE2& MustCompile(const RE2& re);

}  // namespace util

#endif  // CORVANE_UTIL_REGEX_H_
