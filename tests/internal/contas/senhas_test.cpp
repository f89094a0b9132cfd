#include "internal/contas/senhas.hpp"

#include <gtest/gtest.h>

#include "middleware/password.hpp"

namespace {

// One minimum per role; empty and short passwords are refusals (not server
// faults); an accepted one comes back hashed.
TEST(Senhas, RoleMinimumAndRefusals) {
  struct Case {
    const char* perfil;
    std::string senha;
    const char* codigo;  // nullptr: accepted
  };
  const Case cases[] = {
      {"admin", "", contas::kCodigoSenhaVazia},
      {"admin", "1234567", contas::kCodigoSenhaCurta},
      {"revenda", "1234567", contas::kCodigoSenhaCurta},
      {"representante", "x", contas::kCodigoSenhaCurta},
      {"cliente", "çç12", contas::kCodigoSenhaCurta},  // 6 bytes
      {"cliente", "12345678", nullptr},
      {"cliente", "çç1234", nullptr},  // 8 bytes
      {"representante", "12345678", nullptr},
      {"", "1234567", contas::kCodigoSenhaCurta},
  };
  for (const auto& c : cases) {
    auto r = contas::PrepararSenha(c.perfil, c.senha);
    if (!c.codigo) {
      ASSERT_TRUE(r.ok()) << c.perfil << " " << c.senha;
      EXPECT_TRUE(middleware::CheckPassword(c.senha, r->hash()));
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.perfil << " " << c.senha;
    EXPECT_EQ(r.error().code, c.codigo);
    EXPECT_TRUE(contas::SenhaRecusada(r.error()));
    EXPECT_TRUE(r.error().denied());
  }
  for (const char* perfil : {"admin", "revenda", "representante", "cliente", "outro"}) {
    EXPECT_EQ(contas::SenhaMinima(perfil), 8u) << perfil;
  }
}

}  // namespace
