// The dashboard through the real program over a small fixture.
#include <gtest/gtest.h>

#include <thread>

#include "internal/utils/json_text.hpp"
#include "sistema_helpers.hpp"

namespace {

using sistematest::AdminPanel;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Checks the admin dashboard's figures, its behaviour without the materialized view, and the
// compression of large answers. The fixture is picked so that each client status occurs at least
// once, and it refreshes the view last, so that the view already holds these rows when the
// dashboard is asked. Each test starts an AdminPanel of its own, which lets one of them drop the
// view without disturbing the others. Figures are compared with numbers worked out by hand from
// the inserted rows.
const char* kFixture = R"sql(
INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, ativo, deletado_em) VALUES
  ('b0000000-0000-4000-8000-000000000001', 'Revenda Um', 'r1', 'x', 'revenda', true, NULL),
  ('b0000000-0000-4000-8000-000000000002', 'Revenda Dois', 'r2', 'x', 'revenda', true, NULL),
  ('c0000000-0000-4000-8000-000000000001', 'Quase <Zé & "Cia">', 'c48', 'x', 'cliente', true, NULL),
  ('c0000000-0000-4000-8000-000000000002', 'Desligado', 'cdis', 'x', 'cliente', false, NULL),
  ('c0000000-0000-4000-8000-000000000003', 'Sem Plano', 'csem', 'x', 'cliente', true, NULL),
  ('c0000000-0000-4000-8000-000000000004', 'Vencido', 'cexp', 'x', 'cliente', true, NULL),
  ('c0000000-0000-4000-8000-000000000005', 'Em Dia', 'cok', 'x', 'cliente', true, NULL),
  ('c0000000-0000-4000-8000-000000000006', 'Apagado', 'cdel', 'x', 'cliente', true, now());
INSERT INTO revendas (id) VALUES ('b0000000-0000-4000-8000-000000000001'), ('b0000000-0000-4000-8000-000000000002');
INSERT INTO planos (id, nome) VALUES ('d0000000-0000-4000-8000-000000000001', 'Premium');
INSERT INTO clientes (id, plano_id, limite_conexoes, criado_por_id, criado_por_tipo)
SELECT u.id, CASE WHEN u.usuario = 'csem' THEN NULL ELSE 'd0000000-0000-4000-8000-000000000001'::uuid END,
       CASE WHEN u.usuario = 'cok' THEN 3 ELSE 1 END,
       CASE WHEN u.usuario IN ('c48', 'cdis') THEN 'b0000000-0000-4000-8000-000000000001'::uuid
            WHEN u.usuario = 'csem' THEN 'b0000000-0000-4000-8000-000000000002'::uuid
            ELSE (SELECT id FROM usuarios WHERE usuario = 'admin') END,
       CASE WHEN u.usuario IN ('c48', 'cdis') THEN 'revenda'::perfil_usuario
            WHEN u.usuario = 'csem' THEN 'revenda'::perfil_usuario ELSE 'admin'::perfil_usuario END
  FROM usuarios u WHERE u.perfil = 'cliente';
INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em) VALUES
  ('c0000000-0000-4000-8000-000000000001', 'd0000000-0000-4000-8000-000000000001', now() - interval '1 day', now() + interval '48 hours'),
  ('c0000000-0000-4000-8000-000000000002', 'd0000000-0000-4000-8000-000000000001', now(), now() + interval '10 days'),
  ('c0000000-0000-4000-8000-000000000004', 'd0000000-0000-4000-8000-000000000001', now() - interval '2 days', now() - interval '1 day'),
  ('c0000000-0000-4000-8000-000000000005', 'd0000000-0000-4000-8000-000000000001', now(), now() + interval '10 days');
INSERT INTO transacoes_credito (para_usuario_id, valor, tipo) VALUES
  ('b0000000-0000-4000-8000-000000000001', 100, 'compra'), ('b0000000-0000-4000-8000-000000000001', 50, 'bonus'),
  ('b0000000-0000-4000-8000-000000000001', -20, 'consumo');
INSERT INTO sessoes (usuario_id, ip, ativa, bytes_down, bytes_up, criado_em, finalizado_em) VALUES
  ('c0000000-0000-4000-8000-000000000005', '1.1.1.1', false, 1000, 10, current_date + interval '10 hours 5 minutes', now() - interval '30 minutes'),
  ('c0000000-0000-4000-8000-000000000005', '1.1.1.1', false, 1000, 10, current_date + interval '10 hours 20 minutes', now() - interval '30 minutes'),
  ('c0000000-0000-4000-8000-000000000005', '1.1.1.1', false, 1000, 10, current_date + interval '10 hours 40 minutes', now() - interval '30 minutes'),
  ('c0000000-0000-4000-8000-000000000005', '1.1.1.1', false, 1000, 10, current_date + interval '11 hours 10 minutes', now() - interval '5 hours'),
  ('c0000000-0000-4000-8000-000000000005', '1.1.1.1', true, 1000, 10, current_date + interval '11 hours 50 minutes', NULL),
  ('c0000000-0000-4000-8000-000000000005', '1.1.1.1', false, 7, 7, current_date - interval '2 days', current_date - interval '2 days');
