/*
 * Checks two pure rules of the payments code: how page and limit texts become a page, a limit and
 * an offset, and which payment method words are accepted. Both tests are table loops that call the
 * function directly, without a server or a database.
 */
#include <gtest/gtest.h>

#include "web/pagamentos/pagamentos.hpp"

namespace {

// Unreadable or non-positive texts fall back to page 1 and limit 50, each field on its own, and a
// limit of 1000 is cut to 200. The offset is (page - 1) * limit: page 184467440737095517 with 50
// gives 9223372036854775800, which still fits in 64 bits, and the next page would overflow, so
// vazia is set and the offset goes unchecked.
TEST(Paginacao, Table) {
  struct Case {
    const char* page;
    const char* limit;
    long long want_page, want_limit, want_offset;
    bool vazia;
  };
  const Case cases[] = {
      {"", "", 1, 50, 0, false},
      {"0", "0", 1, 50, 0, false},
      {"-3", "abc", 1, 50, 0, false},
      {"dois", "20", 1, 20, 0, false},
      {"3", "20", 3, 20, 40, false},
      {"2", "1000", 2, 200, 200, false},
      {"1.5", "10", 1, 10, 0, false},
      {" 2", "10", 1, 10, 0, false},
      {"99999999999999999999", "10", 1, 10, 0, false},  // beyond 64 bits: unreadable
      {"9223372036854775807", "50", 9223372036854775807LL, 50, 0, true},
      {"184467440737095517", "50", 184467440737095517LL, 50, 9223372036854775800LL, false},
      {"184467440737095518", "50", 184467440737095518LL, 50, 0, true},
  };
  for (const auto& c : cases) {
    auto p = pagamentos::LerPaginacao(c.page, c.limit);
    EXPECT_EQ(p.page, c.want_page) << c.page << " " << c.limit;
    EXPECT_EQ(p.limit, c.want_limit) << c.page << " " << c.limit;
    EXPECT_EQ(p.vazia, c.vazia) << c.page << " " << c.limit;
    if (!c.vazia) EXPECT_EQ(p.offset, c.want_offset) << c.page << " " << c.limit;
  }
}

TEST(Metodo, Words) {
  for (const char* m : {"pix_proprio", "mercadopago", "efibank", "manual", "credito_sistema"}) {
    EXPECT_TRUE(pagamentos::MetodoValido(m)) << m;
  }
  for (const char* m : {"", "pix", "MANUAL", "manual ", "efi"}) EXPECT_FALSE(pagamentos::MetodoValido(m)) << m;
}

}  // namespace
