#include "util/strconv.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "\"plain text\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},                // not UTF-8
      {"\xc2\x85", "\"\\u0085\""},                   // C1 control
      {"a\xc2\xa0z", "\"a\\u00a0z\""},               // no-break space (a separator)
      {"a\xe2\x80\xa8z", "\"a\\u2028z\""},           // line separator
      {"a\xe2\x80\x8bz", "\"a\\u200bz\""},           // zero width space (format)
      {"\xef\xbb\xbf", "\"\\ufeff\""},               // byte order mark (format)
      {"\xee\x80\x80", "\"\\ue000\""},               // private use
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},       // language tag (format)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600, a symbol
      {"caf\xc3\xa9 \xe6\xb8\xa9\xe5\xba\xa6", "\"caf\xc3\xa9 \xe6\xb8\xa9\xe5\xba\xa6\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(IsPrintTest, CategoriesAtTheTableEdges) {
  for (char32_t r : {U' ', U'~', U'\u00a1', U'\u0300', U'\u4e00', U'\uffe8', U'\U0001f600',
                     U'\U00020000', U'\U000e0100'}) {
    EXPECT_TRUE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'\0', U'\t', U'\u007f', U'\u00a0', U'\u2000', U'\u3000', U'\ufff0',
                     U'\U000e0001', U'\U000f0000', char32_t(0xD800), char32_t(0x10FFFF)}) {
    EXPECT_FALSE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace util
