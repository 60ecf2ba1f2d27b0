#include "util/strings.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(ToLowerTest, EveryLetterBySimpleCaseMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"INFO", "info"},
      {"\xc3\x9cNKNOWN", "\xc3\xbcnknown"},  // Ü
      {"\xc4\xb0NFO", "info"},               // İ maps to a plain i
      {"\xe2\x84\xaa"
       "ELVIN",
       "kelvin"},                                                // the Kelvin sign
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x83"},  // ΣΑΣ, no final form
      {"\xe1\xba\x9e", "\xc3\x9f"},                              // ẞ
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                  // Deseret, past U+FFFF
      {"\xff\xc3\x89", "\xef\xbf\xbd\xc3\xa9"},                  // a stray byte, then É
      {"\xe6\xb8\xa9\xe5\xba\xa6", "\xe6\xb8\xa9\xe5\xba\xa6"},  // no case
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToLower(in), want) << in;
}

}  // namespace
}  // namespace util
