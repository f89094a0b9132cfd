// Resellers and representatives through the real program.
#include <regex>

#include "web/routers/admin/admin_support.hpp"

namespace admintest {
namespace {

using nlohmann::json;

// Exercises the admin endpoints for resellers and representatives, from creation through renewal
// and credit changes to deletion. CriarRevenda makes the accounts the tests build on; requests
// then go through Api, and Q confirms what they wrote to the accounts, the subscriptions and the
// credit ledger. Balances are checked as sums over the ledger rows, so the tests also count those
// rows. Some steps age a subscription with Exec first, since the API offers the tests no way to
// let time pass.
const std::regex kData(R"(\d{2}/\d{2}/\d{4})");

class Revendas : public AdminAPI {
 protected:
  // Creates a reseller with a 30-day subscription and returns its id. The extra fields are merged
  // over the defaults, so they can add a field or replace one. The status is checked with EXPECT,
  // so a failed creation is reported but does not stop the calling test.
  std::string CriarRevenda(const std::string& login, json extra = json::object()) {
    json b = {{"nome", "Revenda " + login}, {"usuario", login}, {"senha", "123456"}, {"duracao_dias", 30}};
    b.update(extra);
    auto r = Api("POST", "/api/admin/revendas", b.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json.value("id", "");
  }
};

TEST_F(Revendas, CreationDefaultsAndReads) {
  auto r = Api("POST", "/api/admin/revendas",
               R"({"nome":"Loja Um","usuario":"loja1","senha":"123456","email":"","duracao_dias":30,
                   "creditos_iniciais":40})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.json["message"], "revenda criada");
  EXPECT_EQ(r.json["creditos_iniciais"], 40);
  EXPECT_TRUE(std::regex_match(r.json["expira_em"].get<std::string>(), kData));
  const std::string id = r.json["id"];
  // The empty email is stored as null, and coalesce makes that visible because concat_ws would
  // leave it out. 5000 and 0 are what a reseller gets when limit and bonus are not sent.
  EXPECT_EQ(Q("SELECT concat_ws('|', coalesce(u.email, 'NULL'), u.perfil, r.limite_credito, r.dias_bonus) "
              "FROM usuarios u JOIN revendas r USING (id) WHERE u.id = '" + id + "'"),
            "NULL|revenda|5000|0");
  EXPECT_EQ(Q("SELECT concat_ws('|', status, observacao, criado_por, expira_em - inicia_em) "
              "FROM assinaturas_usuarios WHERE usuario_id = '" + id + "'"),
            std::string("ativo|Assinatura criada junto com a revenda|") + kAdminID + "|30 days");
  // Opening credits are an ordinary ledger row without a sender, so the balance needs no figure of
  // its own.
  EXPECT_EQ(Q("SELECT concat_ws('|', valor, tipo, coalesce(de_usuario_id::text, 'NULL'), observacao) "
              "FROM transacoes_credito WHERE para_usuario_id = '" + id + "'"),
            "40|manual|NULL|Créditos iniciais na criação da revenda");

  auto g = Api("GET", "/api/admin/revendas/" + id);
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.content_type, "application/json; charset=utf-8");
  // One row of 40 feeds all three figures; they only part once credits are consumed.
  EXPECT_EQ(g.json["saldo_creditos"], 40);
  EXPECT_EQ(g.json["creditos"], 40);
  EXPECT_EQ(g.json["total_recebido"], 40);
  EXPECT_EQ(g.json["limite"], 5000);
  EXPECT_EQ(g.json["status"], "ativo");
  EXPECT_EQ(g.json["email"], "");
  EXPECT_EQ(g.json["status_assinatura"], "ativo");
  EXPECT_EQ(g.json["assinatura_expira_em"], r.json["expira_em"]);
  // The counters of clients and representatives belong to the list and are left out of a single
  // read.
  EXPECT_FALSE(g.json.contains("clientes"));
  EXPECT_FALSE(g.json.contains("reps"));

