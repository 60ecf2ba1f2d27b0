/*
 * Wraps RE2 so that each search starts at a given offset while RE2 still sees the whole text, and
 * turns the captured pieces into Match records of byte offsets and optional groups. FindAll walks
 * the text through MatchAt and steps over empty matches by whole UTF-8 characters, using
 * Utf8Width.
 */
#include "util/regex.h"

#include "util/stdlog.h"

namespace util {
namespace {

size_t Utf8Width(std::string_view text, size_t pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  size_t n = 1;
  if (c >= 0xF0)
    n = 4;
  else if (c >= 0xE0)
    n = 3;
  else if (c >= 0xC0)
    n = 2;
  // A broken sequence advances by one byte.
  for (size_t k = 1; k < n; ++k) {
    if (pos + k >= text.size() || (static_cast<unsigned char>(text[pos + k]) & 0xC0) != 0x80)
      return 1;
  }
  return n;
}

bool MatchAt(const RE2& re, std::string_view text, size_t pos, Match* out) {
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sp(static_cast<size_t>(n));
  if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                sp.data(), n))
    return false;
  // A group that RE2 left unset has a null data pointer, so it stays std::nullopt.
  out->groups.assign(static_cast<size_t>(n), std::nullopt);
  for (int i = 0; i < n; ++i) {
    if (sp[static_cast<size_t>(i)].data() != nullptr)
      out->groups[static_cast<size_t>(i)] =
          std::string_view(sp[static_cast<size_t>(i)].data(), sp[static_cast<size_t>(i)].size());
  }
  out->begin = static_cast<size_t>(sp[0].data() - text.data());
  out->end = out->begin + sp[0].size();
  return true;
}

}  // namespace

std::optional<Match> FindFirst(const RE2& re, std::string_view text) {
  Match m;
  if (!MatchAt(re, text, 0, &m)) return std::nullopt;
  return m;
}

std::vector<Match> FindAll(const RE2& re, std::string_view text) {
  std::vector<Match> out;
  size_t pos = 0;
  std::optional<size_t> prevEnd;
  // The <= lets an empty match at the very end be found; setting pos to size+1 ends the loop.
  while (pos <= text.size()) {
    Match m;
    if (!MatchAt(re, text, pos, &m)) break;
    bool accept = true;
    if (m.end == m.begin) {
      // Example: a* on "ab" yields "a" at 0..1, skips the empty match at 1, then keeps the empty
      // match at 2.
      if (prevEnd && m.begin == *prevEnd) accept = false;
      // Step past the empty match by one character.
      pos = m.begin < text.size() ? m.begin + Utf8Width(text, m.begin) : text.size() + 1;
    } else {
      pos = m.end;
    }
    if (accept) {
      prevEnd = m.end;
      out.push_back(std::move(m));
    }
  }
  return out;
}

const RE2& MustCompile(const RE2& re) {
  if (!re.ok()) stdlog::Fatal("regexp: Compile(" + re.pattern() + "): " + re.error());
  return re;
}

}  // namespace util
