/*
 * Checks the strict reading of JSON request bodies. Parsing comes first and gives nothing unless
 * the whole text is a JSON object; accessors then pull out members by name. A member of the wrong
 * type yields no value and also marks the body as bad, so a caller can read several members and
 * ask ok() once at the end. A missing or null member leaves the body good.
 */
#include "internal/httpx/body.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Fields, OnlyObjectsAreBodies) {
  // Besides other JSON types, the list holds a cut-off object, a trailing comma and the byte 0xff,
  // which never occurs in valid UTF-8.
  for (const char* body : {"", "null", "[]", "\"x\"", "1", "{", "{\"a\":1,}", "{\"a\":\"\xff\"}"}) {
    EXPECT_FALSE(httpx::Fields::Parse(body)) << body;
  }
  EXPECT_TRUE(httpx::Fields::Parse("{}"));
  EXPECT_TRUE(httpx::Fields::Parse(" {\"a\": null} "));
}

TEST(Fields, BodyOverItsCapIsNoBody) {
  // The JSON is well formed and 16 bytes long, so the cap of 4 is the one reason for Read to fail.
  auto req = httpx::Request::Make("POST", "/x", "{\"a\":\"bbbbbbbb\"}");
  req.body_limit = 4;
  EXPECT_FALSE(httpx::Fields::Read(req));
}

// One accessor per row on a fresh body: what it gives back and whether the
// body is still good afterwards.
TEST(Fields, MembersAreReadStrictly) {
  struct Case {
    std::string body;
    std::function<std::string(httpx::Fields&)> read;
    std::string want;  // "none" when the accessor gives none
    bool ok;
    // Set for 19.999, a number that is no whole count of cents (1999.9). The body stays ok, so a
    // caller can tell a bad amount from a wrong type.
    bool bad_amount = false;
  };
  // "none" stands for missing, null and rejected alike; the ok column tells them apart.
  auto text = [](httpx::Fields& f) { return f.Text("v").value_or("none"); };
  // The limit counts characters, not bytes: "açã" takes five bytes in UTF-8 and passes. A NUL
  // character is refused here, though Text lets it through.
  auto bounded = [](httpx::Fields& f) { return f.BoundedText("v", 3).value_or("none"); };
  auto num = [](std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string("none"); };
  // The number must be written as an integer: 5.0 and 5e0 equal five and are still refused.
  auto int_range = [num](httpx::Fields& f) { return num(f.Int("v", 1, 10)); };
  auto int32 = [](httpx::Fields& f) {
    auto v = f.Int32("v");
    return v ? std::to_string(*v) : std::string("none");
  };
  auto int64 = [num](httpx::Fields& f) { return num(f.Int64("v")); };
  auto cents = [num](httpx::Fields& f) { return num(f.Cents("v")); };
  auto boolean = [](httpx::Fields& f) {
    auto v = f.Bool("v");
    return v ? std::string(*v ? "true" : "false") : std::string("none");
  };
  auto texts = [](httpx::Fields& f) {
    auto v = f.Texts("v");
    // Keeps a missing list ("none") apart from an empty one, which gives an empty string.
    if (!v) return std::string("none");
    std::string out;
    for (const auto& s : *v) out += s + ";";
    return out;
  };
  const Case cases[] = {
      {R"({})", text, "none", true},
      {R"({"v":null})", text, "none", true},
      {R"({"v":"abc"})", text, "abc", true},
      {R"({"v":1})", text, "none", false},
      {R"({"v":"açã"})", bounded, "açã", true},
      {R"({"v":"abcd"})", bounded, "none", false},
      {R"({"v":"a\u0000b"})", bounded, "none", false},
      {R"({"v":"a\u0000b"})", text, std::string("a\0b", 3), true},
      {R"({"v":5})", int_range, "5", true},
      {R"({"v":11})", int_range, "none", false},
      {R"({"v":0})", int_range, "none", false},
      {R"({"v":5.0})", int_range, "none", false},
      {R"({"v":5e0})", int_range, "none", false},
      {R"({"v":"5"})", int_range, "none", false},
      {R"({"v":2147483647})", int32, "2147483647", true},
      {R"({"v":2147483648})", int32, "none", false},
      {R"({"v":-2147483649})", int32, "none", false},
      {R"({"v":9223372036854775807})", int64, "9223372036854775807", true},
      {R"({"v":9223372036854775808})", int64, "none", false},
      {R"({"v":true})", boolean, "true", true},
      {R"({"v":"true"})", boolean, "none", false},
      {R"({"v":0})", boolean, "none", false},
      {R"({"v":19.9})", cents, "1990", true},
      {R"({"v":19.90})", cents, "1990", true},
      {R"({"v":20})", cents, "2000", true},
      {R"({"v":19.999})", cents, "none", true, true},
      {R"({"v":"19.90"})", cents, "none", false},
      {R"({"v":["a","b"]})", texts, "a;b;", true},
      {R"({"v":[]})", texts, "", true},
      {R"({"v":["a",1]})", texts, "none", false},
      {R"({"v":"a"})", texts, "none", false},
  };
  for (const auto& c : cases) {
    auto f = httpx::Fields::Parse(c.body);
    ASSERT_TRUE(f) << c.body;
    // The accessor has to run before ok() and bad_amount() are asked, since reading is what
    // changes them.
    EXPECT_EQ(c.read(*f), c.want) << c.body;
    EXPECT_EQ(f->ok(), c.ok) << c.body;
    EXPECT_EQ(f->bad_amount(), c.bad_amount) << c.body;
  }
}

TEST(Fields, StringsReadListedTexts) {
  struct Case {
    std::string body;
    std::optional<std::map<std::string, std::string>> want;
  };
  // Null and missing both give an empty text, and "c" is ignored because it is not asked for. One
  // listed member of another type voids the whole result.
  const Case cases[] = {
      {R"({"a":"x","b":null,"c":5})", std::map<std::string, std::string>{{"a", "x"}, {"b", ""}}},
      {R"({"a":"x"})", std::map<std::string, std::string>{{"a", "x"}, {"b", ""}}},
      {R"({"a":1,"b":"y"})", std::nullopt},
      {R"({"a":"x","b":false})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = httpx::Fields::Parse(c.body);
    ASSERT_TRUE(f) << c.body;
    EXPECT_EQ(f->Strings({"a", "b"}), c.want) << c.body;
  }
  auto all = httpx::Fields::Parse(R"({"a":"x","b":"y"})");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->AllStrings(), (std::map<std::string, std::string>{{"a", "x"}, {"b", "y"}}));
  // AllStrings is stricter than Strings: a null member makes it give nothing.
  EXPECT_FALSE(httpx::Fields::Parse(R"({"a":"x","b":null})")->AllStrings());
}

}  // namespace
