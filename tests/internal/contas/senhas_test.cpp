#include "internal/contas/senhas.hpp"

#include <gtest/gtest.h>

#include "middleware/password.hpp"

namespace {

// One minimum per role (8 for the administrator, 6 for the others, the
// longest for a role it does not know); empty and short passwords are refusals (not server
// faults); an accepted one comes back hashed.
TEST(Senhas, RoleMinimumAndRefusals) {
  struct Case {
    const char* perfil;
    std::string senha;
    const char* codigo;  // nullptr: accepted
  };
  const Case cases[] = {
      {"admin", "", contas::kCodigoSenhaVazia},
      {"cliente", "", contas::kCodigoSenhaVazia},
      {"admin", "12345", contas::kCodigoSenhaCurta},
      {"admin", "123456", contas::kCodigoSenhaCurta},
      {"admin", "1234567", contas::kCodigoSenhaCurta},
      {"admin", "12345678", nullptr},
      {"revenda", "12345", contas::kCodigoSenhaCurta},
      {"revenda", "123456", nullptr},
      {"revenda", "12345678", nullptr},
      {"representante", "x", contas::kCodigoSenhaCurta},
      {"representante", "12345", contas::kCodigoSenhaCurta},
      {"representante", "123456", nullptr},
      {"representante", "12345678", nullptr},
      {"cliente", "12345", contas::kCodigoSenhaCurta},
      {"cliente", "ç123", contas::kCodigoSenhaCurta},  // 5 bytes
      {"cliente", "123456", nullptr},
      {"cliente", "çç12", nullptr},  // 6 bytes, 4 characters
      {"cliente", "12345678", nullptr},
      {"", "1234567", contas::kCodigoSenhaCurta},
      {"", "12345678", nullptr},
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
  const std::pair<const char*, std::size_t> minimas[] = {
      {"admin", 8}, {"revenda", 6}, {"representante", 6}, {"cliente", 6}, {"outro", 8}, {"", 8}};
  for (const auto& [perfil, minima] : minimas) EXPECT_EQ(contas::SenhaMinima(perfil), minima) << perfil;
}

}  // namespace