  // No credits, a note, a negative limit: no ledger row, 5000, the note kept.
  auto r2 = Api("POST", "/api/admin/revendas",
                R"({"nome":"Loja Dois","usuario":"loja2","senha":"123456","duracao_dias":1,"limite_credito":-3,
                    "creditos_iniciais":-5,"observacao":"nota"})");
  ASSERT_EQ(r2.status, 201) << r2.body;
  // The answer repeats the number that was sent, even though a negative amount books nothing.
  EXPECT_EQ(r2.json["creditos_iniciais"], -5);
  const std::string id2 = r2.json["id"];
  EXPECT_EQ(Q("SELECT count(*) FROM transacoes_credito WHERE para_usuario_id = '" + id2 + "'"), "0");
  EXPECT_EQ(Q("SELECT observacao FROM assinaturas_usuarios WHERE usuario_id = '" + id2 + "'"), "nota");

  auto l = Api("GET", "/api/admin/revendas");
  ASSERT_EQ(l.status, 200);
  ASSERT_EQ(l.json.size(), 2u);
  EXPECT_EQ(l.json[0]["id"], id2);  // newest first
  EXPECT_EQ(l.json[1]["clientes"], 0);
  EXPECT_EQ(l.json[1]["reps"], 0);
  // Nothing has been consumed from the 40 credits, so the usage is 0.
  EXPECT_EQ(l.json[1]["usoPct"], 0);
}

