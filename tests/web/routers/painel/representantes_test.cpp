// The reseller's representatives, prices, packages and top-up orders, and
// the representative's password and profile routes, on the real program.
#include <gtest/gtest.h>

#include "painel_helpers.hpp"

namespace {

using namespace paineltest;

// Runs the reseller's and the representative's panel routes with real logins and checks each
// answer against the rows behind it. The helpers create a representative and read back its
// subscription audit trail. The first test follows representatives from creation through transfers
// and renewals to removal, and every step starts from the balances the one before left. The second
// does the same for prices, plan lists, packages, orders and the representative's own profile,
// where prices saved early are read again later. Each test gets its own Panels, since the fixture
// is built anew for each.
class PainelRepresentantes : public ::testing::Test {
 protected:
  Panels p;
  // Posts as the reseller "rev" and returns the new id, or "" when the answer is no object with an
  // id. The status check does not stop the test, so a caller that needs the id must look at it
  // itself.
  std::string Create(const json& body, int want = 201) {
    auto r = p.Call("POST", "/api/revenda/representantes", p.sid["rev"], body);
    EXPECT_EQ(r.status, want) << body.dump() << " " << r.body;
    return r.j.is_object() && r.j.contains("id") ? r.j["id"].get<std::string>() : "";
  }
  // Lists the audit rows of one account as "action:user", oldest first, with ties ordered by
  // action. COALESCE keeps a row without a user in the list, because string_agg skips NULL values.
  std::string Audit(const std::string& id) {
    return p.Q("SELECT string_agg(acao || ':' || COALESCE(usuario_id::text, ''), ',' ORDER BY criado_em, acao) "
               "FROM auditoria WHERE tabela = 'assinaturas_usuarios' AND payload->>'usuario_id' = '" + id + "'");
  }
};

TEST_F(PainelRepresentantes, CreateTransferRenewRemove) {
  p.Credit(kRev, 10);
  // One credit more than the balance of 10, so the transfer fails while everything else in the
  // body is valid.
  auto refused = p.Call("POST", "/api/revenda/representantes", p.sid["rev"],
                        json{{"nome", "A"}, {"usuario", "repa"}, {"senha", "123456"}, {"creditos_iniciais", 11}});
  EXPECT_EQ(refused.status, 402);
  EXPECT_EQ(refused.Erro(), "saldo insuficiente: 10 crédito(s) disponível(is), tentando transferir 11");
  // The account and the transfer stand or fall together: a refused transfer must not leave a
  // representative without its credits.
  EXPECT_EQ(p.Q("SELECT count(*) FROM usuarios WHERE usuario = 'repa'"), "0");

  auto r = p.Call("POST", "/api/revenda/representantes", p.sid["rev"],
                  json{{"nome", "A"}, {"usuario", "repa"}, {"senha", "123456"}, {"email", ""},
                       {"creditos_iniciais", 10}, {"dias_assinatura", 30}, {"limite_credito", 3}});
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string a = r.j["id"];
  // The id is taken from the answer itself, so this comparison really checks the other three
  // values and that no further key is present.
  EXPECT_EQ(r.j, (json{{"id", a}, {"status", "criado"}, {"creditos_transferidos", 10}, {"assinatura_criada", true}}));
  EXPECT_EQ(p.Saldo(kRev), 0);
  EXPECT_EQ(p.Saldo(a), 10);
  // A transfer writes two rows that add up to zero, -10 for the reseller and +10 for the
  // representative. Both name the reseller in de_usuario_id; only para_usuario_id tells them
  // apart, hence the leading t and f. Ordering by valor puts the negative row first.
  EXPECT_EQ(p.Q("SELECT string_agg(concat_ws('|', para_usuario_id = '" + kRev + "', de_usuario_id, valor, tipo, "
                "referencia_id, observacao), ';' ORDER BY valor) FROM transacoes_credito WHERE tipo = 'manual'"),
            "t|" + kRev + "|-10|manual|" + a + "|Créditos iniciais transferidos para representante repa;" + "f|" +
                kRev + "|10|manual|" + a + "|Créditos iniciais transferidos para representante repa");
  // The empty e-mail of the form must be stored as NULL. The expiry is compared by date only,
  // since the exact moment of creation is not known here.
  EXPECT_EQ(p.Q("SELECT concat_ws('|', u.email IS NULL, u.criado_por, u.perfil, r.revenda_id, r.limite_credito, "
                "r.ativo, s.observacao, s.criado_por, s.expira_em::date = (now() + interval '30 days')::date) "
                "FROM usuarios u JOIN representantes r ON r.id = u.id JOIN assinaturas_usuarios s ON "
                "s.usuario_id = u.id WHERE u.id = '" + a + "'"),
            "t|" + kRev + "|representante|" + kRev + "|3|t|Assinatura inicial via painel revenda|" + kRev + "|t");
  EXPECT_EQ(Audit(a), "assinatura_usuario_criada:" + kRev);

  // No credits, no subscription; conflicts; short password.
  r = p.Call("POST", "/api/revenda/representantes", p.sid["rev"],
             json{{"nome", "B"}, {"usuario", "repb"}, {"senha", "ñññ"}, {"email", "b@x.com"},
                  {"creditos_iniciais", nullptr}});
  // "ñññ" is three characters but six bytes in UTF-8, and it passes the minimum of 6: the length
  // is counted in bytes. A null creditos_iniciais is taken as no transfer.
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string b = r.j["id"];
  EXPECT_EQ(r.j["creditos_transferidos"], 0);
  EXPECT_EQ(r.j["assinatura_criada"], false);
  // A negative start amount is accepted and moves nothing: the first transfer further down still
  // finds the reseller at 0. This account also makes up the count of the list.
  Create({{"nome", "C"}, {"usuario", "repc"}, {"senha", "123456"}, {"creditos_iniciais", -5}});
  struct Case {
    json body;
    int status;
    std::string erro;
  };
  const std::vector<Case> bad = {
      {{{"nome", "X"}, {"usuario", "repa"}, {"senha", "123456"}}, 409, "login já existe"},
      {{{"nome", "X"}, {"usuario", "repx"}, {"senha", "123456"}, {"email", "b@x.com"}}, 409, "e-mail já está em uso"},
      {{{"nome", "X"}, {"usuario", "repb"}, {"senha", "123456"}, {"email", "b@x.com"}}, 409, "login já existe"},
      {{{"nome", "X"}, {"usuario", "repx"}, {"senha", "12345"}}, 400, "senha mínimo 6 caracteres"},
      {{{"nome", ""}, {"usuario", "repx"}, {"senha", "123456"}}, 400, "nome, usuario e senha são obrigatórios"},
      {{{"nome", "X"}, {"usuario", "repx"}, {"senha", "123456"}, {"limite_credito", 10.5}}, 400, "body inválido"},
      {{{"nome", "X"}, {"usuario", "repx"}, {"senha", "123456"}, {"dias_assinatura", 3000000}}, 400, "body inválido"},
      {{{"nome", "X"}, {"usuario", "repx"}, {"senha", "123456"}, {"dias_assinatura", 4294967296LL}}, 400,
       "body inválido"},
  };
  for (const auto& c : bad) {
    auto x = p.Call("POST", "/api/revenda/representantes", p.sid["rev"], c.body);
    EXPECT_EQ(x.status, c.status) << c.body.dump() << x.body;
    EXPECT_EQ(x.Erro(), c.erro) << c.body.dump();
  }
  // No refused body may have created its account, including those refused for a conflict on the
  // e-mail.
  EXPECT_EQ(p.Q("SELECT count(*) FROM usuarios WHERE usuario = 'repx'"), "0");

  // The list: newest first, figures from the balance view.
  auto list = p.Call("GET", "/api/revenda/representantes", p.sid["rev"]);
  ASSERT_EQ(list.status, 200);
  // The three accounts made above plus the one from the setup. The size must hold before the fixed
  // indexes are used: C is 0, B is 1, A is 2 and the setup's representative is 3.
  ASSERT_EQ(list.j.size(), 4u);
  EXPECT_EQ(list.j[3]["id"], kRep);
  const json& ja = list.j[2];
  EXPECT_EQ(ja["id"], a);
  EXPECT_EQ(ja["login"], "repa");
  EXPECT_EQ(ja["email"], "");
  EXPECT_EQ(ja["status"], "ativo");
  EXPECT_EQ(ja["creditos"], 10);
  EXPECT_EQ(ja["saldo_creditos"], 10);
  EXPECT_EQ(ja["total_recebido"], 10);
  EXPECT_EQ(ja["limite"], 3);
  // The balance of 10 is above the limit of 3 and the usage is still 0, so usoPct does not follow
  // the credits held.
  EXPECT_EQ(ja["usoPct"], 0);
  EXPECT_EQ(ja["clientes"], 0);
  EXPECT_EQ(ja["assinatura_status"], "ativo");
  // Some time has passed since the 30 days were granted, so the rest is just under 30 and reads 29
  // or 30 depending on the rounding.
  EXPECT_TRUE(ja["assinatura_dias_rest"] == 29 || ja["assinatura_dias_rest"] == 30) << ja;
  EXPECT_EQ(ja["assinatura_expira_em"].get<std::string>().back(), 'Z');
  // B has no subscription, and all three fields must be null; 0 days left would read as one that
  // ends today.
  EXPECT_EQ(list.j[1]["assinatura_status"], nullptr);
  EXPECT_EQ(list.j[1]["assinatura_expira_em"], nullptr);
  EXPECT_EQ(list.j[1]["assinatura_dias_rest"], nullptr);

  // Transfers both ways with their checks.
  const std::string put = "/api/revenda/representantes/" + a;
  struct Move {
    json body;
    int status;
    std::string erro;
    // Balances of the reseller and of the representative expected after the move.
    long long rev, rep;
  };
  // A positive amount goes from the reseller to the representative, a negative one comes back. The
  // rows depend on their order: from 0 and 10, -4 gives 4 and 6, then 5 is refused because the
  // reseller holds only 4, and 4 restores 0 and 10. The error names the balance of the side that
  // pays. The smallest 64-bit number has no positive counterpart, so it must be refused before its
  // sign is turned.
  const std::vector<Move> moves = {
      {{{"ajuste_creditos", -30}}, 402, "saldo insuficiente: 10 crédito(s) disponível(is), tentando transferir 30", 0, 10},
      {{{"ajuste_creditos", -4}}, 200, "", 4, 6},
      {{{"ajuste_creditos", 5}}, 402, "saldo insuficiente: 4 crédito(s) disponível(is), tentando transferir 5", 4, 6},
      {{{"ajuste_creditos", 4}}, 200, "", 0, 10},
      {{{"ajuste_creditos", 0}}, 200, "", 0, 10},
      {{{"ajuste_creditos", 2.5}}, 400, "body inválido", 0, 10},
      {{{"ajuste_creditos", -9223372036854775807LL - 1}}, 400, "body inválido", 0, 10},
      {{{"senha", "12345"}}, 400, "senha mínimo 6 caracteres", 0, 10},
      {json::object(), 200, "", 0, 10},
  };
  for (const auto& m : moves) {
    auto x = p.Call("PUT", put, p.sid["rev"], m.body);
    EXPECT_EQ(x.status, m.status) << m.body.dump() << x.body;
    EXPECT_EQ(x.Erro(), m.erro) << m.body.dump();
    // Checked after refused moves too, so that a transfer which wrote only one side is caught at
    // the row that caused it.
    EXPECT_EQ(p.Saldo(kRev), m.rev) << m.body.dump();
    EXPECT_EQ(p.Saldo(a), m.rep) << m.body.dump();
  }
  // Two accepted moves with two rows each. The -4 move counts as well, so de_usuario_id is the
  // reseller even when credits flow back to it, and the move of 0 wrote nothing.
  EXPECT_EQ(p.Q("SELECT count(*) FROM transacoes_credito WHERE observacao = "
                "'Ajuste manual de créditos pelo painel da revenda' AND de_usuario_id = '" + kRev + "'"),
            "4");
  auto upd = p.Call("PUT", put, p.sid["rev"], json{{"nome", "A2"}, {"limite_credito", 7}, {"senha", "nova-senha"}});
  EXPECT_EQ(upd.status, 200);
  // Name and limit are joined without a separator: "A2" and 7 read "A27".
  EXPECT_EQ(p.Q("SELECT u.nome || r.limite_credito FROM usuarios u JOIN representantes r USING (id) WHERE id = '" +
                a + "'"),
            "A27");
  // The body is not valid JSON, yet the answer is 404 and not 400: whether the representative
  // belongs to the caller is settled before the body is looked at.
  EXPECT_EQ(p.Call("PUT", put, p.sid["rev2"], std::string("{malformed")).status, 404);

  // Renewals: from the later of now and the 'ativo' expiry; a new row otherwise.
  p.Exec("UPDATE assinaturas_usuarios SET expira_em = now() + interval '10 days' WHERE usuario_id = '" + a + "'");
  // With 10 days left, 30 more must give 40. Counting from now would give 30 and lose the rest
  // already granted.
  EXPECT_EQ(p.Call("PUT", put, p.sid["rev"], json{{"renovar_dias", 30}}).status, 200);
  // now() has moved on since the expiry was set, hence the margin of 60 seconds.
  EXPECT_EQ(p.Q("SELECT abs(extract(epoch FROM expira_em - (now() + interval '40 days'))) < 60 FROM "
                "assinaturas_usuarios WHERE usuario_id = '" + a + "'"),
            "t");
  EXPECT_EQ(p.Call("PUT", "/api/revenda/representantes/" + b, p.sid["rev"], json{{"renovar_dias", 30}}).status, 200);
  // The comparison is appended to the text, so a correct date shows as "true" right after
  // "revenda".
  EXPECT_EQ(p.Q("SELECT observacao || (expira_em::date = (now() + interval '30 days')::date) FROM "
                "assinaturas_usuarios WHERE usuario_id = '" + b + "'"),
            "Renovação via painel revendatrue");
  p.Exec("UPDATE assinaturas_usuarios SET status = 'cancelado' WHERE usuario_id = '" + b + "'");
  EXPECT_EQ(p.Call("PUT", "/api/revenda/representantes/" + b, p.sid["rev"], json{{"renovar_dias", 5}}).status, 200);
  // The cancelled row is left as it is and a second one is added, so two rows remain.
  EXPECT_EQ(p.Q("SELECT count(*) FROM assinaturas_usuarios WHERE usuario_id = '" + b + "'"), "2");
  // The trigger audits the test's own move of the expiry and the renewal.
  EXPECT_EQ(Audit(a), "assinatura_usuario_criada:" + kRev + ",assinatura_usuario_renovada:" + kRev +
                          ",assinatura_usuario_renovada:" + kRev);

  // Removal returns the balance and cancels 'ativo' and 'expirado', not 'bloqueado'.
  p.Exec("INSERT INTO assinaturas_usuarios (usuario_id, inicia_em, expira_em, status) VALUES "
         "('" + a + "', now() - interval '9 days', now() - interval '8 days', 'expirado'), "
         "('" + a + "', now() - interval '9 days', now() - interval '7 days', 'bloqueado')");
  auto del = p.Call("DELETE", put, p.sid["rev"]);
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.j, (json{{"status", "removido"}, {"creditos_estorno", 10}}));
  EXPECT_EQ(p.Saldo(a), 0);
  // The moves above ended with the reseller at 0, so the 10 are exactly what the representative
  // held.
  EXPECT_EQ(p.Saldo(kRev), 10);
  // Picks the representative's side of the refund by its negative sign. As with the transfers, the
  // reseller stands in de_usuario_id although it receives the credits.
  EXPECT_EQ(p.Q("SELECT concat_ws('|', para_usuario_id = '" + a + "', de_usuario_id, valor, tipo, observacao) FROM "
                "transacoes_credito WHERE tipo = 'estorno' AND valor < 0"),
            "t|" + kRev + "|-10|estorno|Estorno por exclusão de representante " + a + " (10 crédito(s))");
  // Three rows: the subscription from the creation and the two inserted above. Sorting by status
  // makes the result independent of the order in which they were written.
  EXPECT_EQ(p.Q("SELECT string_agg(status::text, ',' ORDER BY status) FROM assinaturas_usuarios WHERE usuario_id = '" +
                a + "'"),
            "bloqueado,cancelado,cancelado");
  // Removal keeps the rows and only marks them, which is why the ledger and the subscriptions of
  // this id can still be read.
  EXPECT_EQ(p.Q("SELECT (u.deletado_em IS NOT NULL) || '|' || u.ativo || '|' || r.ativo FROM usuarios u JOIN "
                "representantes r USING (id) WHERE id = '" + a + "'"),
            "true|false|false");
  // Taken after the refund of A, so that neither the repeated removal nor the removal of B with
  // its empty balance may add a row.
  const std::string ledger = p.Q("SELECT count(*) FROM transacoes_credito");
  // A removed representative is not found again; a second refund of the same credits is thereby
  // ruled out.
  EXPECT_EQ(p.Call("DELETE", put, p.sid["rev"]).status, 404);
  EXPECT_EQ(p.Call("PUT", put, p.sid["rev"], json{{"nome", "z"}}).status, 404);
  auto zero = p.Call("DELETE", "/api/revenda/representantes/" + b, p.sid["rev"]);
  EXPECT_EQ(zero.j, (json{{"status", "removido"}, {"creditos_estorno", 0}}));
  EXPECT_EQ(p.Q("SELECT count(*) FROM transacoes_credito"), ledger);
  // Four were listed; without A and B, C and the setup's representative are left.
  EXPECT_EQ(p.Call("GET", "/api/revenda/representantes", p.sid["rev"]).j.size(), 2u);

