// The client panel API over real tunnels: the OpenSSH client logs in through
// the payload proxy (one tunnel with a UDP-gateway channel), the client sees
// its sessions, ends them, and changes its password for web and tunnel.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "proxy/tunnel_helpers.hpp"
#include "support/http_client.hpp"

namespace tunneltest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Holds no login state: the caller passes a session id to each call, which lets the test switch
// between two users freely. An empty sid sends no cookie, and an empty body sends no data.
struct Web {
  std::string base;
  testsupport::CurlResult Call(const std::string& method, const std::string& path, const std::string& sid,
                               const std::string& body = "") const {
    std::vector<std::string> args = {"-X", method};
    if (!sid.empty()) args.insert(args.end(), {"-b", "sid=" + sid});
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    return testsupport::Curl(args, base + path);
  }
  // Returns an empty string when the login is refused, which the password checks below rely on.
  std::string Login(const std::string& user, const std::string& pass, int* status = nullptr) const {
    auto r = testsupport::LoginPanel(base, user, pass);
    if (status) *status = r.status;
    return r.sid;
  }
  // Ignores the status, and json::parse throws on a body that isn't JSON, which fails the test at
  // that point.
  json J(const std::string& path, const std::string& sid) const { return json::parse(Call("GET", path, sid).body); }
};

