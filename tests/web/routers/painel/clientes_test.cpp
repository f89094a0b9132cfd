// The panels' client operations on the real program: creation, changes,
// renewals, removal, ownership across reseller and representative, and the
// administrator acting with its own id.
#include <gtest/gtest.h>

#include "painel_helpers.hpp"

namespace {

using namespace paineltest;

// The cast to unsigned char matters because toupper is undefined for negative values, which a
// plain char may hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each test gets a new Panels object with its sessions and database access, and tests compare the
// HTTP answers with rows read straight from the database.
class PainelClientes : public ::testing::Test {
 protected:
  Panels p;
  // The query must return a single number; stoll throws on anything else, which fails the test.
  long long Count(const std::string& sql) { return std::stoll(p.Q(sql)); }
  // Counts the rows of the credit ledger. Taken before and after a series of calls, it shows that
  // refused or repeated requests booked nothing.
  long long Ledger() { return Count("SELECT count(*) FROM transacoes_credito"); }
};

// One long story in which each step builds on the balance left by the last. A connection costs one
// credit: 10 credits, less 1 for ana and 2 for bia, leave 7; limit changes go to 5 and back to 7;
// removing ana gives 8 and removing bia gives 10 again. Inserting a step that spends credit shifts
// every later figure.
TEST_F(PainelClientes, ResellerLifecycle) {
  p.Credit(kRev, 10);
  // A limit below 1 is refused; without one the default (1) applies.
  for (int limite : {0, -3}) {
    // Both attempts use the login "ana", so the creation that follows would answer 409 if either
    // had left a user behind.
    auto bad = p.Call("POST", "/api/revenda/clientes", p.sid["rev"],
                      json{{"nome", "Ana"}, {"usuario", "ana"}, {"senha", "123456"}, {"limite_conexoes", limite}});
    EXPECT_EQ(bad.status, 400) << limite;
    EXPECT_EQ(bad.Erro(), "limite_conexoes deve ser no mínimo 1") << limite;
  }
  auto r = p.Call("POST", "/api/revenda/clientes", p.sid["rev"],
                  json{{"nome", "Ana"}, {"usuario", "ana"}, {"senha", "123456"}, {"plano_id", kPlano}, {"dias", 0}});
  // Fatal, because the id read from this answer is used by nearly everything below.
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(r.j["status"], "criado");
  EXPECT_EQ(r.j["creditos_gastos"], 1);
  // One connection by default, so 10 - 1 = 9. The 0 in dias does not shorten the subscription; it
  // gives the 30 days checked further down.
  EXPECT_EQ(r.j["saldo_restante"], 9);
  const std::string ana = r.j["id"];
  // Several columns are joined into one string to compare them at once. concat_ws drops NULL
  // arguments, so the columns expected to be NULL are asked for with IS NULL and print as "t".
  EXPECT_EQ(p.Q("SELECT concat_ws('|', c.limite_conexoes, c.criado_por_id, c.criado_por_tipo, c.plano_id, "
                "c.snapshot_plano_id IS NULL, u.criado_por, u.email IS NULL, u.perfil) FROM clientes c "
                "JOIN usuarios u ON u.id = c.id WHERE c.id = '" + ana + "'"),
            "1|" + kRev + "|revenda|" + kPlano + "|t|" + kRev + "|t|cliente");
  // 30 calendar days at the same clock time.
  EXPECT_EQ(p.Q("SELECT count(*) FROM assinaturas_clientes WHERE cliente_id = '" + ana +
                "' AND expira_em = inicia_em + interval '30 days' AND status = 'ativo' AND ativo"),
            "1");
  // Spending is stored as a negative value with the reseller as both giver and receiver, and the
  // client's id as the reference. The filter on negative values leaves out credits received.
  EXPECT_EQ(p.Q("SELECT concat_ws('|', valor, tipo, de_usuario_id, referencia_id, observacao) FROM "
                "transacoes_credito WHERE para_usuario_id = '" + kRev + "' AND valor < 0"),
            "-1|consumo|" + kRev + "|" + ana + "|Criação de cliente ana — 1 conexão(ões) — plano " + kPlano +
                " (30 dias)");

  // Without a plan: a subscription without a plan for its days (30 by
  // default), listed "Sem plano".
  r = p.Call("POST", "/api/revenda/clientes", p.sid["rev"],
             json{{"nome", "Bia"}, {"usuario", "bia"}, {"senha", "abcdef"}, {"email", "bia@x.com"},
                  {"limite_conexoes", 2}});
  ASSERT_EQ(r.status, 201) << r.body;
  // Two connections from a balance of 9 leave 7.
  EXPECT_EQ(r.j["saldo_restante"], 7);
  const std::string bia = r.j["id"];
  // max over the single row gives the span of the subscription, and bool_and confirms that it has
  // no plan.
  EXPECT_EQ(p.Q("SELECT concat_ws('|', count(*), bool_and(plano_id IS NULL), max(expira_em - inicia_em)) FROM "
                "assinaturas_clientes WHERE cliente_id = '" + bia + "'"),
            "1|t|30 days");
  r = p.Call("GET", "/api/revenda/clientes", p.sid["rev"]);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.j.size(), 2u);
  // Dates are taken from the database, so that they follow its clock and time zone and not those
  // of the test process.
  const std::string hoje = p.Q("SELECT to_char(now(), 'DD/MM/YYYY')");
  // Compares the whole object, so a field added to the answer fails here too. Bia was created last
  // and is listed first; "0/2" puts the connection limit behind the slash.
  EXPECT_EQ(r.j[0], (json{{"id", bia}, {"nome", "Bia"}, {"login", "bia"}, {"email", "bia@x.com"},
                          {"plano", "Sem plano"}, {"expiracao", p.Q("SELECT to_char(now() + interval '30 days', 'DD/MM/YYYY')")},
                          {"status", "ativo"}, {"conexoes", "0/2"},
                          {"criado_por", "revenda"}, {"criado_em", hoje}}));
  EXPECT_EQ(r.j[1]["plano"], "Basico");
  EXPECT_EQ(r.j[1]["expiracao"], p.Q("SELECT to_char(now() + interval '30 days', 'DD/MM/YYYY')"));
  EXPECT_EQ(r.j[1]["status"], "ativo");
  auto one = p.Call("GET", "/api/revenda/clientes/" + bia, p.sid["rev"]);
  EXPECT_EQ(one.status, 200);
  // The single client has the same shape and values as its entry in the list.
  EXPECT_EQ(one.j, r.j[0]);

