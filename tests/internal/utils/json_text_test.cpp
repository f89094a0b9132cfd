/*
 * Compares EncodeJSON with exact output strings, then uses it as the reference for
 * AppendJSONString.
 */
#include "internal/utils/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(JsonText, EscapesMarkupAndSeparators) {
  // Literals are split before "b" because a hex escape swallows any hex digit that follows, and b
  // is one. The stray 0xff byte must come out as U+FFFD (ef bf bd) instead of making the encoder
  // throw.
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {nlohmann::json{{"error", "<b>&</b>"}}, "{\"error\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}"},
      {nlohmann::json("a\xe2\x80\xa8" "b"), "\"a\\u2028b\""},
      {nlohmann::json("a\xe2\x80\xa9" "b"), "\"a\\u2029b\""},
      {nlohmann::json("a\xe2\x80\xaa" "b"), "\"a\xe2\x80\xaa" "b\""},  // U+202A stays as it is
      {nlohmann::json("bad\xff"), "\"bad\xef\xbf\xbd\""},
      {nlohmann::json{{"n", 1}, {"s", nullptr}}, "{\"n\":1,\"s\":null}"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(utils::EncodeJSON(value), want) << want;
}

}  // namespace

TEST(JsonText, AppendJSONStringMatchesTheEncoder) {
  const std::vector<std::string> cases = {
      "",        "plain ascii 123", "a\"b",          "back\\slash", "<b>&amp;", "tab\there", "nl\n",
      "\x01\x1f", "ção",            "\xE2\x80\xA8x", "\xff\xfe",    "del\x7f",  "{\"k\":[1]}",
  };
  for (const auto& c : cases) {
    // A non-empty start shows that the call appends and does not overwrite.
    std::string out = "x";
    utils::AppendJSONString(out, c);
    EXPECT_EQ(out, "x" + utils::EncodeJSON(nlohmann::json(c))) << c;
  }
}