// One long scenario on a single server and database. Each stage builds on the rows, tunnels and
// passwords left by the one before, so the stages can't be reordered or run alone.
TEST(ClientePanelE2E, SessionsEndingAndPassword) {
  auto db = testsupport::MigratedDatabase();
  std::string dir = testsupport::TempDir("lumo-cliente");
  Server s(*db, MakeHostKey(dir, "ed25519", false));
  const std::string a = CreateUser(*db, "clientea", "senha-a-1", 4, "cliente");
  const std::string b = CreateUser(*db, "clienteb", "senha-b-1", 2, "cliente");
  // The markup in the plan name is there for the escaping check further down. The spare hour on
  // the subscription covers the running time of the test, so 10 remaining days are still expected
  // at the last profile check.
  db->Exec("INSERT INTO planos (id, nome, maximo_conexoes, download_mbps, upload_mbps, maximo_dias, protocolo_ssh, "
           "protocolo_udp) VALUES ('c2000000-0000-4000-8000-000000000001', 'Plano <b>', 4, 10, 5, 30, true, true);"
           "UPDATE clientes SET plano_id = 'c2000000-0000-4000-8000-000000000001' WHERE id = '" + a + "';"
           "INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em) VALUES ('" + a +
           "', 'c2000000-0000-4000-8000-000000000001', now() - interval '1 day', now() + interval '10 days 1 hour')");
  Web web{"http://127.0.0.1:" + std::to_string(s.panel_port)};
  std::string sa = web.Login("clientea", "senha-a-1");
  std::string sb = web.Login("clienteb", "senha-b-1");
  ASSERT_FALSE(sa.empty());
  ASSERT_FALSE(sb.empty());

  // The page is served to any logged-in user; the guard refuses without one.
  auto page = web.Call("GET", "/cliente", sa);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Painel Cliente</title>"), std::string::npos);
  EXPECT_EQ(web.Call("GET", "/cliente", "").status, 401);

  // No subscription: "expirado" (it cannot connect) with the raw "inativo".
  auto db_b = web.J("/api/cliente/dashboard", sb);
  EXPECT_EQ(db_b["assinatura"]["status"], "expirado");
  EXPECT_EQ(db_b["assinatura"]["status_raw"], "inativo");
  EXPECT_EQ(db_b["assinatura"]["expira_em"], "");
  EXPECT_EQ(db_b["assinatura"]["dias_restantes"], 0);
  // With no plan assigned, the panel fills in a placeholder name, 31 days and an empty array
  // rather than null.
  EXPECT_EQ(db_b["plano"]["nome"], "Sem plano");
  EXPECT_EQ(db_b["plano"]["maximo_dias"], 31);
  EXPECT_EQ(db_b["plano"]["protocolos"], json::array());

  // A tunnel needs a plan and a subscription.
  db->Exec("UPDATE clientes SET plano_id = 'c2000000-0000-4000-8000-000000000001' WHERE id = '" + b + "';"
           "INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em) VALUES ('" + b +
           "', 'c2000000-0000-4000-8000-000000000001', now() - interval '1 day', now() + interval '2 days')");

  // A's tunnel with a UDP-gateway channel, B's plain tunnel.
  const std::string port = std::to_string(s.udpgw_port);
  // The gateway port has to be listening before the first tunnel asks for a channel to it, or that
  // channel could be refused.
  ASSERT_TRUE(s.proc->WaitForStderr("[UDPGW] Porta " + port + " iniciada", 2min)) << s.proc->Stderr();
  auto ssh_a = StartSsh(s, "clientea", "senha-a-1", "127.0.0.1:" + port);
  // The dashboard lists a UDP entry only for an open channel, so the test waits for it before
  // reading.
  ASSERT_TRUE(s.proc->WaitForStderr("[UDPGW] Canal aberto usuario=clientea", 2min)) << ssh_a->Stderr();
  Target echo("echo");
  auto ssh_b = StartSsh(s, "clienteb", "senha-b-1", "127.0.0.1:" + std::to_string(echo.Port()));
  // Two rows mean one per user: the UDP channel belongs to A's tunnel and adds no row of its own.
  ASSERT_TRUE(WaitQuery(*db, "SELECT count(*) FROM sessoes WHERE ativa", "2", 120)) << ssh_b->Stderr();

  auto d = web.J("/api/cliente/dashboard", sa);
  // A's single row is shown as two entries, one for SSH and one for UDP.
  ASSERT_EQ(d["sessoes"].size(), 2u) << d.dump();
  // Picks the entries by protocol so that the test doesn't depend on their order. Both are
  // references into d, which must stay unchanged while they are used.
  const json& main = d["sessoes"][0]["protocolo"] == "SSH" ? d["sessoes"][0] : d["sessoes"][1];
  const json& udp = d["sessoes"][0]["protocolo"] == "SSH" ? d["sessoes"][1] : d["sessoes"][0];
  const std::string x = main["id"];
  // The UDP entry's id is derived from the main one, which is why it is refused as a target for
  // ending a session below.
  EXPECT_EQ(udp["id"], x + "_udp");
  EXPECT_EQ(udp["protocolo"], "UDP");
  EXPECT_EQ(main["ip"], "127.0.0.1");
  EXPECT_FALSE(main["porta"].get<std::string>().empty());
  EXPECT_FALSE(main.contains("plano"));
  EXPECT_GE(main["conexoes_udp"].get<int>(), 1);
  // Both entries describe the same tunnel, so its address, start time and byte counts must agree.
  for (const char* k : {"ip", "porta", "iniciada_em", "dl_bytes", "ul_bytes"}) EXPECT_EQ(main[k], udp[k]) << k;
  // Active connections count entries, giving 2 here, while the byte total must not add the same
  // tunnel twice.
  EXPECT_EQ(d["conexoes"]["ativas"], 2);
  EXPECT_EQ(d["conexoes"]["limite"], 4);
  EXPECT_EQ(d["conexoes"]["dl_bytes"], main["dl_bytes"]);  // the session counted once
  EXPECT_EQ(d["assinatura"]["status"], "ativo");
  EXPECT_EQ(d["assinatura"]["dias_restantes"], 10);
  EXPECT_EQ(d["plano"]["nome"], "Plano <b>");
  EXPECT_EQ(d["plano"]["protocolos"], json::array({"SSH", "UDP"}));
  auto raw = web.Call("GET", "/api/cliente/dashboard", sa);
  // The parsed name above still contains <b>, yet the raw body must not, so the angle brackets
  // have to travel as JSON escapes.
  EXPECT_EQ(raw.body.find("<b>"), std::string::npos);
  auto lista = web.J("/api/cliente/sessoes", sa);
  EXPECT_EQ(lista["total"], 2);
  // The session list carries the plan with each entry; the dashboard's entries leave it out.
  EXPECT_TRUE(lista["sessoes"][0].contains("plano"));

  // Ids that are not the caller's own main entry: 404, nothing closed.
  const std::string other = web.J("/api/cliente/sessoes", sb)["sessoes"][0]["id"];
  // In turn: the caller's derived UDP id, another user's real session, an unknown id, and the
  // caller's own id with one extra letter, which shows that a prefix match isn't enough.
  for (const std::string& id : {x + "_udp", other, std::string("nada"), x + "x"}) {
    auto r = web.Call("DELETE", "/api/cliente/sessoes/" + id, sa);
    EXPECT_EQ(r.status, 404) << id;
    // The answer is the same in each case, so a caller can't tell another user's session from one
    // that doesn't exist.
    EXPECT_EQ(json::parse(r.body)["erro"], "sessão não encontrada");
  }
  EXPECT_TRUE(ssh_a->Running());
  EXPECT_TRUE(ssh_b->Running());

  // Ending its own session closes the tunnel and finishes the history row.
  auto end = web.Call("DELETE", "/api/cliente/sessoes/" + x, sa);
  EXPECT_EQ(end.status, 200);
  EXPECT_EQ(json::parse(end.body)["status"], "encerrada");
  // A value means the ssh process has exited; without one the wait ran out.
  EXPECT_TRUE(ssh_a->Wait(2min).has_value()) << "the tunnel stayed open";
  // The row stays as history with ativa cleared, and the test waits because that write may come
  // after the HTTP answer.
  EXPECT_TRUE(WaitQuery(*db, "SELECT count(*) FROM sessoes WHERE ativa AND usuario_id = '" + a + "'", "0"));
  EXPECT_TRUE(ssh_b->Running());

  // Ending all counts the caller's sessions only.
  auto t1 = StartSsh(s, "clientea", "senha-a-1", "127.0.0.1:" + std::to_string(echo.Port()));
  auto t2 = StartSsh(s, "clientea", "senha-a-1", "127.0.0.1:" + std::to_string(echo.Port()));
  // Both rows must be active before the DELETE, otherwise it could count fewer than 2.
  ASSERT_TRUE(WaitQuery(*db, "SELECT count(*) FROM sessoes WHERE ativa AND usuario_id = '" + a + "'", "2", 120));
  auto all = web.Call("DELETE", "/api/cliente/sessoes", sa);
  // Compares the whole object, so an additional field in the answer would fail too.
  EXPECT_EQ(json::parse(all.body), json({{"status", "encerradas"}, {"encerradas", 2}}));
  EXPECT_TRUE(t1->Wait(2min).has_value());
  EXPECT_TRUE(t2->Wait(2min).has_value());
  EXPECT_TRUE(ssh_b->Running());
  // With nothing left to end, the route still answers with a count of 0 instead of an error.
  EXPECT_EQ(json::parse(web.Call("DELETE", "/api/cliente/sessoes", sa).body)["encerradas"], 0);

  // Password change.
  struct Case {
    std::string body;
    int status;
    std::string erro;
  };
  // Each body has a single fault, so the expected message can come from one check only. The
  // too-short case, 5 characters against a minimum of 6, uses the right current password, and the
  // wrong-password case uses a new one that is long enough.
  const Case cases[] = {
      {"não json", 400, "body inválido"},
      {R"({"senha_atual": 1, "senha_nova": "abcdef"})", 400, "body inválido"},
      {R"({"senha_atual": "", "senha_nova": "abcdef"})", 400, "senha_atual e senha_nova são obrigatórios"},
      {R"({"senha_atual": "senha-a-1"})", 400, "senha_atual e senha_nova são obrigatórios"},
      {R"({"senha_atual": "senha-a-1", "senha_nova": "abcde"})", 400, "nova senha precisa de no mínimo 6 caracteres"},
      {R"({"senha_atual": "errada", "senha_nova": "abcdefgh"})", 401, "senha atual incorreta"},
  };
  std::string hash = Query(*db, "SELECT senha_hash FROM usuarios WHERE id = '" + a + "'");
  for (const auto& c : cases) {
    auto r = web.Call("PUT", "/api/cliente/senha", sa, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << "\n" << (r.status == 503 ? s.proc->Stderr() : "");
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("erro", ""), c.erro) << c.body;
  }
  // The stored hash must equal the one read before the loop, proving that no refused request
  // changed it.
  EXPECT_EQ(Query(*db, "SELECT senha_hash FROM usuarios WHERE id = '" + a + "'"), hash);
  auto ok = web.Call("PUT", "/api/cliente/senha", sa, R"({"senha_atual": "senha-a-1", "senha_nova": "nova6666"})");
  EXPECT_EQ(ok.status, 200) << ok.body << "\n" << s.proc->Stderr();
  EXPECT_EQ(json::parse(ok.body, nullptr, false).value("status", ""), "senha atualizada");
  int st = 0;
  EXPECT_TRUE(web.Login("clientea", "senha-a-1", &st).empty());
  EXPECT_FALSE(web.Login("clientea", "nova6666").empty());
  EXPECT_EQ(web.Call("GET", "/api/cliente/perfil", sa).status, 200);  // the open web session stays
  auto old_tunnel = StartSsh(s, "clientea", "senha-a-1", "127.0.0.1:" + std::to_string(echo.Port()));
  // The old password must fail for tunnels as well: ssh is expected to exit by itself rather than
  // stay connected.
  EXPECT_TRUE(old_tunnel->Wait(2min).has_value());
  auto new_tunnel = StartSsh(s, "clientea", "nova6666", "127.0.0.1:" + std::to_string(echo.Port()));
  // A's earlier tunnels have all ended, so the one active row belongs to the login with the new
  // password.
  EXPECT_TRUE(WaitQuery(*db, "SELECT count(*) FROM sessoes WHERE ativa AND usuario_id = '" + a + "'", "1", 120));

  // An inactive account reads "inativo" whatever its subscription.
  db->Exec("UPDATE usuarios SET ativo = false WHERE id = '" + a + "'");
  auto perfil = web.Call("GET", "/api/cliente/perfil", sa);
  // The account was switched off directly in the database, yet the open web session still gets its
  // profile.
  ASSERT_EQ(perfil.status, 200) << perfil.body;
  EXPECT_EQ(json::parse(perfil.body)["status"], "inativo");
  // Remaining days follow the subscription alone, so they stay at 10 while the status turns to
  // "inativo".
  EXPECT_EQ(json::parse(perfil.body)["dias_restantes"], 10);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tunneltest