  // Refusals: the cap before the balance; a taken login or e-mail; bad input.
  const long long before = Ledger();
  // The cap of 3 lies below the balance of 7, so a request for 4 connections can be refused by the
  // cap alone.
  p.Exec("UPDATE revendas SET limite_credito = 3 WHERE id = '" + kRev + "'");
  struct Case {
    json body;
    int status;
    std::string erro;
  };
  // Starts from a valid request and lets extra add or overwrite fields, so each case differs from
  // a good one in a single respect.
  auto body = [](std::string login, json extra = json::object()) {
    json b = {{"nome", "X"}, {"usuario", login}, {"senha", "123456"}};
    b.update(extra);
    return b;
  };
  // A taken e-mail gets the same message as a taken login. 2.0 is refused because it is no
  // integer, and 4294967296 because it is 2^32 and fits no 32-bit number. The large values of dias
  // are themselves valid integers, but 3000000 days are more than 8000 years and would carry the
  // expiry beyond year 9999.
  const std::vector<Case> cases = {
      {body("c1", {{"limite_conexoes", 4}}), 402,
       "operação bloqueada: 4 conexão(ões) excedem o limite máximo de 3 por operação"},
      {body("ana"), 409, "login já existe"},
      {body("c2", {{"email", "bia@x.com"}}), 409, "login já existe"},
      {json{{"nome", "X"}, {"senha", "123456"}}, 400, "nome, usuario e senha são obrigatórios"},
      {body("c3", {{"senha", "12345"}}), 400, "senha mínimo 6 caracteres"},
      {body("c4", {{"plano_id", "xyz"}}), 400, "plano_id inválido"},
      {body("c5", {{"plano_id", "c0000000-0000-4000-8000-0000000000ff"}}), 400, "plano não encontrado"},
      {body("c6", {{"plano_id", kPlanoApagado}}), 400, "plano não encontrado"},
      {body("c7", {{"limite_conexoes", 2.0}}), 400, "body inválido"},
      {body("c8", {{"limite_conexoes", 4294967296LL}}), 400, "body inválido"},
      {body("c9", {{"nome", std::string(101, 'n')}}), 400, "body inválido"},
      {body(std::string(51, 'l')), 400, "body inválido"},
      {body("c10", {{"plano_id", kPlano}, {"dias", 2147483647}}), 400, "body inválido"},
      {body("c11", {{"plano_id", kPlano}, {"dias", 3000000}}), 400, "body inválido"},
      {json::array(), 400, "body inválido"},
  };
  for (const auto& c : cases) {
    auto x = p.Call("POST", "/api/revenda/clientes", p.sid["rev"], c.body);
    EXPECT_EQ(x.status, c.status) << c.body.dump() << " " << x.body;
    EXPECT_EQ(x.Erro(), c.erro) << c.body.dump();
    // Refusals are sent as text/plain although their body is JSON, unlike the successful answers.
    EXPECT_EQ(x.content_type, "text/plain; charset=utf-8");
  }
  // Sent as a string, so the cut-off JSON reaches the server as it is; broken syntax gets the same
  // answer as a wrong type.
  auto raw = p.Call("POST", "/api/revenda/clientes", p.sid["rev"], std::string("{\"nome\":"));
  EXPECT_EQ(raw.status, 400);
  EXPECT_EQ(raw.body, "{\"erro\":\"body inválido\"}\n");
  // Zero lifts the cap instead of forbidding everything: the request for 8 connections gets past
  // it and fails on the balance of 7.
  p.Exec("UPDATE revendas SET limite_credito = 0 WHERE id = '" + kRev + "'");
  auto poor = p.Call("POST", "/api/revenda/clientes", p.sid["rev"], body("c12", {{"limite_conexoes", 8}}));
  EXPECT_EQ(poor.status, 402);
  EXPECT_EQ(poor.Erro(), "saldo insuficiente: 7 crédito(s) disponível(is), necessário 8");
  // None of the refusals since the count was taken may have booked credit, and the next check
  // shows that none left a client behind.
  EXPECT_EQ(Ledger(), before);
  EXPECT_EQ(p.Q("SELECT count(*) FROM usuarios WHERE perfil = 'cliente'"), "2");

