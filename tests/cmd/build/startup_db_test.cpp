// The real server binary against PostgreSQL: pool, stale sessions,
// migrations, seed and the version setting at start-up.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "database/argon2.hpp"
#include "internal/migrations/migrations.hpp"
#include "support/migrated_db.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"
#include "support/sql.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Scalar;
using testsupport::Subprocess;

// Builds the environment for a server that uses the given test database and reads its files from
// `etc`. The panel and TLS ports come from FreePort on each call, so servers started one after
// another don't depend on the same port. Callers may overwrite entries before starting the
// process.
std::map<std::string, std::string> ServerEnv(const testsupport::TestDatabase& db, const std::string& etc) {
  const auto& pg = testsupport::PgServer::Get();
  return {{"DB_HOST", pg.host},       {"DB_PORT", pg.port},     {"DB_USER", pg.user},
          {"DB_PASSWORD", ""},        {"DB_NAME", db.Name()},   {"DB_MIN_CONNS", "1"},
          {"LUMO_ETC_DIR", etc},      {"LUMO_PANEL_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
          {"LUMO_TLS_PORT", std::to_string(testsupport::FreePort())},
          {"LUMO_ADMIN_INITIAL_PASSWORD", ""}};
}

// Polls until the query gives `want`. An exception counts as "not yet", just like a wrong value,
// because the tables may still be missing while the server migrates. The deadline is tested before
// each query, so a zero time-out runs none.
bool WaitForSql(const std::string& dbname, const std::string& sql, const std::string& want,
                std::chrono::seconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    try {
      if (Scalar(dbname, sql) == want) return true;
    } catch (const std::exception&) {
      // schema not there yet
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Moves on one byte after a match, so overlapping matches count too: "aa" is found twice in "aaa".
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Ends the server with SIGTERM and expects a clean exit with its shutdown line. A failed ASSERT
// leaves just this helper, not the test that called it.
void Stop(Subprocess& p) {
  p.Signal(SIGTERM);
  auto st = p.Wait(2min);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << p.Stderr();
  EXPECT_NE(p.Stderr().find("[shutdown] encerrando..."), std::string::npos);
}

TEST(StartupDatabase, FreshDatabaseThenRestartAfterACrash) {
  testsupport::TestDatabase db;
  auto etc = testsupport::TempDir();
  // The blanks and the newline are deliberate: the row is expected to hold the trimmed version.
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server starts.
  std::ofstream(etc + "/.version") << "  9.8.7-test \n";
  const std::string version_sql = "SELECT valor FROM configuracoes WHERE chave = 'sistema_versao'";
  {
    Subprocess p({testsupport::BinaryPath(), "server"}, ServerEnv(db, etc));
    // The version row serves as the ready signal. The checks below read the log and the tables
    // once, without polling, so they rely on migrations and seed being done when this row appears.
    ASSERT_TRUE(WaitForSql(db.Name(), version_sql, "9.8.7-test", 2min)) << p.Stderr();
    std::string log = p.Stderr();
    EXPECT_NE(log.find("[db] pool conectado  host=" + testsupport::PgServer::Get().host + " db=" + db.Name() +
                       " conns_total="),
              std::string::npos)
        << log;
    EXPECT_EQ(Count(log, "[migrations] aplicando "), static_cast<int>(migrations::All().size())) << log;
    EXPECT_NE(log.find("[migrations] 004_cluster_metrics_upsert OK"), std::string::npos);
    EXPECT_EQ(Scalar(db.Name(), "SELECT count(*) FROM schema_migrations"),
              std::to_string(migrations::All().size()));
    std::string stored = Scalar(db.Name(), "SELECT senha_hash FROM usuarios WHERE usuario = 'admin' AND perfil = 'admin'");
    // An Argon2 hash includes its salt, so it has to be verified against the password and can't be
    // compared with a fixed string. The initial password variable is empty here, which makes the
    // server use its own default.
    EXPECT_TRUE(database::verifyArgon2(stored, "quill947"));
    Stop(p);
  }
  // A tunnel session left open, as after a crash.
  db.Exec("INSERT INTO sessoes (usuario_id, ip) SELECT id, '1.2.3.4' FROM usuarios WHERE usuario = 'admin'");
  // Without this change the row from the first run would satisfy the next wait at once, before the
  // second server had done its start-up work.
  db.Exec("UPDATE configuracoes SET valor = 'old' WHERE chave = 'sistema_versao'");
  {
    Subprocess p({testsupport::BinaryPath(), "server"}, ServerEnv(db, etc));
    ASSERT_TRUE(WaitForSql(db.Name(), version_sql, "9.8.7-test", 2min)) << p.Stderr();
    std::string log = p.Stderr();
    EXPECT_NE(log.find("[db] 1 sessão(ões) órfã(s) encerrada(s) (restart detectado)"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "já aplicada, pulando"), static_cast<int>(migrations::All().size())) << log;
    EXPECT_NE(log.find("[seed] admin 'admin' já existe  nenhuma ação necessária"), std::string::npos) << log;
    // The OR also catches a session closed by halves, with the flag cleared but no end time, or
    // the reverse.
    EXPECT_EQ(Scalar(db.Name(), "SELECT count(*) FROM sessoes WHERE ativa OR finalizado_em IS NULL"), "0");
    EXPECT_EQ(Scalar(db.Name(), "SELECT count(*) FROM usuarios"), "1");
    Stop(p);
  }
}

// Runs the server once per case on its own database and expects it to end by itself with status 1.
// `line` is the beginning of the message; what follows it, such as the host, is not compared.
TEST(StartupDatabase, FatalStepsEndWithStatusOne) {
  struct Case {
    const char* what;
    std::string prepare;  // SQL run on the fresh database first
    std::map<std::string, std::string> env;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"unreachable server", "", {{"DB_PORT", "1"}, {"DB_PASSWORD", "topsecret-pw"}},
       "[db] falha ao conectar: db: ping failed (host="},
      {"wrong password", "", {{"DB_USER", "lumo_nobody"}, {"DB_PASSWORD", "topsecret-pw"}},
       "[db] falha ao conectar: db: ping failed (host="},
      {"failing migration", "CREATE TYPE perfil_usuario AS ENUM ('x');", {},
       "Falha ao executar migrations: [migrations] 001_schema_completo falhou: "},
  };
  for (const auto& c : cases) {
    testsupport::TestDatabase db;
    if (!c.prepare.empty()) db.Exec(c.prepare);
    auto env = ServerEnv(db, testsupport::TempDir());
    // Assignment replaces the values from ServerEnv, so DB_PORT becomes "1" in the first case; an
    // insert would keep the working port.
    for (const auto& [k, v] : c.env) env[k] = v;
    Subprocess p({testsupport::BinaryPath(), "server"}, env);
    auto st = p.Wait(2min);
    ASSERT_TRUE(st.has_value()) << c.what;
    EXPECT_EQ(*st, 1) << c.what;
    EXPECT_NE(p.Stderr().find(c.line), std::string::npos) << c.what << ": " << p.Stderr();
    // Searches for part of the password given in the two connection cases, which must not reach
    // the error output.
    EXPECT_EQ(p.Stderr().find("topsecret"), std::string::npos) << c.what;
    // The type created beforehand collides with the first migration. The record table is there but
    // empty, and to_regclass gives NULL for a missing table where a plain query would raise an
    // error.
    if (!c.prepare.empty()) {
      // The failed script left nothing: no record, no table.
      EXPECT_EQ(Scalar(db.Name(), "SELECT count(*) FROM schema_migrations"), "0");
      EXPECT_EQ(Scalar(db.Name(), "SELECT to_regclass('usuarios') IS NULL"), "t");
    }
  }
}

// The login 'admin' is already taken by a user whose perfil is 'revenda'. The schema is migrated
// beforehand, so the failure comes from the seed and not from an earlier step.
TEST(StartupDatabase, SeedCollisionStopsTheStart) {
  auto db = testsupport::MigratedDatabase();
  db->Exec("INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ('R', 'admin', 'x', 'revenda')");
  Subprocess p({testsupport::BinaryPath(), "server"}, ServerEnv(*db, testsupport::TempDir()));
  auto st = p.Wait(2min);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 1);
  EXPECT_NE(p.Stderr().find("Falha ao executar seed\n"), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("seed: inserindo"), std::string::npos);
}

}  // namespace
