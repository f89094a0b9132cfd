// The panels' read-only views: statistics, balance, ledger list and the
// status words of the client list, from a fixture with known sums; and the
// small display helpers.
#include <gtest/gtest.h>

#include "painel_helpers.hpp"
#include "web/routers/painel/painel.hpp"

namespace {

using namespace paineltest;

// Checks the helpers as text in, text out, with no server. A known tipo becomes its label and an
// unknown one, such as "outro", comes back unchanged.
TEST(PainelDisplay, LedgerLabelsAndAmounts) {
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"compra", "Compra de créditos"}, {"manual", "Ajuste manual"}, {"consumo", "Consumo"},
      {"estorno", "Estorno"},           {"bonus", "Bônus"},          {"outro", "outro"}};
  for (const auto& [tipo, label] : labels) EXPECT_EQ(painel::labelTipo(tipo), label);
  // absF drops the sign and rounds to a whole number: "-2.40" gives "2" and "2.6" gives "3". The
  // last value is 2^53 + 1, which a double cannot hold; passed through one it would end in 2.
  const std::vector<std::pair<std::string, std::string>> amounts = {
      {"-3", "3"}, {"3", "3"}, {"0", "0"}, {"-2.40", "2"}, {"2.6", "3"}, {"-9007199254740993", "9007199254740993"}};
  for (const auto& [valor, shown] : amounts) EXPECT_EQ(painel::absF(valor), shown) << valor;
  // The space becomes a T and a Z is added. Trailing zeros of the fraction go, so .10 becomes .1,
  // while .123456 keeps its six digits.
  const std::vector<std::pair<std::string, std::string>> stamps = {
      {"2026-12-25 14:05:00", "2026-12-25T14:05:00Z"},
      {"2026-12-25 14:05:00.5", "2026-12-25T14:05:00.5Z"},
      {"2026-12-25 14:05:00.123456", "2026-12-25T14:05:00.123456Z"},
      {"2026-12-25 14:05:00.10", "2026-12-25T14:05:00.1Z"}};
  for (const auto& [pg, js] : stamps) EXPECT_EQ(painel::TimestampJSON(pg), js);
  auto now = painel::NowRFC3339();
  // Twenty is the shortest form, as in 2026-12-25T14:05:00Z: 10 for the date, the T, 8 for the
  // time and the Z.
  EXPECT_EQ(now.size() >= 20, true) << now;
  EXPECT_EQ(now[10], 'T');
}

// The Panels member starts the server and inserts the cast before SetUp adds rows to them. The
// sums asserted in KnownSums come from these rows, so a change here means working them out again.
class PainelDashboard : public ::testing::Test {
 protected:
  Panels p;
  // Received is 100 + 3 and consumed 30 + 7 + 5, which leaves a balance of 61. Two rows sit a
  // minute either side of the 30-day edge: the -30 falls outside and the -7 inside, hence 7 + 5 =
  // 12.
  void SetUp() override {
    // Ledger of R1: received 103, consumed 42 (12 of it in the last 30 days).
    p.Exec("INSERT INTO transacoes_credito (para_usuario_id, de_usuario_id, valor, tipo, observacao, criado_em) VALUES "
           "('" + kRev + "', NULL, 100, 'compra', 'carga', now() - interval '40 days'), "
           "('" + kRev + "', '" + kRev + "', -30, 'consumo', 'velho', now() - interval '30 days 1 minute'), "
           "('" + kRev + "', '" + kRev + "', -7, 'consumo', NULL, now() - interval '29 days 23 hours 59 minutes'), "
           "('" + kRev + "', '" + kRev + "', 3, 'bonus', 'bonus', now() - interval '1 day'), "
           "('" + kRev + "', '" + kRev + "', -5, 'consumo', 'agora', now())");
    // Clients: c1 live subscription; c2 inactive account; c3 no subscription,
    // created yesterday; c4 (the representative's) expired; c5 deleted; c6
    // 'bloqueado' row (the word ignores the status column); c7 ends in 47 h.
    std::string users, clients;
    for (int i = 1; i <= 7; ++i) {
      std::string id = Id(i);
      // The ages set the order of the list: client i is i seconds old, except c3, which is a day
      // old and so comes last.
      users += std::string(users.empty() ? "" : ", ") + "('" + id + "', 'C" + std::to_string(i) + "', 'c" +
               std::to_string(i) + "', 'h', 'cliente', " + (i == 2 ? "false" : "true") + ", " +
               (i == 5 ? "now()" : "NULL") + ", now() - interval '" + (i == 3 ? "1 day" : std::to_string(i) + " seconds") +
               "')";
      clients += std::string(clients.empty() ? "" : ", ") + "('" + id + "', " + std::to_string(i) + ", '" +
                 (i == 4 ? kRep : kRev) + "', '" + (i == 4 ? "representante" : "revenda") + "')";
    }
    p.Exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, ativo, deletado_em, criado_em) VALUES " +
           users + "; INSERT INTO clientes (id, limite_conexoes, criado_por_id, criado_por_tipo) VALUES " + clients);
    // c3 and c5 get no row. For c4 and c6 the stored status contradicts the dates, which shows
    // that the answer is worked out from the dates.
    p.Exec("INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em, status) VALUES "
           "('" + Id(1) + "', '" + kPlano + "', now(), now() + interval '10 days', 'ativo'), "
           "('" + Id(2) + "', '" + kPlano + "', now(), now() + interval '10 days', 'ativo'), "
           "('" + Id(4) + "', '" + kPlano + "', now() - interval '5 days', now() - interval '1 day', 'ativo'), "
           "('" + Id(6) + "', '" + kPlano + "', now(), now() + interval '10 days', 'bloqueado'), "
           "('" + Id(7) + "', '" + kPlano + "', now(), now() + interval '47 hours', 'ativo')");
    // An inactive representative and R1's own subscription.
    p.Exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('" + Id(9) +
           "', 'R9', 'r9', 'h', 'representante'); INSERT INTO representantes (id, revenda_id, ativo) VALUES ('" +
           Id(9) + "', '" + kRev + "', false); INSERT INTO assinaturas_usuarios (usuario_id, inicia_em, expira_em) "
           "VALUES ('" + kRev + "', now(), now() + interval '10 days 1 hour')");
  }
  // Takes a single digit: the literal already holds 11 of the 12 digits of the last group, so 10
  // would make the text too long for a UUID.
  static std::string Id(int i) { return "e0000000-0000-4000-8000-00000000000" + std::to_string(i); }
};

