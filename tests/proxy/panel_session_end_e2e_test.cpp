// Ending a client's live tunnel from the reseller and representative panels:
// four OpenSSH clients of two resellers and a representative are logged in;
// a session outside the caller's clients answers the same 404 as an unknown
// one and stays up, while the owner's request closes the tunnel.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "proxy/tunnel_helpers.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace tunneltest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPlano = "c1000000-0000-4000-8000-000000000002";

TEST(PanelSessionEndE2E, OwnersEndTheirClientsSessionsAndNoOneElses) {
  auto db = testsupport::MigratedDatabase();
  std::string dir = testsupport::TempDir("lumo-panel-session-end");
  Server s(*db, MakeHostKey(dir, "ed25519", false));
  ASSERT_TRUE(testsupport::WaitForPort(s.panel_port, 2min)) << s.proc->Stderr();
  const std::string r1 = CreateUser(*db, "rv1", "pw-rv1-123");
  const std::string r2 = CreateUser(*db, "rv2", "pw-rv2-123");
  const std::string p1 = CreateUser(*db, "rp1", "pw-rp1-123", 0, "representante");
  db->Exec("INSERT INTO revendas (id) VALUES ('" + r1 + "'), ('" + r2 + "');"
           "INSERT INTO representantes (id, revenda_id) VALUES ('" + p1 + "', '" + r1 + "');"
           "INSERT INTO transacoes_credito (para_usuario_id, valor, tipo) VALUES ('" + r1 + "', 10, 'compra'), ('" +
           r2 + "', 10, 'compra'), ('" + p1 + "', 10, 'compra');"
           "INSERT INTO planos (id, nome, maximo_conexoes, download_mbps, upload_mbps) VALUES ('" +
           std::string(kPlano) + "', 'Tunel', 2, 0, 0)");
  const std::string panel = "http://127.0.0.1:" + std::to_string(s.panel_port);
  auto call = [&](const std::string& method, const std::string& path, const std::string& sid,
                  const std::string& body = "") {
    std::vector<std::string> args = {"-X", method, "-H", "Content-Type: application/json"};
    if (!sid.empty()) args.insert(args.end(), {"-b", "sid=" + sid});
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    return testsupport::Curl(args, panel + path);
  };
  std::map<std::string, std::string> sid;
  for (const auto& [who, senha] : {std::pair{"rv1", "pw-rv1-123"}, {"rv2", "pw-rv2-123"}, {"rp1", "pw-rp1-123"}}) {
    auto login = testsupport::LoginPanel(panel, who, senha);
    ASSERT_TRUE(login.ok()) << who << " " << login.Answer();
    sid[who] = login.sid;
  }
  const std::map<std::string, std::string> base = {
      {"rv1", "/api/revenda"}, {"rv2", "/api/revenda"}, {"rp1", "/api/representante"}};

  // Clients: c1 of rv1, c2 and c4 of rp1 (so also rv1's), c3 of rv2.
  const std::map<std::string, std::string> dono = {{"c1", "rv1"}, {"c2", "rp1"}, {"c3", "rv2"}, {"c4", "rp1"}};
  Target echo("echo");
  std::map<std::string, std::unique_ptr<testsupport::Subprocess>> ssh;
  for (const auto& [c, d] : dono) {
    auto made = call("POST", base.at(d) + "/clientes", sid[d],
                     json{{"nome", c}, {"usuario", c}, {"senha", "pw-" + c + "-1"}, {"plano_id", kPlano}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    ssh[c] = StartSsh(s, c, "pw-" + c + "-1", "127.0.0.1:" + std::to_string(echo.Port()));
  }
  ASSERT_TRUE(WaitQuery(*db, "SELECT count(*) FROM sessoes WHERE ativa", "4", 30)) << s.proc->Stderr();

  // The live session ids, as the owners' lists show them.
  std::map<std::string, std::string> sessao;
  for (const char* who : {"rv1", "rv2"}) {
    auto list = call("GET", "/api/revenda/sessoes", sid[who]);
    ASSERT_EQ(list.status, 200) << list.body;
    const json rows = json::parse(list.body)["sessoes"];
    for (const auto& row : rows) sessao[row["usuario"].get<std::string>()] = row["id"].get<std::string>();
  }
  ASSERT_EQ(sessao.size(), 4u) << call("GET", "/api/revenda/sessoes", sid["rv1"]).body << s.proc->Stderr();

  struct Refusal {
    std::string who, target;  // target: a client whose session is asked for, or a literal id
  };
  const std::vector<Refusal> refusals = {
      {"rv2", "c1"}, {"rv2", "c2"}, {"rp1", "c1"}, {"rp1", "c3"}, {"rv1", "c3"},
      {"rv1", "00000000-0000-4000-8000-0000000000aa"}, {"rv1", "sem-uuid"}, {"rv1", "c1_udp"},
  };
  for (const auto& r : refusals) {
    std::string id = sessao.count(r.target) ? sessao[r.target] : r.target;
    if (r.target == "c1_udp") id = sessao["c1"] + "_udp";
    auto x = call("DELETE", base.at(r.who) + "/sessoes/" + id, sid[r.who]);
    EXPECT_EQ(x.status, 404) << r.who << " -> " << r.target << ": " << x.body;
    EXPECT_EQ(json::parse(x.body, nullptr, false).value("erro", ""), "sessão não encontrada") << r.who;
  }
  for (auto& [c, proc] : ssh) EXPECT_TRUE(proc->Running()) << c << " was closed by a refused request";
  EXPECT_EQ(Query(*db, "SELECT count(*) FROM sessoes WHERE ativa"), "4");

  // The owners: a reseller over its own and its representative's client, the
  // representative over its own, the other reseller over its own.
  const std::vector<std::pair<std::string, std::string>> ends = {
      {"rv1", "c1"}, {"rv1", "c4"}, {"rp1", "c2"}, {"rv2", "c3"}};
  for (const auto& [who, c] : ends) {
    auto x = call("DELETE", base.at(who) + "/sessoes/" + sessao[c], sid[who]);
    EXPECT_EQ(x.status, 200) << who << " -> " << c << ": " << x.body;
    EXPECT_EQ(json::parse(x.body, nullptr, false), (json{{"status", "encerrada"}}));
    EXPECT_TRUE(ssh[c]->Wait(2min).has_value()) << c << ": the tunnel stayed open";
  }
  EXPECT_TRUE(WaitQuery(*db, "SELECT count(*) FROM sessoes WHERE ativa", "0"));
  // Ended: the same id is now unknown.
  auto again = call("DELETE", "/api/revenda/sessoes/" + sessao["c1"], sid["rv1"]);
  EXPECT_EQ(again.status, 404);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tunneltest