  // Limit changes book the difference; equal values book nothing more and
  // values below 1 are refused.
  const std::string put = "/api/revenda/clientes/" + ana;
  // One change of ana's limit, with the balance and the newest ledger note expected after it. The
  // steps run in order, each from the limit that the previous one left.
  struct Step {
    json body;
    long long saldo;
    std::string last_obs;
  };
  // From 1 to 3 takes two credits, 7 to 5; back to 1 returns them, 5 to 7. The last three steps
  // write no row, so the newest note is still that of the second step.
  const std::vector<Step> steps = {
      {{{"limite_conexoes", 3}}, 5, "Ajuste de conexões do cliente " + ana + ": +2"},
      {{{"limite_conexoes", 1}}, 7, "Ajuste de conexões do cliente " + ana + ": -2"},
      {{{"limite_conexoes", 1}}, 7, "Ajuste de conexões do cliente " + ana + ": -2"},
      {{{"limite_conexoes", 0}}, 7, "Ajuste de conexões do cliente " + ana + ": -2"},
      {{{"limite_conexoes", -4}}, 7, "Ajuste de conexões do cliente " + ana + ": -2"},
  };
  for (const auto& s : steps) {
    auto x = p.Call("PUT", put, p.sid["rev"], s.body);
    if (s.body["limite_conexoes"] < 1) {
      EXPECT_EQ(x.status, 400) << x.body;
      EXPECT_EQ(x.Erro(), "limite_conexoes deve ser no mínimo 1");
    } else {
      EXPECT_EQ(x.status, 200) << x.body;
      EXPECT_EQ(x.j, (json{{"status", "atualizado"}}));
    }
    EXPECT_EQ(p.Saldo(kRev), s.saldo) << s.body.dump();
    EXPECT_EQ(p.Q("SELECT observacao FROM transacoes_credito WHERE referencia_id = '" + ana +
                  "' ORDER BY criado_em DESC LIMIT 1"),
              s.last_obs);
  }
  // Read in order, the ledger holds the creation at -1, the raise at -2 and the refund of 2, and
  // no row for the steps that changed nothing.
  EXPECT_EQ(p.Q("SELECT string_agg(tipo::text || valor, ',' ORDER BY criado_em) FROM transacoes_credito WHERE "
                "referencia_id = '" + ana + "'"),
            "consumo-1,consumo-2,estorno2");
  // Going from 1 to 9 needs the difference of 8, not 9, and just 7 credits are left.
  auto over = p.Call("PUT", put, p.sid["rev"], json{{"limite_conexoes", 9}});
  EXPECT_EQ(over.status, 402);
  EXPECT_EQ(over.Erro(), "saldo insuficiente: 7 crédito(s) disponível(is), necessário 8");

