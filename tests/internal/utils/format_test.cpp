/*
 * Tests small text helpers: printf-style formatting, splitting, ASCII lowercasing and hex digit
 * values.
 */
#include "internal/utils/format.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

namespace {

// VFormat takes a va_list, so a variadic wrapper is needed to call it. The attribute lets the
// compiler check the arguments against the format string.
std::string Through(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Through(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = utils::VFormat(fmt, args);
  va_end(args);
  return out;
}

TEST(Format, FormatAndVFormatAgree) {
  std::string long_text(5000, 'x');
  EXPECT_EQ(utils::Format("%s=%d", "a", 7), "a=7");
  EXPECT_EQ(Through("%s=%d", "a", 7), "a=7");
  EXPECT_EQ(Through("%s", ""), "");
  // A result of 5004 characters shows that long output is not cut to a small fixed buffer.
  EXPECT_EQ(Through("%s|%s", long_text.c_str(), "end"), long_text + "|end");
}

TEST(Format, SplitKeepsEmptyFields) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {",a,", {"", "a", ""}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(utils::Split(text, ','), want) << text;
  // Five separators give six fields, the first of them empty because the text starts with '$'.
  EXPECT_EQ(utils::Split("$argon2id$v=19$m$s$k", '$').size(), 6u);
}

TEST(Format, LowerAndHexDigits) {
  EXPECT_EQ(utils::ToLower("AbC-Ç.PNG"), "abc-Ç.png");  // bytes outside ASCII are kept
  // '/' and 'g' lie directly outside the accepted ranges, so they catch off-by-one bounds.
  const std::vector<std::pair<char, int>> digits = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}, {'/', -1}};
  for (const auto& [c, want] : digits) EXPECT_EQ(utils::HexDigitValue(c), want) << c;
}

}  // namespace