REFRESH MATERIALIZED VIEW mv_metricas_dashboard;
)sql";

// Indexes the client rows by login, so that the checks do not depend on their order. A repeated
// login would overwrite the earlier entry and show up as a smaller map.
std::map<std::string, json> ByLogin(const json& clientes) {
  std::map<std::string, json> out;
  for (const auto& c : clientes) out[c["login"]] = c;
  return out;
}

TEST(DashboardAdmin, FixtureFigures) {
  AdminPanel panel;
  panel.Exec(kFixture);
  // This has to be read before the request, since the request itself sets off a refresh that
  // changes the value.
  std::string view_time = panel.Q("SELECT calculado_em::text FROM mv_metricas_dashboard");
  auto r = panel.Call("GET", "/api/admin/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  auto d = json::parse(r.body);
  // The answer is the encoder's own text of its object (the client rows are
  // written straight as text): compact, HTML-safe escapes, one line break.
  EXPECT_EQ(utils::EncodeJSON(nlohmann::ordered_json::parse(r.body)) + "\n", r.body);
  EXPECT_NE(r.body.find("Quase \\u003cZé \\u0026 \\\"Cia\\\"\\u003e"), std::string::npos);
  std::vector<std::string> keys;
  // Collects the top-level keys in the order sent, which the parsed object no longer has. At depth
  // 1 a quoted string is a key if a colon follows its closing quote: in {"stats":{ the quotes are
  // at 1 and 7, the colon is at 8, and "stats" is kept. Setting pos to the closing quote skips the
  // text between. The scan ignores escapes and would count braces inside nested strings, so
  // fixture names must not contain braces or brackets.
  for (size_t pos = 0, depth = 0; pos < r.body.size(); ++pos) {
    char c = r.body[pos];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (depth == 1 && c == '"') {
      auto end = r.body.find('"', pos + 1);
      if (r.body[end + 1] == ':') keys.push_back(r.body.substr(pos + 1, end - pos - 1));
      pos = end;
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"stats", "sessoes", "clientes", "revendas", "trafico24h",
                                            "topRevendedores", "calculado_em"}));

  const json& st = d["stats"];
  // The six client rows and the two resellers make 8; the administrator is not among them.
  EXPECT_EQ(st["totalUsuarios"], 8) << st;  // the view counts every client row, the deleted one too
  EXPECT_EQ(st["revendedores"], 2);
  EXPECT_EQ(st["totalRevendas"], 2);
  // c48 and cok are switched on with a subscription still running. The other three live clients
  // are switched off, without a subscription, or expired.
  EXPECT_EQ(st["clientesAtivos"], 2);
  EXPECT_EQ(st["clientesInativos"], 3);
  EXPECT_EQ(st["novosHoje"], 5);
  // Three sessions ended 30 minutes ago. Those that ended five hours and two days ago are too old
  // to count.
  EXPECT_EQ(st["offlineRecente"], 3);
  EXPECT_EQ(st["revendasAtivas"], 2);
  EXPECT_EQ(st["clientesGerenciados"], 5);
  // 100 bought plus 50 bonus; the consumption of 20 is not subtracted here.
  EXPECT_EQ(st["creditosTotal"], 150);
  EXPECT_EQ(st["onlineAgora"], 1) << "no live tunnel here: the view's active rows";
  EXPECT_EQ(st["dlTotal"], "0 B");
  // Five sessions started today with 1000 bytes down each. 5000 / 1024 is 4.88, shown as 4, so the
  // figure is cut and not rounded.
  EXPECT_EQ(st["dlHoje"], "4 KB");
  // Five times 10 bytes up; the session of two days ago, with its 7 bytes, stays out.
  EXPECT_EQ(st["ulHoje"], "50 B");
  EXPECT_EQ(st["trafegoTotal"], "4 KB");
  // Sessions started at 10:05, 10:20 and 10:40 make 10 the busiest hour with three, against two in
  // the hour from 11.
  EXPECT_EQ(st["picoSessoes"], "3");
  EXPECT_EQ(st["horarioPico"], "10h00");
  EXPECT_EQ(st["pctSSH"], 0);
  EXPECT_EQ(st["pctUDP"], 0);
  // Nineteen of these are checked by name above; the total makes an added or dropped figure fail
  // the test.
  EXPECT_EQ(st.size(), 21u);

  EXPECT_EQ(d["sessoes"], json::array());
  auto cli = ByLogin(d["clientes"]);
  // Six clients were inserted, and the deleted one must not be listed even though the view counts
  // it.
  ASSERT_EQ(cli.size(), 5u) << d["clientes"];
  // The expiry was set 48 hours ahead when the fixture ran, so slightly less than that is left by
  // now, which puts it inside the two-day status.
  EXPECT_EQ(cli["c48"]["status"], "expira2d");
  // This one has ten days left, but being switched off comes first.
  EXPECT_EQ(cli["cdis"]["status"], "inativo");
  EXPECT_EQ(cli["csem"]["status"], "expirado");  // no subscription: the tunnel refuses it
  EXPECT_EQ(cli["csem"]["plano"], "Sem plano");
  EXPECT_EQ(cli["csem"]["expiracao"], "");
  EXPECT_EQ(cli["cexp"]["status"], "expirado");
  EXPECT_EQ(cli["cok"]["status"], "ativo");
  EXPECT_EQ(cli["cok"]["plano"], "Premium");
  // One active session against a limit of 3. The finished sessions do not count.
  EXPECT_EQ(cli["cok"]["conexoes"], "1/3");
  EXPECT_EQ(std::string(cli["cok"]["expiracao"]).size(), 10u);

  ASSERT_EQ(d["revendas"].size(), 2u);
  EXPECT_EQ(d["revendas"][0]["nome"], "Revenda Um") << "highest balance first";
  // 100 + 50 - 20 = 130, while the other reseller has no ledger rows at all.
  EXPECT_EQ(d["revendas"][0]["creditos"], 130);
  // c48 and cdis, so a client that is switched off still counts for its reseller.
  EXPECT_EQ(d["revendas"][0]["clientes"], 2);
  // 20 credits used of 150 received is 13.3 percent, shown as a whole number.
  EXPECT_EQ(d["revendas"][0]["usoPct"], 13);
  EXPECT_EQ(d["revendas"][0]["status"], "ativo");
  // The percentage is relative to the leader and not a share of the total: 2 of 2 is 100 and 1 of
  // 2 is 50.
  EXPECT_EQ(d["topRevendedores"],
            (json::array({{{"nome", "Revenda Um"}, {"users", 2}, {"pct", 100}},
                          {{"nome", "Revenda Dois"}, {"users", 1}, {"pct", 50}}})));
  // The fixture starts three sessions in the hour from 10 and two in the hour from 11; hours
  // without sessions get no entry.
  EXPECT_EQ(d["trafico24h"],
            (json::array({{{"hora", "10:00"}, {"valor", 3}}, {{"hora", "11:00"}, {"valor", 2}}})));

  // The call started a refresh of the view on a connection of its own.
  std::string refreshed;
  // The refresh runs apart from the answer, so the test polls for it, up to 50 times 100 ms, about
  // five seconds plus the queries.
  for (int i = 0; i < 50; ++i) {
    refreshed = panel.Q("SELECT calculado_em::text FROM mv_metricas_dashboard");
    if (refreshed != view_time) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(refreshed, view_time);
}

TEST(DashboardAdmin, WithoutTheViewAndWithoutData) {
  AdminPanel panel;
  // With the view gone, the dashboard has to count from the tables. One deleted client and one
  // live reseller are enough to tell which rows it includes.
  panel.Exec(
      "DROP MATERIALIZED VIEW mv_metricas_dashboard CASCADE;"
      "INSERT INTO usuarios (nome, usuario, senha_hash, perfil, deletado_em) VALUES "
      "('Velho', 'velho', 'x', 'cliente', now()), ('Solo', 'solo', 'x', 'revenda', NULL);"
      "INSERT INTO revendas (id) SELECT id FROM usuarios WHERE usuario = 'solo'");
  auto r = panel.Call("GET", "/api/admin/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = json::parse(r.body);
  EXPECT_EQ(d["stats"]["totalUsuarios"], 2) << "direct counts include deleted accounts";
  EXPECT_EQ(d["stats"]["revendedores"], 1);
  EXPECT_EQ(d["stats"]["picoSessoes"], "");
  EXPECT_EQ(d["stats"]["horarioPico"], "");
  EXPECT_EQ(d["stats"]["onlineAgora"], 0);
  // Lists without rows must be empty arrays and not null.
  for (const char* k : {"sessoes", "clientes", "trafico24h"}) EXPECT_EQ(d[k], json::array()) << k;
  // The leader has no clients, so there is nothing to divide by, and the percentage must come out
  // as 0.
  EXPECT_EQ(d["topRevendedores"], (json::array({{{"nome", "Solo"}, {"users", 0}, {"pct", 0}}})));
  std::string at = d["calculado_em"];
  // The time is still filled in without the view. Only the year is compared, as the exact moment
  // is not known to the test.
  EXPECT_EQ(at.substr(0, 4), panel.Q("SELECT to_char(now(), 'YYYY')")) << at;
  EXPECT_TRUE(panel.Server().Process().WaitForStderr("[admin] mv_metricas_dashboard indisponível", 2min));
}

}  // namespace

namespace {

// Answers over a few KiB go out gzip-encoded to a client that accepts it;
// curl --compressed decodes them back to the plain answer.
// Enough clients that the dashboard reads its rows in several rounds and its
// answer is compressed in pieces on several threads (from 1 MiB); asked
// twice compressed, so the second answer reuses the pieces of the first.
TEST(DashboardAdmin, LargeAnswersAreSentCompressed) {
  constexpr int kClientes = 7000;
  AdminPanel panel;
  // Client g was created g seconds before now, so z1 is the newest and the expected order follows
  // from the number in the login.
  panel.Exec(
      "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, criado_em) SELECT md5('z' || g)::uuid,"
      " 'Cliente ' || g, 'z' || g, 'x', 'cliente', now() - g * interval '1 second'"
      " FROM generate_series(1, " + std::to_string(kClientes) + ") g;"
      "INSERT INTO clientes (id, criado_por_id, criado_por_tipo) SELECT md5('z' || g)::uuid,"
      " (SELECT id FROM usuarios WHERE usuario = 'admin'), 'admin' FROM generate_series(1, " +
      std::to_string(kClientes) + ") g;");
  int n = 0;
  // Sends a request through curl with the admin's session cookie and a new X-Real-IP each time.
  // The loop below makes 3 * 3 + 1 = 10 calls, so the counter stays well within the last part of
  // the address.
  auto get = [&](const std::string& path, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-H", "X-Real-IP: 10.79.0." + std::to_string(++n), "-b", "sid=" + panel.Sid()};
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::Curl(args, panel.Server().Url(path));
  };
  for (const char* path : {"/api/admin/dashboard", "/js/adminDesktop.js", "/admin"}) {
    auto plain = get(path, {});
    // Only the header is sent here, without --compressed, so curl leaves the body as gzip bytes
    // and its real size can be measured.
    auto packed = get(path, {"-H", "Accept-Encoding: gzip"});
    auto decoded = get(path, {"--compressed"});
    ASSERT_EQ(plain.status, 200) << path;
    EXPECT_GT(plain.body.size(), 2048u) << path;
    EXPECT_EQ(plain.Header("Content-Encoding"), "") << path;
    // The plain answer needs Vary too, or a shared cache could hand it out, or the gzip one,
    // without regard to what the client accepts.
    EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding") << path;
    EXPECT_EQ(packed.Header("Content-Encoding"), "gzip") << path;
    EXPECT_EQ(packed.Header("Vary"), "Accept-Encoding") << path;
    // The length must be that of the compressed body; the plain length would leave the client
    // waiting for bytes that do not come.
    EXPECT_EQ(packed.Header("Content-Length"), std::to_string(packed.body.size())) << path;
    EXPECT_LT(packed.body.size(), plain.body.size() / 2) << path;
    if (std::string(path) == "/api/admin/dashboard") {
      EXPECT_GT(plain.body.size(), 1u << 20);
      auto again = get(path, {"--compressed"});
      // The dashboard is compared by its lists and not as raw text, because calculado_em and the
      // figures from the view may change between calls.
      auto a = json::parse(plain.body), b = json::parse(decoded.body), c = json::parse(again.body);
      EXPECT_EQ(a["clientes"], b["clientes"]);
      EXPECT_EQ(a["clientes"], c["clientes"]);
      EXPECT_EQ(a["revendas"], b["revendas"]);
      // Every client once, newest first.
      ASSERT_EQ(a["clientes"].size(), static_cast<size_t>(kClientes));
      // The list counts from 0 and the logins from 1, so index 0 must be z1 and index 6999 must be
      // z7000. A row lost or repeated where two rounds of reading meet would shift all those after
      // it, and the first mismatch ends the test.
      for (int i = 0; i < kClientes; ++i) {
        ASSERT_EQ(a["clientes"][i]["login"], "z" + std::to_string(i + 1)) << i;
      }
    } else {
      // Comparing inside EXPECT_TRUE keeps two whole files out of the output when they differ.
      EXPECT_TRUE(decoded.body == plain.body) << path;
    }
  }
}

}  // namespace