  // Name, password and plan; a plan change moves the subscription too.
  const std::string old_hash = p.Q("SELECT senha_hash FROM usuarios WHERE id = '" + ana + "'");
  // A short password refuses the whole request, so the new name sent with it must not be stored
  // either.
  auto short_pw = p.Call("PUT", put, p.sid["rev"], json{{"nome", "Zed"}, {"senha", "12345"}});
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(short_pw.Erro(), "senha mínimo 6 caracteres");
  EXPECT_EQ(p.Q("SELECT nome FROM usuarios WHERE id = '" + ana + "'"), "Ana");
  // The old hash was read beforehand because the new one can't be predicted; the check is that it
  // differs.
  auto x = p.Call("PUT", put, p.sid["rev"], json{{"nome", "Ana B"}, {"senha", "outrasenha"}, {"plano_id", kPlano2}});
  EXPECT_EQ(x.status, 200) << x.body;
  EXPECT_EQ(p.Q("SELECT nome FROM usuarios WHERE id = '" + ana + "'"), "Ana B");
  EXPECT_NE(p.Q("SELECT senha_hash FROM usuarios WHERE id = '" + ana + "'"), old_hash);
  EXPECT_EQ(p.Q("SELECT plano_id FROM clientes WHERE id = '" + ana + "'"), kPlano2);
  EXPECT_EQ(p.Q("SELECT plano_id FROM assinaturas_clientes WHERE cliente_id = '" + ana + "'"), kPlano2);
  for (const auto& [plan, erro] : std::vector<std::pair<std::string, std::string>>{
           {"nope", "plano_id inválido"}, {kPlanoApagado, "plano não encontrado"}}) {
    // The name goes along to show that a bad plan stops the other changes as well; the check after
    // the loop still finds "Ana B".
    auto bad = p.Call("PUT", put, p.sid["rev"], json{{"plano_id", plan}, {"nome", "Nao"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.Erro(), erro);
  }
  EXPECT_EQ(p.Q("SELECT nome FROM usuarios WHERE id = '" + ana + "'"), "Ana B");
  // Bia is given a plan first, so that the empty plano_id further down has something to clear.
  auto clear = p.Call("PUT", "/api/revenda/clientes/" + bia, p.sid["rev"], json{{"plano_id", kPlano}});
  EXPECT_EQ(clear.status, 200);
  // The subscription made without a plan follows the new plan.
  EXPECT_EQ(p.Q("SELECT string_agg(plano_id::text, ',') FROM assinaturas_clientes WHERE cliente_id = '" + bia + "'"),
            kPlano);
  // An empty string removes the plan and is not refused as an invalid id, unlike "nope" above.
  clear = p.Call("PUT", "/api/revenda/clientes/" + bia, p.sid["rev"], json{{"plano_id", ""}});
  EXPECT_EQ(p.Q("SELECT plano_id IS NULL FROM clientes WHERE id = '" + bia + "'"), "t");

  // Renewals from the later of now and the expiry; without an active
  // subscription one starts now.
  p.Exec("UPDATE assinaturas_clientes SET inicia_em = now() - interval '3 days', expira_em = now() - interval '1 day' WHERE cliente_id = '" + ana + "'");
  // The subscription ended a day ago, so the ten days count from now. The check allows 60 seconds,
  // because the server and the query read the clock at different moments.
  EXPECT_EQ(p.Call("PUT", put, p.sid["rev"], json{{"dias_adicionar", 10}}).status, 200);
  EXPECT_EQ(p.Q("SELECT abs(extract(epoch FROM expira_em - (now() + interval '10 days'))) < 60 FROM "
                "assinaturas_clientes WHERE cliente_id = '" + ana + "'"),
            "t");
  // Five days are still left, so they are kept and ten more give fifteen.
  p.Exec("UPDATE assinaturas_clientes SET expira_em = now() + interval '5 days' WHERE cliente_id = '" + ana + "'");
  EXPECT_EQ(p.Call("PUT", put, p.sid["rev"], json{{"dias_adicionar", 10}}).status, 200);
  EXPECT_EQ(p.Q("SELECT abs(extract(epoch FROM expira_em - (now() + interval '15 days'))) < 60 AND "
                "renovado_em IS NOT NULL AND status = 'ativo' FROM assinaturas_clientes WHERE cliente_id = '" +
                ana + "'"),
            "t");
  // With its row inactive, bia has nothing to extend, so a new subscription appears. It has no
  // plan because bia's was cleared above, and it spans exactly the ten days asked for.
  p.Exec("UPDATE assinaturas_clientes SET ativo = false WHERE cliente_id = '" + bia + "'");
  EXPECT_EQ(p.Call("PUT", "/api/revenda/clientes/" + bia, p.sid["rev"], json{{"dias_adicionar", 10}}).status, 200);
  EXPECT_EQ(p.Q("SELECT concat_ws('|', count(*), bool_and(plano_id IS NULL), max(expira_em - inicia_em)) FROM "
                "assinaturas_clientes WHERE cliente_id = '" + bia + "' AND ativo"),
            "1|t|10 days");
  // Renewal refuses the same out-of-range number of days as creation does.
  auto far = p.Call("PUT", put, p.sid["rev"], json{{"dias_adicionar", 3000000}});
  EXPECT_EQ(far.status, 400);

  // Deactivation ends the client's web sessions.
  std::string ana_sid = p.Login("ana", "outrasenha");
  // This login used the password set by the earlier PUT, so a 200 also shows that the new hash
  // works.
  EXPECT_EQ(p.Call("GET", "/cliente", ana_sid).status, 200);
  EXPECT_EQ(p.Call("PUT", put, p.sid["rev"], json{{"ativo", false}}).status, 200);
  // The same cookie worked a moment ago, so the 401 comes from the deactivation.
  EXPECT_EQ(p.Call("GET", "/cliente", ana_sid).status, 401);
  r = p.Call("GET", "/api/revenda/clientes/" + ana, p.sid["rev"]);
  EXPECT_EQ(r.j["status"], "inativo");
  EXPECT_EQ(r.j["conexoes"], "0/1");

  // Removal refunds the whole limit once.
  auto del = p.Call("DELETE", put, p.sid["rev"]);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.j, (json{{"status", "removido"}}));
  // Ana's limit was 1 at the end, so 7 becomes 8. Being inactive does not reduce the refund.
  EXPECT_EQ(p.Saldo(kRev), 8);
  EXPECT_EQ(p.Q("SELECT observacao FROM transacoes_credito WHERE tipo = 'estorno' ORDER BY criado_em DESC LIMIT 1"),
            "Estorno por exclusão de cliente " + ana + " (1 conexão(ões))");
  const long long after = Ledger();
  // Once removed, the client is unknown to each of these methods. PUT gets a valid body, so its
  // 404 can't be mistaken for a refusal of the input, and the ledger count afterwards shows that
  // the second DELETE refunds nothing.
  for (const std::string m : {"DELETE", "GET", "PUT"}) {
    auto again = p.Call(m, put, p.sid["rev"], std::string(m == "PUT" ? "{\"nome\":\"x\"}" : ""));
    EXPECT_EQ(again.status, 404) << m;
    EXPECT_EQ(again.Erro(), "não encontrado");
  }
  EXPECT_EQ(Ledger(), after);

  // An upper-case path id: GET finds no row, PUT and DELETE act.
  EXPECT_EQ(p.Call("GET", "/api/revenda/clientes/" + Upper(bia), p.sid["rev"]).status, 404);
  EXPECT_EQ(p.Call("PUT", "/api/revenda/clientes/" + Upper(bia), p.sid["rev"], json{{"nome", "BIA"}}).status, 200);
  // Read back with the lower-case id, which shows that the upper-case form reached the same row.
  EXPECT_EQ(p.Q("SELECT nome FROM usuarios WHERE id = '" + bia + "'"), "BIA");
  // An id that is no UUID answers like an unknown client and does not surface as a database error.
  EXPECT_EQ(p.Call("GET", "/api/revenda/clientes/nao-e-uuid", p.sid["rev"]).status, 404);
  EXPECT_EQ(p.Call("DELETE", "/api/revenda/clientes/" + Upper(bia), p.sid["rev"]).status, 200);
  // Bia's two connections come back, 8 + 2, which closes the circle at the 10 credits of the
  // start.
  EXPECT_EQ(p.Saldo(kRev), 10);
}

// Shows who sees a client and whose balance moves when a reseller and its representative both have
// access to it. The two start with 5 credits each, so a booking on the wrong side shows up at
// once.
TEST_F(PainelClientes, OwnershipAcrossResellerAndRepresentative) {
  p.Credit(kRev, 5);
  p.Credit(kRep, 5);
  auto r = p.Call("POST", "/api/representante/clientes", p.sid["rep"],
                  json{{"nome", "Cr"}, {"usuario", "cr"}, {"senha", "123456"}, {"limite_conexoes", 2}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.j["saldo_restante"], 3);
  const std::string cr = r.j["id"];
  EXPECT_EQ(p.Q("SELECT criado_por_tipo || '|' || criado_por_id FROM clientes WHERE id = '" + cr + "'"),
            "representante|" + kRep);
  auto mine = p.Call("GET", "/api/representante/clientes", p.sid["rep"]);
  ASSERT_EQ(mine.j.size(), 1u);
  // The representative's list leaves out criado_por, which makes nine fields where the reseller
  // gets ten.
  EXPECT_FALSE(mine.j[0].contains("criado_por"));
  EXPECT_EQ(mine.j[0].size(), 9u);
  auto theirs = p.Call("GET", "/api/revenda/clientes", p.sid["rev"]);
  ASSERT_EQ(theirs.j.size(), 1u);
  EXPECT_EQ(theirs.j[0]["criado_por"], "representante");

  // The reseller acting on its representative's client books on itself.
  EXPECT_EQ(p.Call("PUT", "/api/revenda/clientes/" + cr, p.sid["rev"], json{{"limite_conexoes", 4}}).status, 200);
  // Raising the limit from 2 to 4 takes two credits from the reseller, 5 to 3, while the
  // representative keeps the 3 left after creating the client.
  EXPECT_EQ(p.Saldo(kRev), 3);
  EXPECT_EQ(p.Saldo(kRep), 3);
  EXPECT_EQ(p.Call("DELETE", "/api/revenda/clientes/" + cr, p.sid["rev"]).status, 200);
  // The refund covers the whole limit of 4 and goes to whoever removes the client: the reseller
  // goes from 3 to 7, though the representative paid for the first two connections.
  EXPECT_EQ(p.Saldo(kRev), 7);
  EXPECT_EQ(p.Saldo(kRep), 3);

  // Isolation: the representative never sees its reseller's clients; another
  // reseller sees nothing of R1; 404 comes before the body is read.
  r = p.Call("POST", "/api/revenda/clientes", p.sid["rev"],
             json{{"nome", "Cv"}, {"usuario", "cv"}, {"senha", "123456"}});
  const std::string cv = r.j["id"];
  // Each account is paired with the base path of its own panel, so that a 404 comes from ownership
  // and not from using a panel it has no access to.
  for (const auto& [who, base] : std::vector<std::pair<std::string, std::string>>{
           {"rep", "/api/representante/clientes/"}, {"rev2", "/api/revenda/clientes/"}}) {
    EXPECT_EQ(p.Call("GET", base + cv, p.sid[who]).status, 404) << who;
    auto put = p.Call("PUT", base + cv, p.sid[who], std::string("{malformed"));
    EXPECT_EQ(put.status, 404) << who;
    EXPECT_EQ(put.Erro(), "não encontrado");
    EXPECT_EQ(p.Call("DELETE", base + cv, p.sid[who]).status, 404) << who;
  }
  // An empty list must be [] and not null.
  EXPECT_EQ(p.Call("GET", "/api/revenda/clientes", p.sid["rev2"]).j, json::array());
  EXPECT_EQ(p.Call("GET", "/api/representante/clientes", p.sid["rep"]).j, json::array());

  // The representative's removal answers the refund.
  r = p.Call("POST", "/api/representante/clientes", p.sid["rep"],
             json{{"nome", "Cz"}, {"usuario", "cz"}, {"senha", "123456"}, {"limite_conexoes", 3}});
  // The price of 3 equals the whole balance, which is enough; a balance is short only when it is
  // below the price.
  ASSERT_EQ(r.status, 201);
  auto del = p.Call("DELETE", "/api/representante/clientes/" + r.j["id"].get<std::string>(), p.sid["rep"]);
  EXPECT_EQ(del.j, (json{{"status", "removido"}, {"creditos_estorno", 3}}));
  // The three credits spent on cz came back, so the balance is again what it was before its
  // creation.
  EXPECT_EQ(p.Saldo(kRep), 3);
}

// With its own id the administrator can read the panels and change or remove a client, but
// whatever would spend credit fails, because its balance can't be checked.
TEST_F(PainelClientes, AdministratorActsWithItsOwnId) {
  const json nova = {{"nome", "A"}, {"usuario", "a1"}, {"senha", "123456"}};
  for (const std::string base : {"/api/revenda/clientes", "/api/representante/clientes"}) {
    auto r = p.Call("POST", base, p.sid["admin"], nova);
    EXPECT_EQ(r.status, 500) << base;
    EXPECT_EQ(r.Erro(), "erro ao verificar créditos");
  }
  auto saldo = p.Call("GET", "/api/revenda/saldo", p.sid["admin"]);
  EXPECT_EQ(saldo.status, 200);
  // Reading the balance gives zeros and nulls instead of an error. The representative's version
  // has seven fields where this one has ten.
  EXPECT_EQ(saldo.j, (json{{"saldo", 0}, {"saldo_creditos", 0}, {"total_recebido", 0}, {"total_consumido", 0},
                           {"limite", 0}, {"limite_credito", 0}, {"usoPct", 0}, {"assinatura_status", nullptr},
                           {"assinatura_expira_em", nullptr}, {"assinatura_dias_rest", nullptr}}));
  EXPECT_EQ(p.Call("GET", "/api/representante/saldo", p.sid["admin"]).j.size(), 7u);
  EXPECT_EQ(p.Call("GET", "/api/revenda/representantes", p.sid["admin"]).j, json::array());
  // Without initial credits the request gets as far as a general error; with 5 of them, as in the
  // next call, it already stops at the credit check.
  auto rep = p.Call("POST", "/api/revenda/representantes", p.sid["admin"], nova);
  EXPECT_EQ(rep.status, 500);
  EXPECT_EQ(rep.Erro(), "erro interno");
  rep = p.Call("POST", "/api/revenda/representantes", p.sid["admin"],
               json{{"nome", "A"}, {"usuario", "a2"}, {"senha", "123456"}, {"creditos_iniciais", 5}});
  EXPECT_EQ(rep.Erro(), "erro ao verificar créditos");
  // The failed creations on both panels must leave no user row behind.
  EXPECT_EQ(p.Q("SELECT count(*) FROM usuarios WHERE usuario IN ('a1', 'a2')"), "0");

  // A client whose creator is the administrator and that no ledger row paid
  // for: changes and removal act on the admin's id but refund nothing.
  const std::string c = "d0000000-0000-4000-8000-000000000001";
  // Inserted directly, because the routes refuse to create a client for the administrator. This
  // way the client has a limit of 3 and no ledger row.
  p.Exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('" + c + "', 'C', 'cadm', 'h', "
         "'cliente'); INSERT INTO clientes (id, limite_conexoes, criado_por_id, criado_por_tipo) VALUES ('" + c +
         "', 3, '" + kAdmin + "', 'admin')");
  const std::string put = "/api/representante/clientes/" + c;
  EXPECT_EQ(p.Call("PUT", put, p.sid["admin"], json{{"nome", "C2"}}).status, 200);
  // A new name costs nothing and went through above; a higher limit has to be paid for and fails
  // at the credit check.
  auto raise = p.Call("PUT", put, p.sid["admin"], json{{"limite_conexoes", 5}});
  EXPECT_EQ(raise.status, 500);
  EXPECT_EQ(raise.Erro(), "erro ao verificar créditos");
  // Lowering the limit is allowed, but no credit was ever booked for this client, so the balance
  // stays at 0 instead of growing by the difference.
  EXPECT_EQ(p.Call("PUT", put, p.sid["admin"], json{{"limite_conexoes", 1}}).status, 200);
  EXPECT_EQ(p.Saldo(kAdmin), 0);
  EXPECT_EQ(p.Call("GET", "/api/revenda/clientes/" + c, p.sid["admin"]).j["criado_por"], "admin");
  auto del = p.Call("DELETE", put, p.sid["admin"]);
  // The answer names the refund actually given, which is 0 although the client still had a limit
  // of 1.
  EXPECT_EQ(del.j, (json{{"status", "removido"}, {"creditos_estorno", 0}}));
  EXPECT_EQ(p.Saldo(kAdmin), 0);
  EXPECT_EQ(p.Call("PUT", "/api/representante/perfil", p.sid["admin"], json{{"webhook_url", "x"}}).status, 200);
  EXPECT_EQ(p.Call("GET", "/api/revenda/dashboard", p.sid["admin"]).status, 200);
  EXPECT_EQ(p.Call("GET", "/api/representante/dashboard", p.sid["admin"]).status, 200);
}

}  // namespace