  // Deactivating a representative ends its web sessions.
  EXPECT_EQ(p.Call("GET", "/api/representante/saldo", p.sid["rep"]).status, 200);
  EXPECT_EQ(p.Call("PUT", "/api/revenda/representantes/" + kRep, p.sid["rev"], json{{"ativo", false}}).status, 200);
  EXPECT_EQ(p.Q("SELECT u.ativo || '|' || r.ativo FROM usuarios u JOIN representantes r USING (id) WHERE id = '" +
                kRep + "'"),
            "false|false");
  EXPECT_EQ(p.Call("GET", "/api/representante/saldo", p.sid["rep"]).status, 401);
}

// The parts share their data. The reseller's prices end at 20.5 for the first plan and 0 for the
// second, the representative's at 25 for the first alone, and the plan lists further down expect
// just these.
TEST_F(PainelRepresentantes, PricesPackagesOrdersAndProfile) {
  // Prices: upsert, cents, refusals.
  const std::string preco = "/api/revenda/precos/" + kPlano;
  struct Case {
    std::string path, body;
    int status;
    std::string erro;
  };
  // Bodies are raw text, so that "nada" reaches the route as something that is no JSON. Both
  // accepted prices go to the same plan and the later one must win. A malformed plan id and a
  // well-formed unknown one are both 400, but with different texts.
  const std::vector<Case> cases = {
      {preco, R"({"preco": 20})", 200, ""},
      {preco, R"({"preco": 20.5})", 200, ""},
      {preco, R"({"preco": -0.01})", 400, "preço inválido"},
      {preco, R"({"preco": 1.234})", 400, "preço inválido"},
      {preco, R"({"preco": "1"})", 400, "body inválido"},
      {preco, "nada", 400, "body inválido"},
      {"/api/revenda/precos/xyz", R"({"preco": 1})", 400, "plano_id inválido"},
      {"/api/revenda/precos/c0000000-0000-4000-8000-0000000000ff", R"({"preco": 1})", 400, "plano não encontrado"},
  };
  for (const auto& c : cases) {
    auto x = p.Call("PUT", c.path, p.sid["rev"], c.body);
    EXPECT_EQ(x.status, c.status) << c.path << " " << c.body << " " << x.body;
    EXPECT_EQ(x.Erro(), c.erro) << c.body;
    if (c.status == 200) EXPECT_EQ(x.j, (json{{"status", "salvo"}}));
  }
  // One row after two saves, holding 20.50: the second save replaced the first.
  EXPECT_EQ(p.Q("SELECT count(*) || '|' || max(preco) FROM precos_planos WHERE dono_id = '" + kRev + "'"), "1|20.50");
  EXPECT_EQ(p.Call("PUT", "/api/representante/precos/" + kPlano, p.sid["rep"], R"({"preco": 25})").status, 200);
  EXPECT_EQ(p.Call("PUT", "/api/revenda/precos/" + kPlano2, p.sid["rev"], R"({"preco": 0})").status, 200);

  // Plan lists: own price, reseller's price, own live clients; a plan with an
  // empty maximo_conexoes or speed is listed all the same (null: no limit).
  p.Exec("INSERT INTO planos (nome, download_mbps, upload_mbps) VALUES ('Sem limite', 1, NULL)");
  p.Credit(kRev, 5);
  auto c = p.Call("POST", "/api/revenda/clientes", p.sid["rev"],
                  json{{"nome", "C"}, {"usuario", "c1"}, {"senha", "123456"}, {"plano_id", kPlano}});
  auto c2 = p.Call("POST", "/api/revenda/clientes", p.sid["rev"],
                   json{{"nome", "C"}, {"usuario", "c2"}, {"senha", "123456"}, {"plano_id", kPlano}});
  // The removed client must drop out of meus_clientes, which is 1 below although two were created
  // for this plan.
  EXPECT_EQ(p.Call("DELETE", "/api/revenda/clientes/" + c2.j["id"].get<std::string>(), p.sid["rev"]).status, 200);
  auto planos = p.Call("GET", "/api/revenda/planos", p.sid["rev"]);
  ASSERT_EQ(planos.j.size(), 3u) << planos.body;
  EXPECT_EQ(planos.j[2]["nome"], "Sem limite");
  EXPECT_EQ(planos.j[2]["maximo_conexoes"], nullptr);
  EXPECT_EQ(planos.j[2]["upload_mbps"], nullptr);
  // The whole object is compared, so a field added to the plan list has to be added here too.
  EXPECT_EQ(planos.j[0], (json{{"id", kPlano}, {"nome", "Basico"}, {"tag", ""}, {"maximo_conexoes", 2},
                               {"download_mbps", 10}, {"upload_mbps", 5}, {"maximo_dias", 30}, {"protocolo_ssh", true},
                               {"protocolo_v2ray", false}, {"protocolo_udp", false}, {"destaque", false},
                               {"meu_preco", 20.5}, {"meus_clientes", 1}}));
  EXPECT_EQ(planos.j[1]["meu_preco"], 0);
  auto rep_planos = p.Call("GET", "/api/representante/planos", p.sid["rep"]);
  ASSERT_EQ(rep_planos.j.size(), 3u);
  // The representative sees its own price next to that of its reseller. The reseller's client is
  // not counted for it.
  EXPECT_EQ(rep_planos.j[0]["meu_preco"], 25);
  EXPECT_EQ(rep_planos.j[0]["preco_revenda"], 20.5);
  EXPECT_EQ(rep_planos.j[0]["meus_clientes"], 0);
  // The representative never set a price for this plan, while its reseller saved 0. Both read 0,
  // so the list does not tell "not set" from "free of charge".
  EXPECT_EQ(rep_planos.j[1]["meu_preco"], 0);
  EXPECT_EQ(rep_planos.j[1]["preco_revenda"], 0);

  // Packages: the active ones in order.
  p.Exec("UPDATE pacotes_credito SET ativo = false WHERE creditos = 700");
  auto pacotes = p.Call("GET", "/api/revenda/pacotes", p.sid["rev"]);
  ASSERT_EQ(pacotes.status, 200);
  ASSERT_EQ(pacotes.j.size(), 3u) << pacotes.body;
  EXPECT_EQ(pacotes.j[0]["creditos"], 50);
  EXPECT_TRUE(pacotes.j[0]["features"].is_array());
  EXPECT_TRUE(pacotes.j[0]["preco_brl"].is_number());

  // Orders: checks, a package's own amounts, the 50 newest.
  const std::string pkg = p.Q("SELECT id FROM pacotes_credito WHERE creditos = 110");
  const std::string inactive = p.Q("SELECT id FROM pacotes_credito WHERE creditos = 700");
  // The path stays empty because all rows go to the same route. The row with the active package
  // sends 1 credit for 1 on purpose: the package's own figures must be stored instead. An empty
  // pacote_id counts as an order without a package.
  const std::vector<Case> orders = {
      {"", R"({"creditos": 10, "valor_brl": 0})", 400, "creditos e valor_brl devem ser positivos"},
      {"", R"({"creditos": 0, "valor_brl": 5})", 400, "creditos e valor_brl devem ser positivos"},
      {"", R"({"creditos": 2.5, "valor_brl": 5})", 400, "body inválido"},
      {"", R"({"creditos": 2, "valor_brl": 1.999})", 400, "body inválido"},
      {"", R"({"pacote_id": "nope", "creditos": 2, "valor_brl": 5})", 400, "pacote inválido ou inativo"},
      {"", R"({"pacote_id": ")" + inactive + R"(", "creditos": 2, "valor_brl": 5})", 400, "pacote inválido ou inativo"},
      {"", R"({"pacote_id": ")" + pkg + R"(", "creditos": 1, "valor_brl": 1})", 201, ""},
      {"", R"({"pacote_id": "", "creditos": 7, "valor_brl": 19.9})", 201, ""},
  };
  for (const auto& o : orders) {
    auto x = p.Call("POST", "/api/revenda/pedidos", p.sid["rev"], o.body);
    EXPECT_EQ(x.status, o.status) << o.body << " " << x.body;
    EXPECT_EQ(x.Erro(), o.erro) << o.body;
    if (o.status == 201) {
      EXPECT_EQ(x.j["status"], "pendente");
      EXPECT_EQ(x.j["message"], "Pedido registrado. Aguardando processamento/aprovação.");
    }
  }
  // Only the two accepted orders are there. The package order holds 110 credits and the package's
  // price, not the 1 and 1 that were sent.
  EXPECT_EQ(p.Q("SELECT string_agg(concat_ws('|', creditos, valor_brl, pacote_id IS NULL, status), ';' ORDER BY "
                "creditos) FROM pedidos_recarga WHERE usuario_id = '" + kRev + "'"),
            "7|19.90|t|pendente;110|" + p.Q("SELECT preco_brl FROM pacotes_credito WHERE id = '" + pkg + "'") +
                "|f|pendente");
  auto pedidos = p.Call("GET", "/api/revenda/pedidos", p.sid["rev"]);
  ASSERT_EQ(pedidos.j.size(), 2u);
  // Newest first: the order of 7 credits was placed last and is at 0, the package order at 1.
  EXPECT_EQ(pedidos.j[1]["pacote_nome"], p.Q("SELECT nome FROM pacotes_credito WHERE id = '" + pkg + "'"));
  EXPECT_EQ(pedidos.j[0]["valor_brl"], 19.9);
  EXPECT_EQ(pedidos.j[0]["pacote_nome"], "");
  // The number g is both the credits and the age in minutes, so the position in the list can be
  // read from the credits. The two real orders are newer and take places 0 and 1; g = 1 is at 2
  // and g = 48 at 49, where the list of 62 is cut.
  p.Exec("INSERT INTO pedidos_recarga (usuario_id, creditos, valor_brl, criado_em) SELECT '" + kRev +
         "', g, 1, now() - g * interval '1 minute' FROM generate_series(1, 60) g");
  pedidos = p.Call("GET", "/api/revenda/pedidos", p.sid["rev"]);
  ASSERT_EQ(pedidos.j.size(), 50u);
  EXPECT_EQ(pedidos.j[2]["creditos"], 1);
  EXPECT_EQ(pedidos.j[49]["creditos"], 48);
  // Without orders the answer is an empty array, not null, and another reseller's orders do not
  // show.
  EXPECT_EQ(p.Call("GET", "/api/revenda/pedidos", p.sid["rev2"]).j, json::array());

  // Password change: at least 6 bytes; the current password must match.
  auto curta = p.Call("PUT", "/api/representante/perfil/senha", p.sid["rep"],
                      json{{"senha_atual", kSenha}, {"senha", "x"}});
  // The current password is right here, so only the length can be the reason for the refusal.
  EXPECT_EQ(curta.status, 400);
  EXPECT_EQ(curta.Erro(), "senha mínimo 6 caracteres");
  auto wrong = p.Call("PUT", "/api/representante/perfil/senha", p.sid["rep"],
                      json{{"senha_atual", "errada"}, {"senha", "xxxxxxxx"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Erro(), "senha atual incorreta");
  // Leaving out senha_atual is refused like a wrong one; a session alone is not enough to change
  // the password.
  EXPECT_EQ(p.Call("PUT", "/api/representante/perfil/senha", p.sid["rep"], json{{"senha", "xxxxxxxx"}}).status, 401);
  auto ok = p.Call("PUT", "/api/representante/perfil/senha", p.sid["rep"],
                   json{{"senha_atual", kSenha}, {"senha", "xxxxxxxx"}});
  EXPECT_EQ(ok.j, (json{{"status", "atualizado"}}));
  EXPECT_FALSE(p.Login("rep1", "xxxxxxxx").empty());

  // Profile: webhook_url merged into config_painel.
  p.Exec("UPDATE representantes SET config_painel = '{\"a\": 1}' WHERE id = '" + kRep + "'");
  EXPECT_EQ(p.Call("PUT", "/api/representante/perfil", p.sid["rep"], json{{"webhook_url", "http://h/x"}}).status, 200);
  EXPECT_EQ(p.Q("SELECT config_painel::text FROM representantes WHERE id = '" + kRep + "'"),
            R"({"a": 1, "webhook_url": "http://h/x"})");
  EXPECT_EQ(p.Call("PUT", "/api/representante/perfil", p.sid["rep"], json::object()).status, 200);
  EXPECT_EQ(p.Call("PUT", "/api/representante/perfil", p.sid["rep"], json{{"webhook_url", ""}}).status, 200);
  // An empty text is stored as the value of the key.
  EXPECT_EQ(p.Q("SELECT config_painel->>'webhook_url' FROM representantes WHERE id = '" + kRep + "'"), "");
  EXPECT_EQ(p.Call("PUT", "/api/representante/perfil", p.sid["rep"], json{{"webhook_url", 5}}).status, 400);
  // In SQL, NULL || object is NULL, so a merge that does not start from an empty object would lose
  // the address without an error.
  p.Exec("UPDATE representantes SET config_painel = NULL WHERE id = '" + kRep + "'");
  EXPECT_EQ(p.Call("PUT", "/api/representante/perfil", p.sid["rep"], json{{"webhook_url", "u"}}).status, 200);
  EXPECT_EQ(p.Q("SELECT config_painel::text FROM representantes WHERE id = '" + kRep + "'"), R"({"webhook_url": "u"})");
}

}  // namespace
