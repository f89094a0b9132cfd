/*
 * Checks how recovery codes are formatted and drawn, how an address is masked for display and
 * which addresses are accepted.
 */
#include "web/routers/auth/codigo.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(Codigo, SixDigitsWithLeadingZeros) {
  EXPECT_EQ(auth::FormatCodigo(4211), "004211");
  EXPECT_EQ(auth::FormatCodigo(0), "000000");
  EXPECT_EQ(auth::FormatCodigo(999999), "999999");
  std::set<std::string> seen;
  int first_digit_zero = 0;
  for (int i = 0; i < 2000; ++i) {
    auto c = auth::gerarCodigo();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c->size(), 6u);
    for (char d : *c) ASSERT_TRUE(d >= '0' && d <= '9') << *c;
    if ((*c)[0] == '0') ++first_digit_zero;
    seen.insert(*c);
  }
  // Drawing 2000 codes out of a million repeats about two of them on average (2000 * 2000 / 2 /
  // 1000000); the bound tolerates nine repeats.
  EXPECT_GT(seen.size(), 1990u);     // collisions are rare among a million codes
  EXPECT_GT(first_digit_zero, 100);  // about a tenth start with 0
}

TEST(Codigo, MaskedAddresses) {
  // The first and last characters before the first "@" stay, with at most four stars between, so
  // six and ten letters look alike. One letter gets three stars, and two letters lose the second.
  const std::pair<std::string, std::string> cases[] = {
      {"a@x.com", "a***@x.com"},
      {"ab@x.com", "a*@x.com"},
      {"abc@x.com", "a*c@x.com"},
      {"abcd@x.com", "a**d@x.com"},
      {"abcdef@x.com", "a****f@x.com"},
      {"abcdefghij@x.com", "a****j@x.com"},
      {"@x.com", "***@x.com"},
      {"semarroba", "***"},
      {"", "***"},
      {"ab@c@d.com", "a*@c@d.com"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(auth::mascarEmail(in), want) << in;
}

TEST(Codigo, ValidAddresses) {
  // The text with a NUL is built with its length, 12, because a plain literal would end at the
  // NUL. "@exemplo.com" has 12 bytes, hence 243 + 12 = 255.
  const std::pair<std::string, bool> cases[] = {
      {"joao@exemplo.com", true},
      {"a@b.c", true},
      {"a@bc", false},                       // no full stop
      {"a.b", false},                        // no at sign
      {"a@bc.", true},                       // the loose rule: "@", "." and length > 4
      {"a@b.", false},                       // 4 bytes
      {"ab@c@d.com", false},                 // two at signs
      {"jo ao@exemplo.com", false},          // blank
      {"joao@exemplo.com\r\nBcc: x@y.z", false},  // header injection
      {"joao@exemplo.com\n", false},
      {std::string("jo\0ao@ex.com", 12), false},
      {"joao\t@exemplo.com", false},
      {std::string(243, 'a') + "@exemplo.com", false},  // 255 bytes
      {std::string(242, 'a') + "@exemplo.com", true},   // 254 bytes
      {"joão@exemplo.com.br", true},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(auth::emailValido(in), want) << in;
}

}  // namespace
