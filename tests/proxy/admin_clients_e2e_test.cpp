// A client account made through the administrator's API logs in through the
// tunnel with the OpenSSH client (a plan-less test account for its day only);
// the test account's open tunnel is closed once its day is over (the access
// check runs every second here); deactivating an account closes its tunnel
// and ends its web session.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "middleware/password.hpp"
#include "proxy/tunnel_helpers.hpp"
#include "support/http_client.hpp"

namespace tunneltest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* kPlano = "d0000000-0000-4000-8000-0000000000e1";

class AdminClientsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testsupport::MigratedDatabase();
    dir_ = testsupport::TempDir("lumo-admin-e2e-keys");
    key_ = MakeHostKey(dir_, "ed25519", false);
    auto hash = middleware::HashPassword("senha-admin");
    ASSERT_TRUE(hash.ok());
    db_->Exec("INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ('Chefe', 'chefe', '" + *hash +
              "', 'admin'); INSERT INTO planos (id, nome, maximo_conexoes, maximo_dias) VALUES ('" + kPlano +
              "', 'Ouro', 2, 30)");
  }

  testsupport::CurlResult Http(const Server& s, const std::string& method, const std::string& path,
                               const std::string& sid, const std::string& body = "") {
    std::vector<std::string> args = {"-X", method};
    if (!sid.empty()) args.insert(args.end(), {"-b", "sid=" + sid});
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    return testsupport::Curl(args, "http://127.0.0.1:" + std::to_string(s.panel_port) + path);
  }

  testsupport::PanelLogin Login(const Server& s, const std::string& usuario, const std::string& senha) {
    return testsupport::LoginPanel("http://127.0.0.1:" + std::to_string(s.panel_port), usuario, senha);
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
  std::string dir_;
  std::string key_;
};

TEST_F(AdminClientsE2E, TunnelLoginExpiryAndDeactivation) {
  Server s(*db_, key_, 0, 0, {.env = {{"LUMO_ACCESS_CHECK_SECONDS", "1"}}});
  const auto admin_login = Login(s, "chefe", "senha-admin");
  ASSERT_TRUE(admin_login.ok()) << admin_login.Answer();
  const std::string admin = admin_login.sid;
  auto com = Http(s, "POST", "/api/admin/clientes", admin,
                  json{{"nome", "Com Plano"}, {"usuario", "complano"}, {"senha", "tunel-123"}, {"plano_id", kPlano},
                       {"dias", 5}}
                      .dump());
  ASSERT_EQ(com.status, 201) << com.body;
  const std::string id = json::parse(com.body)["id"];
  // A test account as Gerar Teste makes it: no plan, one day, one connection.
  auto sem = Http(s, "POST", "/api/admin/clientes", admin,
                  R"({"nome":"Sem Plano","usuario":"semplano","senha":"tunel-456","dias":1,"limite_conexoes":1})");
  ASSERT_EQ(sem.status, 201) << sem.body;
  const std::string sem_id = json::parse(sem.body)["id"];

  Target echo("echo");
  const std::string alvo = "127.0.0.1:" + std::to_string(echo.Port());
  auto ssh = StartSsh(s, "complano", "tunel-123", alvo);
  ssh->WriteStdin("ping\n");
  ASSERT_TRUE(ssh->WaitForStdout("ping", 2min)) << ssh->Stderr() << s.proc->Stderr();

  // Inside its day the test account opens a tunnel and keeps it open ...
  auto teste = StartSsh(s, "semplano", "tunel-456", alvo);
  teste->WriteStdin("teste\n");
  ASSERT_TRUE(teste->WaitForStdout("teste", 2min)) << teste->Stderr() << s.proc->Stderr();
  // ... until its day is over: the open tunnel is closed (and logged), the
  // other account's tunnel goes on, and a new login is refused.
  db_->Exec("UPDATE assinaturas_clientes SET inicia_em = now()::timestamp - interval '25 hours', "
            "expira_em = now()::timestamp - interval '1 second' WHERE cliente_id = '" + sem_id + "'");
  auto fechado = teste->Wait(2min);
  ASSERT_TRUE(fechado) << "the expired account's tunnel stayed open\n" << s.proc->Stderr();
  EXPECT_TRUE(
      s.proc->WaitForStderr("[SSH] Conta expirada (usuario=\"semplano\"): 1 sessão(ões) encerrada(s)\n", 2min))
      << s.proc->Stderr();
  EXPECT_TRUE(WaitQuery(*db_, "SELECT count(*) FROM sessoes WHERE ativa AND usuario_id = '" + sem_id + "'", "0"));
  ssh->WriteStdin("ainda\n");
  ASSERT_TRUE(ssh->WaitForStdout("ainda", 2min)) << ssh->Stderr() << s.proc->Stderr();
  auto recusado = StartSsh(s, "semplano", "tunel-456", alvo);
  recusado->CloseStdin();
  auto rst = recusado->Wait(2min);
  ASSERT_TRUE(rst);
  EXPECT_NE(*rst, 0);
  EXPECT_EQ(recusado->Stdout(), "");

  // The client's own web session.
  const auto cliente_login = Login(s, "complano", "tunel-123");
  ASSERT_TRUE(cliente_login.ok()) << cliente_login.Answer();
  const std::string cliente = cliente_login.sid;
  EXPECT_NE(Http(s, "GET", "/api/cliente/perfil", cliente).status, 401);

  auto off = Http(s, "PUT", "/api/admin/clientes/" + id, admin, R"({"ativo":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  auto st = ssh->Wait(2min);
  EXPECT_TRUE(st) << "the tunnel stayed open";
  EXPECT_EQ(Http(s, "GET", "/api/cliente/perfil", cliente).status, 401);
  EXPECT_TRUE(WaitQuery(*db_, "SELECT count(*) FROM sessoes WHERE ativa", "0"));
  // And it cannot log in again.
  auto denovo = StartSsh(s, "complano", "tunel-123", alvo);
  denovo->CloseStdin();
  auto dst = denovo->Wait(2min);
  ASSERT_TRUE(dst);
  EXPECT_NE(*dst, 0);
}

}  // namespace
}  // namespace tunneltest