TEST_F(Revendas, CreationRefusals) {
  // This account takes both a login and an email, because the cases below collide with each of
  // them separately.
  CriarRevenda("tomado", {{"email", "x@example.com"}});
  struct Case {
    std::string body;
    int status;
    std::string erro;
  };
  // "çãoo" is four characters but 2 + 2 + 1 + 1 = 6 bytes, so it is accepted; this is the one case
  // that creates an account. 9223372036854775808 is 2^63, one more than a signed 64-bit number can
  // hold. A fraction or a quoted number is refused instead of being converted. A repeated email
  // gets the same message as a repeated login.
  const std::vector<Case> cases = {
      {R"({"usuario":"a","senha":"123456","duracao_dias":3})", 400, "nome, usuario e senha são obrigatórios"},
      {R"({"nome":"a","usuario":"a","senha":"12345","duracao_dias":3})", 400, "senha precisa ter mínimo 6 caracteres"},
      {R"({"nome":"a","usuario":"a","senha":"çãoo","duracao_dias":3})", 201, ""},
      {R"({"nome":"a","usuario":"b","senha":"123456","duracao_dias":0})", 400,
       "duracao_dias é obrigatório e deve ser maior que zero"},
      {R"({"nome":"a","usuario":"b","senha":"123456","duracao_dias":1.5})", 400, "body inválido"},
      {R"({"nome":"a","usuario":"b","senha":"123456","duracao_dias":3,"limite_credito":"1"})", 400, "body inválido"},
      {R"({"nome":"a","usuario":"b","senha":"123456","duracao_dias":3,"creditos_iniciais":9223372036854775808})", 400,
       "body inválido"},
      {R"([1])", 400, "body inválido"},
      {"", 400, "body inválido"},
      {R"({"nome":"a","usuario":"tomado","senha":"123456","duracao_dias":3})", 409, "usuário já existe"},
      {R"({"nome":"a","usuario":"c","email":"x@example.com","senha":"123456","duracao_dias":3})", 409,
       "usuário já existe"},
      {R"({"nome":"a","usuario":")" + std::string(51, 'u') + R"(","senha":"123456","duracao_dias":3})", 400,
       "body inválido"},
      {R"({"nome":"a","usuario":"d","senha":"123456","duracao_dias":2147483647})", 400, "body inválido"},
  };
  for (const auto& c : cases) {
    auto r = Api("POST", "/api/admin/revendas", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    // The accepted case carries an empty erro and has no message to compare.
    if (!c.erro.empty()) EXPECT_EQ(r.Erro(), c.erro) << c.body;
  }
  // Nothing of a refused request stays.
  EXPECT_EQ(Q("SELECT count(*) FROM usuarios WHERE perfil = 'revenda'"), "2");
  EXPECT_EQ(Q("SELECT count(*) FROM revendas"), "2");
}

TEST_F(Revendas, RenewalsAdjustmentsAndDeletion) {
  const std::string id = CriarRevenda("renova", {{"creditos_iniciais", 10}});
  // Expired yesterday: now + days.
  Exec("UPDATE assinaturas_usuarios SET inicia_em = now()::timestamp - interval '31 days', "
       "expira_em = now()::timestamp - interval '1 day', status = 'expirado' WHERE usuario_id = '" + id + "'");
  // Renewal and credit change travel in one request, and both must be applied.
  auto r = Api("PUT", "/api/admin/revendas/" + id, R"({"renovar_dias":5,"creditos_adicionar":-15})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"message\":\"revenda atualizada\"}\n");
  // Five days from now, not from yesterday's expiry, which would give only four. The row is also
  // set back to "ativo" and gets the default note, as none was sent.
  EXPECT_EQ(Q("SELECT concat_ws('|', status, observacao, renovado_em IS NOT NULL, "
              "abs(extract(epoch FROM expira_em - (now()::timestamp + interval '5 days'))) < 60) "
              "FROM assinaturas_usuarios WHERE usuario_id = '" + id + "'"),
            "ativo|Renovação manual pelo admin|t|t");
  // A negative adjustment is booked as a row of its own with type "estorno"; the opening row of 10
  // is not altered.
  EXPECT_EQ(Q("SELECT concat_ws('|', valor, tipo, observacao) FROM transacoes_credito "
              "WHERE para_usuario_id = '" + id + "' AND valor < 0"),
            "-15|estorno|Ajuste manual pelo admin");
  auto g = Api("GET", "/api/admin/revendas/" + id);
  // 10 - 15 = -5, so an adjustment may take the balance below zero.
  EXPECT_EQ(g.json["saldo_creditos"], -5);
  EXPECT_EQ(g.json["total_consumido"], 15);
  // 15 consumed of 10 received would be 150 percent; the figure stops at 100.
  EXPECT_EQ(g.json["usoPct"], 100);

  // Ten days left: those plus the days.
  Exec("UPDATE assinaturas_usuarios SET expira_em = now()::timestamp + interval '10 days' WHERE usuario_id = '" + id +
       "'");
  ASSERT_EQ(Api("PUT", "/api/admin/revendas/" + id, R"({"renovar_dias":5,"observacao":"mais"})").status, 200);
  // The 10 days left plus 5 make 15 from now, so renewing early loses nothing. This time the note
  // sent replaces the default one.
  EXPECT_EQ(Q("SELECT concat_ws('|', observacao, "
              "abs(extract(epoch FROM expira_em - (now()::timestamp + interval '15 days'))) < 60) "
              "FROM assinaturas_usuarios WHERE usuario_id = '" + id + "'"),
            "mais|t");
  // Every subscription cancelled: a new one.
  Exec("UPDATE assinaturas_usuarios SET status = 'cancelado' WHERE usuario_id = '" + id + "'");
  ASSERT_EQ(Api("PUT", "/api/admin/revendas/" + id, R"({"renovar_dias":7})").status, 200);
  // The cancelled row is not revived: a second row appears, and it alone is active, with the 7
  // days.
  EXPECT_EQ(Q("SELECT concat_ws('|', count(*), max(expira_em - inicia_em) FILTER (WHERE status = 'ativo')) "
              "FROM assinaturas_usuarios WHERE usuario_id = '" + id + "'"),
            "2|7 days");
  // Limits and bonus as given; nothing and zero change nothing.
  ASSERT_EQ(Api("PUT", "/api/admin/revendas/" + id, R"({"limite_credito":0,"dias_bonus":-2})").status, 200);
  ASSERT_EQ(Api("PUT", "/api/admin/revendas/" + id, R"({"creditos_adicionar":0,"renovar_dias":0})").status, 200);
  ASSERT_EQ(Api("PUT", "/api/admin/revendas/" + id, "{}").status, 200);
  EXPECT_EQ(Q("SELECT limite_credito || '|' || dias_bonus FROM revendas WHERE id = '" + id + "'"), "0|-2");
  // The opening 10 and the -15 are the only rows; the adjustment of 0 booked nothing.
  EXPECT_EQ(Q("SELECT count(*) FROM transacoes_credito WHERE para_usuario_id = '" + id + "'"), "2");

  // Only a live reseller is changed: a client or an unknown id is 404.
  Exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES "
       "('c0000000-0000-4000-8000-000000000001', 'C', 'cli', 'h', 'cliente')");
  // The first id belongs to a real account with another role, the second to nobody. Both get the
  // same answer.
  for (const std::string& outro : {std::string("c0000000-0000-4000-8000-000000000001"),
                                   std::string("c0000000-0000-4000-8000-0000000000ff")}) {
    auto u = Api("PUT", "/api/admin/revendas/" + outro, R"({"creditos_adicionar":5,"renovar_dias":3})");
    EXPECT_EQ(u.status, 404);
    EXPECT_EQ(u.Erro(), "revenda não encontrada");
    EXPECT_EQ(Api("DELETE", "/api/admin/revendas/" + outro).status, 404);
  }
  // The refused updates carried credits, so this shows that no ledger row was written for an
  // account that is not a reseller.
  EXPECT_EQ(Q("SELECT count(*) FROM transacoes_credito WHERE para_usuario_id <> '" + id + "'"), "0");
  EXPECT_EQ(Api("PUT", "/api/admin/revendas/nao-e-uuid", "{}").Erro(), "ID inválido");
  EXPECT_EQ(Api("PUT", "/api/admin/revendas/" + id, R"({"ativo":"sim"})").Erro(), "body inválido");

  // Deletion: its web sessions end at once; a second delete is 404.
  std::string sid = Login("renova", "123456");
  ASSERT_FALSE(sid.empty());
  // Any status but 401 will do; the point is that the session is accepted before the deletion,
  // which gives the 401 below its meaning.
  EXPECT_EQ(ApiComo(sid, "GET", "/api/revenda/saldo").status == 401, false);
  auto d = Api("DELETE", "/api/admin/revendas/" + id);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.json["message"], "revenda removida");
  EXPECT_EQ(ApiComo(sid, "GET", "/api/revenda/saldo").status, 401);
  // There are two subscriptions, both cancelled now, but only one has the removal note: the older
  // was already cancelled and is left as it was.
  EXPECT_EQ(Q("SELECT count(*) FILTER (WHERE status <> 'cancelado') || '|' || "
              "count(*) FILTER (WHERE observacao = 'Revenda removida pelo admin') FROM assinaturas_usuarios "
              "WHERE usuario_id = '" + id + "'"),
            "0|1");
  EXPECT_EQ(Api("DELETE", "/api/admin/revendas/" + id).status, 404);
  EXPECT_EQ(Api("GET", "/api/admin/revendas/" + id).Erro(), "revenda não encontrada");
  EXPECT_EQ(Api("GET", "/api/admin/revendas").json.size(), 0u);
}

