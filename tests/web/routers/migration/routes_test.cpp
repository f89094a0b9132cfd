// The two import routes of the real program, driven with curl.
#include "web/routers/migration/handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/panel_server.hpp"
#include "support/process.hpp"
#include "support/sql.hpp"
#include "web/routers/migration/legacy_fixture_helpers.hpp"

namespace {

using testsupport::Curl;
using testsupport::CurlResult;

// Gives each test its own server and its own import sources. The server learns the source paths
// from its environment, so dir_ has to outlive the runs that read from it.
class ImportRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::TempDir("lumo-import-e2e");
    std::filesystem::create_directories(dir_ + "/senha");
    std::filesystem::create_directories(dir_ + "/bin");
    // A chage that takes its time, so a background run stays visible.
    migration_test::WriteFile(dir_ + "/bin/chage", "#!/bin/sh\nsleep 2\necho 'Account expires : never'\n", 0755);
    // One account, ssh1, with a limit of 2; its password sits in the file of the same name under
    // senha.
    migration_test::WriteFile(dir_ + "/usuarios.db", "ssh1 2\n");
    migration_test::WriteFile(dir_ + "/senha/ssh1", "senha-ssh1\n");
    // The sources written above come first because the environment is handed over here. Putting
    // dir_/bin at the front of PATH makes the slow chage win over the system's one.
    panel_ = std::make_unique<testsupport::PanelServer>(std::map<std::string, std::string>{
        {"LUMO_SSHPLUS_USERS", dir_ + "/usuarios.db"},
        {"LUMO_SSHPLUS_PASS_DIR", dir_ + "/senha"},
        {"LUMO_ADMIN_INITIAL_PASSWORD", "admin-pw-1"},
        {"PATH", dir_ + "/bin:" + std::string(std::getenv("PATH"))}});
    // The legacy database sits in the server's working directory.
    std::filesystem::create_directories(panel_->EtcDir() + "/data");
    // Written after the server object exists, because EtcDir comes from it. The row fills
    // senha_hash with the plain text senha-legado, the password the test later logs in with.
    migration_test::WriteSQLite(panel_->EtcDir() + "/data/vpn.db",
                                std::string(migration_test::LegacySchema()) +
                                    "INSERT INTO usuarios VALUES ('c1', 'legado1', 'senha-legado', NULL, 'x', 1, 1, "
                                    "NULL, NULL, NULL, 'cliente');");
    // Calls that need an administrator reuse this session; an empty value means the login failed,
    // and the fatal check ends the test before any call runs without a cookie.
    sid_ = LoginSid("admin", "admin-pw-1");
    ASSERT_FALSE(sid_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An empty sid sends no cookie at all, which is how the 401 case is made.
  CurlResult Call(const std::string& method, const std::string& path, const std::string& sid) {
    std::vector<std::string> args = {"-X", method};
    if (!sid.empty()) args.insert(args.end(), {"-b", "sid=" + sid});
    return Curl(args, panel_->Url(path));
  }
  // Returns the session id, or an empty string when the status is not 200 or the cookie does not
  // start with "sid=". Tests use the empty value as "login refused".
  std::string LoginSid(const std::string& user, const std::string& pass) {
    nlohmann::json j = {{"usuario", user}, {"senha", pass}};
    auto r = Curl({"-X", "POST", "--data-binary", j.dump()}, panel_->Url("/login"));
    std::string c = r.Header("Set-Cookie");
    if (r.status != 200 || c.rfind("sid=", 0) != 0) return "";
    // For "sid=abc; Path=/" the semicolon is at 7, so 7 - 4 = 3 characters from offset 4 give
    // "abc". Without a semicolon the length is huge and substr stops at the end of the string.
    return c.substr(4, c.find(';') - 4);
  }
  nlohmann::json Status() { return nlohmann::json::parse(Call("GET", "/api/admin/migracao/status", sid_).body); }

  std::string dir_, sid_;
  std::unique_ptr<testsupport::PanelServer> panel_;
};

// Follows one server through its states: idle, running in the background, finished, run again
// inline, and failed. The order matters, since the second run counts updates only because the
// first created the accounts.
TEST_F(ImportRoutes, BackgroundRunThenSyncRunsAndTheirStatus) {
  auto before = Call("GET", "/api/admin/migracao/status", sid_);
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(nlohmann::json::parse(before.body), nlohmann::json::parse(R"({"running":false,"last_result":null})"));
  EXPECT_EQ(Call("GET", "/api/admin/migracao/status", "").status, 401);

  auto started = Call("POST", "/api/admin/migracao/executar?modo=SYNC", sid_);  // only "sync" runs inline
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, "{\"mensagem\":\"migração iniciada em background\",\"status\":\"running\"}\n");
  // Even the inline mode is refused while another run is going. This call has to land while chage
  // is still sleeping for ssh1, or it would start a run of its own.
  auto busy = Call("POST", "/api/admin/migracao/executar?modo=sync", sid_);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "{\"erro\":\"migração já em andamento\"}\n");
  EXPECT_TRUE(Status()["running"]);

  // Bounds the polling, so a run that hangs ends in the failed checks below instead of blocking
  // the test for good.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (Status()["running"] && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto last = Status()["last_result"];
  ASSERT_TRUE(last.is_object());
  EXPECT_EQ(last["success"], true) << last.dump();
  // One client comes from the row in vpn.db and one account from the line in usuarios.db.
  EXPECT_EQ(last["clientes_created"], 1);
  EXPECT_EQ(last["sshplus_created"], 1);
  // A run without errors leaves the key out rather than sending an empty list.
  EXPECT_FALSE(last.contains("errors"));
  // Imported accounts log in with their own passwords.
  EXPECT_FALSE(LoginSid("legado1", "senha-legado").empty());
  EXPECT_FALSE(LoginSid("ssh1", "senha-ssh1").empty());

  // With no run active, the inline mode answers with the result itself, so the counters are read
  // from this body and not from the status route.
  auto sync = Call("POST", "/api/admin/migracao/executar?modo=sync", sid_);
  EXPECT_EQ(sync.status, 200) << sync.body;
  auto again = nlohmann::json::parse(sync.body);
  EXPECT_EQ(again["clientes_updated"], 1);
  EXPECT_EQ(again["sshplus_updated"], 1);
  // Keys in their fixed order.
  std::vector<std::string> keys;
  // nlohmann::json sorts its keys, which would hide the order sent; ordered_json keeps the order
  // of the text.
  auto ordered = nlohmann::ordered_json::parse(sync.body);
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  // Fatal, because begin() + 4 below is valid only with at least four keys.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"started_at", "finished_at", "duration_ms", "success"}));

  // Without a live administrator the run stops at once: 500 with that one error.
  panel_->Database().Exec("UPDATE usuarios SET deletado_em = now() WHERE perfil = 'admin'");
  // The session opened before the deletion is still accepted here, so the answer is the run's 500
  // and not a 401.
  auto failed = Call("POST", "/api/admin/migracao/executar?modo=sync", sid_);
  EXPECT_EQ(failed.status, 500);
  auto f = nlohmann::json::parse(failed.body);
  EXPECT_EQ(f["errors"], nlohmann::json::array({"admin não encontrado no PG: sql: no rows in result set"}));
  // A failed run replaces the stored result too, so the status route reports the latest run
  // whatever its outcome.
  EXPECT_EQ(Status()["last_result"]["success"], false);
}

}  // namespace
