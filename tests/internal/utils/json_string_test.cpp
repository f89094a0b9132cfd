/*
 * Appends each sample text to a string that already holds "x" and compares the result with
 * EncodeJSON of the same text. This pins both the escaping, invalid UTF-8 included, and that
 * earlier content stays.
 */
#include "internal/utils/json_string.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/utils/json_text.hpp"

namespace {

TEST(JsonString, AppendMatchesTheEncoder) {
  const std::vector<std::string> cases = {
      "",        "plain ascii 123", "a\"b",          "back\\slash", "<b>&amp;", "tab\there", "nl\n",
      "\x01\x1f", "ção",            "\xE2\x80\xA8x", "\xff\xfe",    "del\x7f",  "{\"k\":[1]}",
  };
  for (const auto& c : cases) {
    std::string out = "x";
    utils::AppendJSONString(out, c);
    EXPECT_EQ(out, "x" + utils::EncodeJSON(nlohmann::json(c))) << c;
  }
}

}  // namespace
