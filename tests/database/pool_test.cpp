// Database settings, connection text, pool start-up and the stale-session
// clean-up.
#include "database/pool.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "support/migrated_db.hpp"
#include "support/pg.hpp"
#include "support/sql.hpp"

namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const std::map<std::string, const char*>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v) setenv(k.c_str(), v, 1); else unsetenv(k.c_str());
    }
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1); else unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

const std::vector<std::string> kVars = {"DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME",
                                        "DB_SSLMODE", "DB_MAX_CONNS", "DB_MIN_CONNS"};

TEST(ConfigFromEnv, Table) {
  struct Case {
    const char* what;
    std::map<std::string, const char*> env;  // unset unless listed
    std::string dsn;
    int max, min;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, "postgresql://:@localhost:5432/lumo_db?sslmode=disable", 10, 2},
      {"empty values take defaults", {{"DB_HOST", ""}, {"DB_PORT", ""}, {"DB_NAME", ""}, {"DB_SSLMODE", ""}},
       "postgresql://:@localhost:5432/lumo_db?sslmode=disable", 10, 2},
      {"all set", {{"DB_HOST", "db.local"}, {"DB_PORT", "6543"}, {"DB_USER", "lumo"}, {"DB_PASSWORD", "pw"},
                   {"DB_NAME", "x"}, {"DB_SSLMODE", "require"}, {"DB_MAX_CONNS", "20"}, {"DB_MIN_CONNS", "4"}},
       "postgresql://lumo:pw@db.local:6543/x?sslmode=require", 20, 4},
      {"max 0", {{"DB_MAX_CONNS", "0"}}, "postgresql://:@localhost:5432/lumo_db?sslmode=disable", 10, 2},
      {"max -5", {{"DB_MAX_CONNS", "-5"}}, "postgresql://:@localhost:5432/lumo_db?sslmode=disable", 10, 2},
      {"max abc", {{"DB_MAX_CONNS", "abc"}}, "postgresql://:@localhost:5432/lumo_db?sslmode=disable", 10, 2},
      {"max 20x", {{"DB_MAX_CONNS", "20x"}}, "postgresql://:@localhost:5432/lumo_db?sslmode=disable", 20, 2},
      {"min above max", {{"DB_MAX_CONNS", "3"}, {"DB_MIN_CONNS", "8"}},
       "postgresql://:@localhost:5432/lumo_db?sslmode=disable", 3, 3},
      {"port kept as text", {{"DB_PORT", "abc"}}, "postgresql://:@localhost:abc/lumo_db?sslmode=disable", 10, 2},
      {"user and password encoded", {{"DB_USER", "a@b"}, {"DB_PASSWORD", "p@ss/w:rd%41 ?#"}},
       "postgresql://a%40b:p%40ss%2Fw%3Ard%2541%20%3F%23@localhost:5432/lumo_db?sslmode=disable", 10, 2},
      {"IPv6 host in brackets", {{"DB_HOST", "::1"}}, "postgresql://:@[::1]:5432/lumo_db?sslmode=disable", 10, 2},
      {"bracketed IPv6 host kept", {{"DB_HOST", "[fe80::1]"}}, "postgresql://:@[fe80::1]:5432/lumo_db?sslmode=disable", 10, 2},
  };
  for (const auto& c : cases) {
    std::map<std::string, const char*> env;
    for (const auto& v : kVars) env[v] = nullptr;
    for (const auto& [k, v] : c.env) env[k] = v;
    EnvGuard guard(env);
    auto cfg = database::ConfigFromEnv();
    EXPECT_EQ(database::DSN(cfg), c.dsn) << c.what;
    EXPECT_EQ(cfg.max_conns, c.max) << c.what;
    EXPECT_EQ(cfg.min_conns, c.min) << c.what;
    EXPECT_EQ(cfg.max_lifetime, std::chrono::minutes(30)) << c.what;
    EXPECT_EQ(cfg.max_idle, std::chrono::minutes(5)) << c.what;
    EXPECT_EQ(cfg.health_check, std::chrono::minutes(1)) << c.what;
  }
}

TEST(Pool, PasswordWithSpecialCharactersConnects) {
  testsupport::TestDatabase db;
  const std::string role = "lumo_pw_" + db.Name();
  const std::string password = "p@ss/w:rd%41";
  db.Exec("CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'");
  auto cfg = db.Config();
  cfg.user = role;
  cfg.password = password;
  auto pool = database::Pool::New(cfg, utils::Deadline::In(std::chrono::seconds(10)));
  ASSERT_TRUE(pool.ok()) << pool.error().message;
  auto who = (*pool)->Run(utils::Deadline::In(std::chrono::seconds(5)), [](pqxx::nontransaction& t) {
    return std::string(t.exec("SELECT current_user")[0][0].c_str());
  });
  ASSERT_TRUE(who.ok());
  EXPECT_EQ(*who, role);
  (*pool)->Close();

  cfg.password = "wrong@pass:word";
  auto bad = database::NewPool(cfg, utils::Deadline::In(std::chrono::seconds(10)));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("db: ping failed (host=" + cfg.host + " port=" + cfg.port +
                                          " db=" + cfg.name + "): ", 0),
            0u)
      << bad.error().message;
  EXPECT_EQ(bad.error().message.find("wrong@pass"), std::string::npos);
  EXPECT_EQ(bad.error().message.find("wrong%40pass"), std::string::npos);
  db.Exec("DROP ROLE " + role);
}

