// Bad input on every writing route of both panels: the route's own 4xx or
// 400 "body inválido", never a 500, and nothing written.
#include <gtest/gtest.h>

#include "painel_helpers.hpp"

namespace {

using namespace paineltest;

// All cases share one server and one database, and a fingerprint of the tables taken before them
// is compared after each of the two rounds. A case added here must therefore leave the tables as
// they were, even when it expects 200.
TEST(PainelEntrada, BadInputIsRefusedAndWritesNothing) {
  Panels p;
  p.Credit(kRev, 50);
  p.Credit(kRep, 50);
  // Creating the client spends one credit, so R1 keeps 49 of its 50. The 402 case below quotes
  // that 49 in its text.
  auto cli = p.Call("POST", "/api/revenda/clientes", p.sid["rev"],
                    json{{"nome", "C"}, {"usuario", "cli"}, {"senha", "123456"}, {"plano_id", kPlano}});
  ASSERT_EQ(cli.status, 201);
  const std::string c = "/api/revenda/clientes/" + cli.j["id"].get<std::string>();
  // The same client through the representative's route. R1 created it, so the representative must
  // get 404.
  const std::string rc = "/api/representante/clientes/" + cli.j["id"].get<std::string>();
  const std::string rep = "/api/revenda/representantes/" + kRep;
  const std::string other_rep = "/api/revenda/representantes/" + kRep;

  // Each row is cast to text and sorted, so the result does not depend on the order in which rows
  // are stored, and md5 reduces it all to one value to compare. An empty table aggregates to NULL,
  // which concat_ws skips instead of making the whole text NULL. Sessions are only counted, so a
  // change inside a session row does not show.
  const std::string state =
      "SELECT md5(concat_ws('#', "
      "(SELECT string_agg(t::text, ',' ORDER BY t::text) FROM usuarios t), "
      "(SELECT string_agg(t::text, ',' ORDER BY t::text) FROM clientes t), "
      "(SELECT string_agg(t::text, ',' ORDER BY t::text) FROM representantes t), "
      "(SELECT string_agg(t::text, ',' ORDER BY t::text) FROM assinaturas_clientes t), "
      "(SELECT string_agg(t::text, ',' ORDER BY t::text) FROM assinaturas_usuarios t), "
      "(SELECT string_agg(t::text, ',' ORDER BY t::text) FROM transacoes_credito t), "
      "(SELECT string_agg(t::text, ',' ORDER BY t::text) FROM precos_planos t), "
      "(SELECT string_agg(t::text, ',' ORDER BY t::text) FROM pedidos_recarga t), "
      "(SELECT count(*) FROM sessions)))";
  // Taken after the credits, the logins and the client creation, so that none of them shows up as
  // a difference.
  const std::string before = p.Q(state);

  struct Case {
    std::string who, method, path, body;
    int status;
    std::string erro;
  };
  const std::string long101(101, 'x');
  // Number cases sit just past a limit: 2147483648 and -2147483649 are one outside 32 bits, and
  // 99999999999999999999 does not fit in 64. The largest 64-bit value is a valid amount and fails
  // only on the balance, with 402, while the smallest, whose negation does not fit, is refused as
  // a body. 1e3 is refused although it equals 1000, because the parser reads it as floating point.
  // An account that does not own the target gets 404 even for the broken body "{", so ownership is
  // decided before the body is judged.
  const std::vector<Case> cases = {
      {"rev", "POST", "/api/revenda/clientes", "{", 400, "body inválido"},
      {"rev", "POST", "/api/revenda/clientes", "[1]", 400, "body inválido"},
      {"rev", "POST", "/api/revenda/clientes", R"({"nome":1,"usuario":"a","senha":"123456"})", 400, "body inválido"},
      {"rep", "POST", "/api/representante/clientes", R"({"nome":"a","usuario":"a","senha":"123456","dias":1.5})", 400,
       "body inválido"},
      {"rep", "POST", "/api/representante/clientes",
       R"({"nome":"a","usuario":"a","senha":"123456","email":")" + std::string(255, 'e') + R"("})", 400,
       "body inválido"},
      {"rev", "PUT", c, R"({"ativo":"sim"})", 400, "body inválido"},
      {"rev", "PUT", c, R"({"limite_conexoes":1.5})", 400, "body inválido"},
      {"rev", "PUT", c, R"({"limite_conexoes":2147483648})", 400, "body inválido"},
      {"rev", "PUT", c, R"({"dias_adicionar":-2147483649})", 400, "body inválido"},
      {"rev", "PUT", c, R"({"dias_adicionar":3000000})", 400, "body inválido"},
      {"rev", "PUT", c, R"({"nome":")" + long101 + R"("})", 400, "body inválido"},
      {"rev", "PUT", c, R"({"plano_id":"C0000000-0000-4000-8000-0000000000FF","nome":"n"})", 400,
       "plano não encontrado"},
      {"rev", "PUT", c, R"({"senha":"abc","nome":"n"})", 400, "senha mínimo 6 caracteres"},
      {"rep", "PUT", rc, "{", 404, "não encontrado"},
      {"rev2", "DELETE", c, "", 404, "não encontrado"},
      {"rev", "PUT", "/api/revenda/clientes/123", "{}", 404, "não encontrado"},
      {"rev", "POST", "/api/revenda/representantes", R"({"nome":"a","usuario":"a","senha":"123456","creditos_iniciais":"5"})",
       400, "body inválido"},
      {"rev", "POST", "/api/revenda/representantes",
       R"({"nome":"a","usuario":"a","senha":"123456","creditos_iniciais":99999999999999999999})", 400, "body inválido"},
      {"rev", "POST", "/api/revenda/representantes", R"({"nome":")" + long101 + R"(","usuario":"a","senha":"123456"})",
       400, "body inválido"},
      {"rev", "POST", "/api/revenda/representantes", R"({"nome":"a\u0000b","usuario":"a","senha":"123456"})", 400,
       "body inválido"},
      {"rev", "PUT", rep, R"({"ativo":1})", 400, "body inválido"},
      {"rev", "PUT", rep, R"({"renovar_dias":3000000})", 400, "body inválido"},
      {"rev", "PUT", rep, R"({"ajuste_creditos":-9223372036854775808})", 400, "body inválido"},
      {"rev", "PUT", rep, R"({"ajuste_creditos":9223372036854775807})", 402,
       "saldo insuficiente: 49 crédito(s) disponível(is), tentando transferir 9223372036854775807"},
      {"rev2", "PUT", other_rep, "{", 404, "não encontrado"},
      {"rev2", "DELETE", other_rep, "", 404, "não encontrado"},
      {"rev", "PUT", "/api/revenda/representantes/zzz", "{}", 404, "não encontrado"},
      {"rev", "PUT", "/api/revenda/precos/" + kPlano, R"({"preco":true})", 400, "body inválido"},
      {"rep", "PUT", "/api/representante/precos/" + kPlano, R"({"preco":1e30})", 400, "preço inválido"},
      {"rev", "POST", "/api/revenda/pedidos", R"({"creditos":"1","valor_brl":1})", 400, "body inválido"},
      {"rev", "POST", "/api/revenda/pedidos", R"({"creditos":1,"valor_brl":"1"})", 400, "body inválido"},
      {"rev", "POST", "/api/revenda/pedidos", R"({"creditos":1e3,"valor_brl":1})", 400, "body inválido"},
      {"rep", "PUT", "/api/representante/perfil/senha", R"({"senha_atual":1})", 400, "body inválido"},
      {"rep", "PUT", "/api/representante/perfil", R"({"webhook_url":null,"x":1})", 200, ""},
      {"rep", "PUT", "/api/representante/perfil", "[]", 400, "body inválido"},
  };
  for (const auto& k : cases) {
    // The body is a std::string, so the overload that sends it as written is chosen and broken
    // JSON reaches the server unchanged. The who must be a key of sid: a misspelt one would add an
    // empty entry, and the call would go out without a cookie.
    auto r = p.Call(k.method, k.path, p.sid[k.who], k.body);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << " " << k.body << " -> " << r.body;
    // Erro() gives "" when the answer has no "erro", which is what the single 200 case expects.
    EXPECT_EQ(r.Erro(), k.erro) << k.method << " " << k.path << " " << k.body;
  }
  // One comparison covers the whole table of cases, so a difference tells that some case wrote but
  // not which one.
  EXPECT_EQ(p.Q(state), before);

  // The routes the pages call for sessions, profile, showcase and password:
  // bad input is refused with their own texts and writes nothing.
  const std::vector<Case> own = {
      {"rev", "DELETE", "/api/revenda/sessoes/abc", "", 404, "sessão não encontrada"},
      {"rep", "DELETE", "/api/representante/sessoes/abc", "", 404, "sessão não encontrada"},
      {"rev", "PUT", "/api/revenda/landing", R"({"ativa":"sim"})", 400, "body inválido"},
      {"rev", "PUT", "/api/revenda/landing", R"({"cor_destaque":"red"})", 400, "cor_destaque inválida (use #rrggbb)"},
      {"rev", "PUT", "/api/revenda/config", R"({"email":"sem-arroba"})", 400, "e-mail inválido"},
      {"rev", "PUT", "/api/revenda/config", R"({"nome":"  "})", 400, "nome é obrigatório"},
      {"rev", "PUT", "/api/revenda/perfil/senha", "{}", 400, "senha mínimo 6 caracteres"},
  };
  // A name of two spaces counts as missing, and a password body without any field gets the same
  // answer as a password that is too short.
  for (const auto& k : own) {
    auto r = p.Call(k.method, k.path, p.sid[k.who], k.body);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << " " << k.body << " -> " << r.body;
    EXPECT_EQ(r.Erro(), k.erro) << k.method << " " << k.path << " " << k.body;
  }
  // Still compared with the first fingerprint, so both rounds together must have changed nothing.
  EXPECT_EQ(p.Q(state), before);
}

}  // namespace
