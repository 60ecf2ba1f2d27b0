/*
 * Checks ParseBytes on accepted texts and on rejected ones, comparing each error's exact wording.
 * The accepted texts cover decimal and binary suffixes, commas, spaces and fractions.
 */
#include <gtest/gtest.h>

#include "logger/logger.h"

namespace logger {
namespace {

// "1.5" with no suffix truncates to 1, and "16EB" (1.6e19) still lies under 2^64.
TEST(ParseBytesTest, Sizes) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"10MB", 10000000},
      {"10MiB", 10485760},
      {"1.5 kb", 1500},
      {"512", 512},
      {"1,024", 1024},
      {"42 b", 42},
      {"1k", 1000},
      {"1Ki", 1024},
      {"2 GiB ", 2147483648ULL},
      {"1.5", 1},
      {"0.5KB", 500},
      {"1TB", 1000000000000ULL},
      {"1pib", 1125899906842624ULL},
      {"16EB", 16000000000000000000ULL},
  };
  for (const auto& [text, want] : cases) {
    uint64_t got = 0;
    util::Error err = ParseBytes(text, &got);
    EXPECT_FALSE(err) << text << ": " << err.Text();
    EXPECT_EQ(got, want) << text;
  }
}

// A text that does not start with a digit, dot or comma leaves an empty number, so " 10MB", "-1MB"
// and "ten" all fail on parsing "". "17EiB", about 1.96e19, passes 2^64.
TEST(ParseBytesTest, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"10 XB", "unhandled size name: xb"},
      {"10MBs", "unhandled size name: mbs"},
      {"MB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"-1MB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {" 10MB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1.2.3MB", "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"ten", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"17EiB", "too large: 17EiB"},
      {"18446744073709551616", "too large: 18446744073709551616"},
  };
  for (const auto& [text, want] : cases) {
    uint64_t got = 0;
    EXPECT_EQ(ParseBytes(text, &got).Text(), want) << text;
  }
}

}  // namespace
}  // namespace logger