TEST(Pool, UnreachableServerFailsWithoutLeakingThePassword) {
  database::Config cfg;
  cfg.host = "127.0.0.1";
  cfg.port = "1";  // nothing listens there
  cfg.user = "u";
  cfg.password = "s3cret-value";
  auto pool = database::NewPool(cfg, utils::Deadline::In(std::chrono::seconds(10)));
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().message.rfind("db: ping failed (host=127.0.0.1 port=1 db=lumo_db): ", 0), 0u)
      << pool.error().message;
  EXPECT_EQ(pool.error().message.find("s3cret"), std::string::npos);
}

TEST(Pool, UnreadableSettingsFailBeforeConnecting) {
  database::Config cfg;
  cfg.password = "s3cret-value";
  cfg.sslmode = "disable&bogus=1";
  auto pool = database::NewPool(cfg, utils::Deadline::In(std::chrono::seconds(10)));
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().message.rfind("db: parsing config: ", 0), 0u) << pool.error().message;
  EXPECT_EQ(pool.error().message.find("s3cret"), std::string::npos);
}

TEST(Pool, ConnectionsUseTheLocalTimeZoneAndTheDeadline) {
  testsupport::TestDatabase db;
  auto pool = db.Pool();
  auto tz = pool->Run(utils::Deadline::In(std::chrono::seconds(5)), [](pqxx::nontransaction& t) {
    return std::string(t.exec("SHOW TimeZone")[0][0].c_str());
  });
  ASSERT_TRUE(tz.ok());
  EXPECT_EQ(*tz, database::LocalTimeZone());

  // The server ends a statement that outlives the deadline.
  auto slow = pool->Run(utils::Deadline::In(std::chrono::milliseconds(300)),
                        [](pqxx::nontransaction& t) { t.exec("SELECT pg_sleep(5)"); });
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().code, "57014");
}

TEST(Pool, NewPoolLogsTheConnectedLine) {
  testsupport::TestDatabase db;
  auto cfg = db.Config();
  cfg.min_conns = 2;
  testing::internal::CaptureStderr();
  auto pool = database::NewPool(cfg, utils::Deadline::In(std::chrono::seconds(10)));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pool.ok());
  EXPECT_NE(log.find("[db] pool conectado  host=" + cfg.host + " db=" + cfg.name + " conns_total=2 max=10\n"),
            std::string::npos)
      << log;
  (*pool)->Close();
}

TEST(Pool, IdleConnectionBrokenByTheServerIsReplaced) {
  testsupport::TestDatabase db;
  auto pool = db.Pool();
  auto pid = pool->Run(utils::Deadline::In(std::chrono::seconds(5)), [](pqxx::nontransaction& t) {
    return std::string(t.exec("SELECT pg_backend_pid()")[0][0].c_str());
  });
  ASSERT_TRUE(pid.ok());
  testsupport::ExecOn("postgres", "SELECT pg_terminate_backend(" + *pid + ")");
  auto again = pool->Run(utils::Deadline::In(std::chrono::seconds(5)), [](pqxx::nontransaction& t) {
    return t.exec("SELECT 1")[0][0].as<int>();
  });
  ASSERT_TRUE(again.ok()) << again.error().message;
}

TEST(Pool, CleanupStaleSessionsClosesOnlyOpenRows) {
  auto db = testsupport::MigratedDatabase();
  db->Exec(
      "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES"
      " ('00000000-0000-0000-0000-000000000001', 'C', 'c', 'x', 'cliente');"
      "INSERT INTO sessoes (usuario_id, ip) VALUES ('00000000-0000-0000-0000-000000000001', '1.1.1.1'),"
      " ('00000000-0000-0000-0000-000000000001', '1.1.1.2');"
      "INSERT INTO sessoes (usuario_id, ip, ativa, finalizado_em) VALUES"
      " ('00000000-0000-0000-0000-000000000001', '1.1.1.3', false, '2026-01-01 00:00:00');");
  testing::internal::CaptureStderr();
  auto st = database::CleanupStaleDBSessions(*db->Pool());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_NE(log.find("[db] 2 sessão(ões) órfã(s) encerrada(s) (restart detectado)"), std::string::npos) << log;
  EXPECT_EQ(testsupport::Scalar(db->Name(), "SELECT count(*) FROM sessoes WHERE ativa OR finalizado_em IS NULL"), "0");
  EXPECT_EQ(testsupport::Scalar(db->Name(), "SELECT finalizado_em FROM sessoes WHERE ip = '1.1.1.3'"),
            "2026-01-01 00:00:00");

  testing::internal::CaptureStderr();
  ASSERT_TRUE(database::CleanupStaleDBSessions(*db->Pool()).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("órfã"), std::string::npos);
}

TEST(Pool, CleanupFailureIsWrapped) {
  testsupport::TestDatabase db;  // no schema: the table is missing
  auto st = database::CleanupStaleDBSessions(*db.Pool());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind("limpeza de sessões órfãs: ", 0), 0u) << st.error().message;
}

TEST(Pool, InitPoolRunsOnce) {
  auto db = testsupport::MigratedDatabase();
  auto first = database::InitPool(db->Config());
  ASSERT_TRUE(first.ok()) << first.error().message;
  database::Config other = db->Config();
  other.port = "1";
  auto second = database::InitPool(other);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  (*first)->Close();
}

}  // namespace