TEST_F(PainelDashboard, KnownSums) {
  auto d = p.Call("GET", "/api/revenda/dashboard", p.sid["rev"]);
  ASSERT_EQ(d.status, 200) << d.body;
  std::vector<std::string> keys;
  for (auto it = d.j.begin(); it != d.j.end(); ++it) keys.push_back(it.key());
  json s = d.j["stats"];
  // The expiry depends on the clock at insertion, so it is taken out before the exact comparison
  // and kept to check the balance route against.
  const std::string expira = s["assinaturaExpira"];
  EXPECT_EQ(expira.back(), 'Z');
  s.erase("assinaturaExpira");
  // usoPct is 42 / 103 = 40.8, rounded to 41. The six clients are the seven less the deleted c5;
  // c1 and c6 count as active, while c7 counts as inactive with 47 hours left. The subscription
  // has just under 10 days 1 hour left, shown as 10.
  EXPECT_EQ(s, (json{{"saldoCreditos", 61}, {"totalRecebido", 103}, {"totalConsumido", 42}, {"limiteCredito", 0},
                     {"usoPct", 41}, {"consumido30d", 12}, {"totalClientes", 6}, {"clientesAtivos", 2},
                     {"clientesInativos", 4}, {"novosHoje", 5}, {"onlineAgora", 0}, {"totalReps", 2},
                     {"repsAtivos", 1}, {"dlTotal", "0 B"}, {"ulTotal", "0 B"}, {"assinaturaStatus", "ativo"},
                     {"assinaturaDiasRest", 10}}));
  EXPECT_EQ(d.j["clientes"].size(), 6u);
  EXPECT_EQ(d.j["representantes"].size(), 2u);
  EXPECT_EQ(d.j["transacoes"].size(), 5u);
  EXPECT_EQ(d.j["sessoes"], json::array());
  // The cast has three plans; the deleted one is left out.
  EXPECT_EQ(d.j["planos"].size(), 2u);
  EXPECT_TRUE(d.j["calculado_em"].is_string());

  // Status words with inclusive bounds, newest account first.
  std::map<std::string, std::string> status;
  for (const auto& c : d.j["clientes"]) status[c["login"]] = c["status"];
  // c2 is inativo despite a running subscription, because its account is switched off. c7 has 47
  // hours left and gets expira2d, while 10 days still give ativo.
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"c1", "ativo"}, {"c2", "inativo"}, {"c3", "expirado"},
                                                        {"c4", "expirado"}, {"c6", "ativo"}, {"c7", "expira2d"}}));
  // By age the order is c1, c2, c4, c6, c7, c3, so index 2 is the client created by the
  // representative, which the reseller sees too.
  EXPECT_EQ(d.j["clientes"][0]["login"], "c1");
  EXPECT_EQ(d.j["clientes"][5]["login"], "c3");
  EXPECT_EQ(d.j["clientes"][2]["criado_por"], "representante");

  // The balance answer agrees.
  auto saldo = p.Call("GET", "/api/revenda/saldo", p.sid["rev"]);
  EXPECT_EQ(saldo.j["saldo"], 61);
  EXPECT_EQ(saldo.j["total_recebido"], 103);
  EXPECT_EQ(saldo.j["usoPct"], 41);
  EXPECT_EQ(saldo.j["assinatura_status"], "ativo");
  EXPECT_EQ(saldo.j["assinatura_expira_em"], expira);
  EXPECT_EQ(saldo.j["assinatura_dias_rest"], 10);

  // The ledger list: newest first, labels, who and when.
  auto t = p.Call("GET", "/api/revenda/transacoes", p.sid["rev"]);
  ASSERT_EQ(t.j.size(), 5u);
  // The argument is the rest of the SQL condition, such as "= 'agora'". The time is read back from
  // the row because the database clock stamped it.
  auto when = [&](const std::string& ago) {
    return p.Q("SELECT to_char(criado_em, 'DD/MM HH24:MI') FROM transacoes_credito WHERE observacao " + ago);
  };
  EXPECT_EQ(t.j[0]["tipo"], "debit");
  EXPECT_EQ(t.j[0]["valor"], "5");
  EXPECT_EQ(t.j[0]["nome"], "Consumo");
  EXPECT_EQ(t.j[0]["meta"], "Revenda Um · " + when("= 'agora'"));
  EXPECT_EQ(t.j[0]["obs"], "agora");
  EXPECT_EQ(t.j[1]["tipo"], "bonus");
  EXPECT_EQ(t.j[1]["nome"], "Bônus");
  // This is the -7 row, whose NULL observacao is answered as empty text.
  EXPECT_EQ(t.j[2]["obs"], "");
  EXPECT_EQ(t.j[4]["tipo"], "credit");
  EXPECT_EQ(t.j[4]["nome"], "Compra de créditos");
  // de_usuario_id is NULL in this row, so the name shown is Sistema.
  EXPECT_EQ(t.j[4]["meta"], "Sistema · " + when("= 'carga'"));
  EXPECT_EQ(t.j[4]["valor"], "100");

  // The representative's view: its own client only, no reseller keys.
  auto r = p.Call("GET", "/api/representante/dashboard", p.sid["rep"]);
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.j.contains("representantes"));
  // The representative has no ledger rows, so usoPct must come out as 0 with nothing received to
  // divide by.
  EXPECT_EQ(r.j["stats"], (json{{"saldoCreditos", 0}, {"totalRecebido", 0}, {"totalConsumido", 0},
                                {"limiteCredito", 0}, {"usoPct", 0}, {"consumido30d", 0}, {"totalClientes", 1},
                                {"clientesAtivos", 0}, {"clientesInativos", 1}, {"novosHoje", 1}, {"onlineAgora", 0},
                                {"dlTotal", "0 B"}, {"ulTotal", "0 B"}}));
  ASSERT_EQ(r.j["clientes"].size(), 1u);
  EXPECT_EQ(r.j["clientes"][0]["login"], "c4");
  EXPECT_EQ(p.Call("GET", "/api/representante/saldo", p.sid["rep"]).j,
            (json{{"saldo", 0}, {"saldo_creditos", 0}, {"total_recebido", 0}, {"total_consumido", 0}, {"limite", 0},
                  {"limite_credito", 0}, {"usoPct", 0}}));
  EXPECT_EQ(p.Call("GET", "/api/representante/transacoes", p.sid["rep"]).j, json::array());
  EXPECT_EQ(p.Call("GET", "/api/representante/sessoes", p.sid["rep"]).j, (json{{"sessoes", json::array()}}));
  EXPECT_EQ(p.Call("GET", "/api/revenda/sessoes", p.sid["rev"]).j, (json{{"sessoes", json::array()}}));

  // A reseller with nothing: zeros and nulls.
  auto empty = p.Call("GET", "/api/revenda/dashboard", p.sid["rev2"]);
  EXPECT_EQ(empty.j["stats"]["assinaturaStatus"], nullptr);
  EXPECT_EQ(empty.j["stats"]["assinaturaExpira"], nullptr);
  EXPECT_EQ(empty.j["stats"]["assinaturaDiasRest"], nullptr);
  EXPECT_EQ(empty.j["stats"]["saldoCreditos"], 0);
  EXPECT_EQ(empty.j["clientes"], json::array());
}

}  // namespace
