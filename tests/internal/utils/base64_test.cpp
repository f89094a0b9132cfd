/*
 * Tests two Base64 variants that share the standard alphabet but differ over padding. DecodeBase64
 * requires padding, skips line breaks and returns an empty optional on bad input. DecodeBase64Raw
 * refuses both padding and line breaks, and its error gives the position of the fault.
 */
#include "internal/utils/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Base64, PaddedStandardAlphabet) {
  struct Case {
    std::string text;
    std::optional<std::string> raw;
  };
  const std::vector<Case> cases = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"YWJj\nZA==", std::string("abcd")},
      {"YWJj\r\nZA==\r\n", std::string("abcd")},
      {"+/8=", std::string("\xfb\xff")},
      {"YQ", std::nullopt},
      {"YQ=", std::nullopt},
      {"YQ==YQ==", std::nullopt},
      {"Y===", std::nullopt},
      {"====", std::nullopt},
      {"-_8=", std::nullopt},
      {"YW Jj", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::DecodeBase64(c.text), c.raw) << c.text;
    // Only text without line breaks can be compared after encoding again, because the encoder does
    // not put back the breaks that decoding skipped.
    if (c.raw && c.text.find('\n') == std::string::npos) {
      EXPECT_EQ(utils::EncodeBase64(*c.raw), c.text);
    }
  }
}

TEST(Base64Raw, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"f", "Zg"},         {"fo", "Zm8"},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg"},  {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4"}, {std::string("\xff\xfe\x00\x01", 4), "//4AAQ"},
  };
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(utils::EncodeBase64Raw(raw), enc) << enc;
    auto back = utils::DecodeBase64Raw(enc);
    ASSERT_TRUE(back.ok()) << enc;
    EXPECT_EQ(*back, raw) << enc;
  }
}

TEST(Base64Raw, StrictDecoding) {
  // Length is checked before content, so "Zm 9v" (5 characters, 4n+1) reports its last index, 4,
  // and not the space at 2. In "Zm9" the final '9' is 111101, whose two lowest bits belong to no
  // byte and must be zero, so index 2 is reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg==", "illegal base64 data at input byte 2"},  // padding
      {"Zm8=", "illegal base64 data at input byte 3"},
      {"Z", "illegal base64 data at input byte 0"},     // length 4n+1
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm 9v", "illegal base64 data at input byte 4"},  // length before content
      {"Zm 9", "illegal base64 data at input byte 2"},
      {"Zm-v", "illegal base64 data at input byte 2"},  // URL alphabet
      {"Zm9", "illegal base64 data at input byte 2"},   // stray trailing bits
      {"Zh", "illegal base64 data at input byte 1"},
  };
  for (const auto& [text, message] : cases) {
    auto got = utils::DecodeBase64Raw(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message, message) << text;
  }
}

}  // namespace