TEST_F(Revendas, Representatives) {
  const std::string rev = CriarRevenda("mae");
  const std::string rev2 = CriarRevenda("outra");
  // The second reseller is deleted but its row stays, so it can still be named as the parent of a
  // representative below.
  ASSERT_EQ(Api("DELETE", "/api/admin/revendas/" + rev2).status, 200);
  // Posts a representative under the given reseller and returns the whole answer without checking
  // it, since both successes and refusals go through here.
  auto criar = [&](const std::string& login, const std::string& revenda) {
    return Api("POST", "/api/admin/representantes",
               json{{"nome", "Rep " + login}, {"usuario", login}, {"senha", "abcdef"}, {"revenda_id", revenda},
                    {"duracao_dias", 10}}
                   .dump());
  };
  auto r = criar("rep1", rev);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json["message"], "representante criado");
  EXPECT_TRUE(std::regex_match(r.json["expira_em"].get<std::string>(), kData));
  const std::string rep = r.json["id"];
  // Under a deleted reseller: allowed.
  auto r2 = criar("rep2", rev2);
  ASSERT_EQ(r2.status, 201) << r2.body;
  // No reseller of that id: 400, nothing stays.
  auto bad = criar("rep3", "c0000000-0000-4000-8000-0000000000ff");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Erro(), "revenda_id inválido");
  // A malformed id gets the same message as an unknown one, while an empty id counts as a missing
  // field.
  EXPECT_EQ(criar("rep3", "xyz").Erro(), "revenda_id inválido");
  EXPECT_EQ(criar("rep3", "").Erro(), "nome, usuario, senha e revenda_id são obrigatórios");
  // The unknown reseller was a well-formed id, so this shows that no account is left once the
  // reseller turns out not to exist.
  EXPECT_EQ(Q("SELECT count(*) FROM usuarios WHERE usuario = 'rep3'"), "0");

  auto l = Api("GET", "/api/admin/representantes");
  ASSERT_EQ(l.json.size(), 2u);
  EXPECT_EQ(l.json[0]["usuario"], "rep2");
  EXPECT_EQ(l.json[0]["revenda_nome"], "Revenda outra");  // a deleted reseller's name still shows
  EXPECT_EQ(l.json[1]["saldo_creditos"], 0);
  EXPECT_EQ(l.json[1]["limite_credito"], 0);
  // Only rep1 is under this reseller. An unknown but well-formed id gives an empty list, and only
  // a malformed one is an error.
  EXPECT_EQ(Api("GET", "/api/admin/representantes?revenda_id=" + rev).json.size(), 1u);
  EXPECT_EQ(Api("GET", "/api/admin/representantes?revenda_id=c0000000-0000-4000-8000-0000000000ff").json,
            json::array());
  auto f = Api("GET", "/api/admin/representantes?revenda_id=xyz");
  EXPECT_EQ(f.status, 400);
  EXPECT_EQ(f.Erro(), "revenda_id inválido");

  auto g = Api("GET", "/api/admin/representantes/" + rep);
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(g.json["revenda_id"], rev);
  EXPECT_EQ(g.json["assinatura_expira_em"], r.json["expira_em"]);
  // The reseller's name is part of the list rows only; a single read gives just the id.
  EXPECT_FALSE(g.json.contains("revenda_nome"));

  // Deactivation keeps it counted in its reseller's representatives.
  ASSERT_EQ(Api("PUT", "/api/admin/representantes/" + rep, R"({"ativo":false,"renovar_dias":2})").status, 200);
  EXPECT_EQ(Api("GET", "/api/admin/representantes/" + rep).json["status"], "inativo");
  // The other reseller is deleted and out of the list, so index 0 is the parent of this
  // representative.
  EXPECT_EQ(Api("GET", "/api/admin/revendas").json[0]["reps"], 1);
  // The 10 days from creation plus 2, which also shows that the renewal took effect in the request
  // that switched the account off.
  EXPECT_EQ(Q("SELECT expira_em - inicia_em FROM assinaturas_usuarios WHERE usuario_id = '" + rep + "'"), "12 days");
  // A reseller's id is not accepted on the representatives' route, although the account exists.
  EXPECT_EQ(Api("PUT", "/api/admin/representantes/" + rev, R"({"renovar_dias":2})").Erro(),
            "representante não encontrado");

  // Deleting leaves its balance where it is.
  Exec("INSERT INTO transacoes_credito (para_usuario_id, valor, tipo) VALUES ('" + rep + "', 7, 'manual')");
  ASSERT_EQ(Api("DELETE", "/api/admin/representantes/" + rep).status, 200);
  EXPECT_EQ(Api("DELETE", "/api/admin/representantes/" + rep).status, 404);
  // The 7 credits are neither removed nor moved to the reseller, and no balancing entry is written
  // for them.
  EXPECT_EQ(Q("SELECT sum(valor) FROM transacoes_credito WHERE para_usuario_id = '" + rep + "'"), "7");
  EXPECT_EQ(Api("GET", "/api/admin/representantes/" + rep).Erro(), "representante não encontrado");
}

}  // namespace
}  // namespace admintest
