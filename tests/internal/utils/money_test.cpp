/*
 * Checks money kept as whole cents: parsing decimal text, writing it back, and reading amounts
 * from a JSON body. The body keeps the source text of its numbers beside the parsed value, so
 * Cents can judge the digits as sent instead of a rounded double.
 */
#include "internal/utils/money.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct CentsCase {
  std::string text;
  std::optional<std::int64_t> cents;  // nullopt: refused
};

TEST(Money, ParseCentsTable) {
  // What counts is the value, not the number of digits: 19.900 passes because the third decimal is
  // zero, while 19.999 is refused and not rounded. Exponents are applied first, so 199E-2 is 1.99,
  // or 199 cents. The largest amount here is 900000000000000.00; one cent more is refused.
  const std::vector<CentsCase> cases = {
      {"19.9", 1990},   {"19.90", 1990},  {"19.900", 1990}, {"0.10", 10},    {"0.01", 1},
      {"-3", -300},     {"-0.05", -5},    {"0", 0},         {"0.000", 0},    {"1.5e1", 1500},
      {"199E-2", 199},  {"1e2", 10000},   {"5", 500},       {"19.999", std::nullopt},
      {"0.001", std::nullopt},            {"1e-3", std::nullopt},             {"abc", std::nullopt},
      {"", std::nullopt},                 {"1.", std::nullopt},               {".5", std::nullopt},
      {"1.2.3", std::nullopt},            {"1e", std::nullopt},               {"--1", std::nullopt},
      {"900000000000000.00", 90000000000000000}, {"900000000000000.01", std::nullopt},
      {"1e300", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = utils::ParseCents(c.text);
    if (c.cents) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.cents) << c.text;
    } else {
      EXPECT_FALSE(got.ok()) << c.text << " gave " << (got.ok() ? *got : 0);
    }
  }
}

// CentsToJSON drops trailing zeros, while CentsText keeps two decimals. For -5 the sign must
// survive although the whole part is zero.
TEST(Money, WrittenWithAtMostTwoDecimals) {
  EXPECT_EQ(utils::CentsToJSON(1990).dump(), "19.9");
  EXPECT_EQ(utils::CentsToJSON(1999).dump(), "19.99");
  EXPECT_EQ(utils::CentsToJSON(2000).dump(), "20");
  EXPECT_EQ(utils::CentsToJSON(1).dump(), "0.01");
  EXPECT_EQ(utils::CentsToJSON(-5).dump(), "-0.05");
  EXPECT_EQ(utils::CentsToJSON(123456789012).dump(), "1234567890.12");
  EXPECT_EQ(utils::CentsText(1990), "19.90");
  EXPECT_EQ(utils::CentsText(-5), "-0.05");
  EXPECT_EQ(utils::CentsText(0), "0.00");
  // Sums stay exact where doubles would drift: ten times 0.10 is 1.00.
  std::int64_t sum = 0;
  for (int i = 0; i < 10; ++i) sum += *utils::ParseCents("0.10");
  EXPECT_EQ(utils::CentsToJSON(sum).dump(), "1");
}

TEST(Money, BodyKeepsEachNumbersOwnText) {
  auto body = utils::ParseJSONBody(R"({"preco":19.999,"b":{"v":[1,0.10,{"x/y":2.50}]},"n":"7","i":5,"preco":19.90})");
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_EQ(body->NumberText("/preco"), "19.90");  // the later duplicate wins
  EXPECT_EQ(body->NumberText("/b/v/1"), "0.10");
  // In a JSON pointer ~1 stands for a slash inside a key, so this reaches the member "x/y" of the
  // array's third element.
  EXPECT_EQ(body->NumberText("/b/v/2/x~1y"), "2.50");
  EXPECT_EQ(body->NumberText("/i"), "5");
  EXPECT_EQ(body->NumberText("/n"), std::nullopt);
  EXPECT_EQ(body->NumberText("/absent"), std::nullopt);
  EXPECT_EQ(*body->Cents("/preco"), 1990);
  EXPECT_EQ(*body->Cents("/i"), 500);
  EXPECT_FALSE(body->Cents("/n").ok());
  EXPECT_EQ(body->value["b"]["v"][1].get<double>(), 0.10);

  // The body itself parses; the third decimal is refused when the number is read as cents.
  auto fine = utils::ParseJSONBody(R"({"valor": 19.999})");
  ASSERT_TRUE(fine.ok());
  EXPECT_FALSE(fine->Cents("/valor").ok());
  auto top = utils::ParseJSONBody("12.30");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(*top->Cents(""), 1230);

  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul"}) EXPECT_FALSE(utils::ParseJSONBody(bad).ok()) << bad;
}

}  // namespace
