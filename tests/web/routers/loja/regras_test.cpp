/*
 * Checks the shop's input rules, transaction ids and webhook signatures by calling the functions
 * directly, without a server or database. The validators return nothing for accepted input and
 * otherwise the exact message, so a changed wording fails here too. The signature tests compute a
 * digest with HMACSHA256Hex and feed it back in altered headers, and a published test vector
 * checks that helper independently.
 */
#include "web/routers/loja/regras.hpp"

#include <gtest/gtest.h>

#include "web/routers/loja/loja.hpp"
#include "web/routers/loja/webhook.hpp"

namespace loja {
namespace {

TEST(LojaRegras, NomeUsuarioSenhaEmail) {
  // The validators run while the table is being initialised, so one table can hold calls to
  // different functions. Limits count characters and not bytes: 253 letters plus "é" are 254
  // characters in 255 bytes and pass. For names, "Ma " plus 97 letters is exactly 100 and passes,
  // while 98 letters make 101.
  struct Case {
    std::optional<std::string> got, want;
  } cases[] = {
      {validarNome("Maria Souza"), std::nullopt},
      {validarNome("  Maria \t  de   Souza  "), std::nullopt},
      {validarNome("Maria"), "Informe seu nome e sobrenome completos."},
      {validarNome("Maria S"), "Cada parte do nome deve ter ao menos 2 letras."},
      {validarNome("Ân Ôx"), std::nullopt},  // two characters each, four bytes
      {validarNome("Ma " + std::string(97, 'x')), std::nullopt},
      {validarNome("Ma " + std::string(98, 'x')), "Nome muito longo (máximo 100 caracteres)."},
      {validarNome("Ma " + std::string(40, 'x') + std::string(40, 'x') + "ção"), std::nullopt},
      {validarUsuario("tinta_azul"), std::nullopt},
      {validarUsuario("abc12"), "O nome de usuário precisa ter pelo menos 6 caracteres."},
      {validarUsuario(std::string(51, 'a')), "O nome de usuário pode ter no máximo 50 caracteres."},
      {validarUsuario("açaí123"), "Nome de usuário inválido: use apenas letras minúsculas, números e _."},
      {validarUsuario("Maiusc1"), "Nome de usuário inválido: use apenas letras minúsculas, números e _."},
      {validarUsuario("_tinta1"), "O nome de usuário não pode começar nem terminar com _."},
      {validarUsuario("tinta1_"), "O nome de usuário não pode começar nem terminar com _."},
      {validarSenha("        "), std::nullopt},
      {validarSenha("ããããããã"), std::nullopt},  // 7 characters, 14 bytes
      {validarSenha("1234567"), "A senha precisa ter pelo menos 8 caracteres."},
      {validarSenha(std::string(129, 's')), "A senha pode ter no máximo 128 caracteres."},
      {validarEmail(std::string(254, 'e')), std::nullopt},
      {validarEmail(std::string(253, 'e') + "é"), std::nullopt},
      {validarEmail(std::string(255, 'e')), "E-mail muito longo (máximo 254 caracteres)."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The argument is the length in hex digits, not in bytes; 25 is odd and so does not match a whole
// number of bytes. Letters must be upper case.
TEST(LojaRegras, TxIDs) {
  EXPECT_EQ(newTxID(32).size(), 32u);
  EXPECT_EQ(newTxID(25).size(), 25u);
  EXPECT_NE(newTxID(32), newTxID(32));
  for (char c : newTxID(32)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
}

// The digest h covers payment 9, request r and ts 5. Entries may come in either order with spaces
// around names and values, but changing ts to 6 or dropping one digit of the digest must fail.
TEST(LojaAssinaturas, MercadoPagoHeader) {
  const std::string h = HMACSHA256Hex("s", "id:9;request-id:r;ts:5");
  struct Case {
    std::string header, request_id;
    bool want;
  } cases[] = {
      {"ts=5,v1=" + h, "r", true},
      {" v1 = " + h + " , ts = 5 ", "r", true},
      {"ts=4,ts=5,v1=x,v1=" + h, "r", true},  // the last repeat counts
      {"ts=5,v1=" + h + ",novalue,k=v", "r", true},
      {"", "r", false},
      {"v1=" + h, "r", false},
      {"ts=5", "r", false},
      {"ts=5,v1=" + h.substr(0, 63), "r", false},
      {"ts=5,v1=" + h, "", false},
      {"ts=6,v1=" + h, "r", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validarAssinaturaMP(c.header, c.request_id, "9", "s"), c.want) << c.header;
  // Known value (RFC 4231 test case 2).
  EXPECT_EQ(HMACSHA256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Whitespace around the header value is trimmed, but the body is taken as it is: one trailing
// space breaks the match. An empty secret or header is refused.
TEST(LojaAssinaturas, EFIHeaderAndOwner) {
  const std::string h = HMACSHA256Hex("k", "{}");
  EXPECT_TRUE(validarHMACSimples(" " + h + "\t", "{}", "k"));
  EXPECT_FALSE(validarHMACSimples(h, "{} ", "k"));
  EXPECT_FALSE(validarHMACSimples(h, "{}", ""));
  EXPECT_FALSE(validarHMACSimples("", "{}", "k"));

  // Anything that is not a UUID gives no owner, "admin" included; a UUID comes back in lower case.
  EXPECT_EQ(donoIDFromURL(""), std::nullopt);
  EXPECT_EQ(donoIDFromURL("admin"), std::nullopt);
  EXPECT_EQ(donoIDFromURL("qualquer"), std::nullopt);
  EXPECT_EQ(donoIDFromURL("AAAAAAAA-0000-4000-8000-000000000001"), "aaaaaaaa-0000-4000-8000-000000000001");
}

}  // namespace
}  // namespace loja
