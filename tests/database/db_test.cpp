// The tunnel's database operations against a migrated database.
#include "database/db.hpp"

#include <gtest/gtest.h>

#include <argon2.h>

#include <future>
#include <thread>

#include <pqxx/pqxx>

#include "database/argon2.hpp"
#include "internal/utils/worker_pool.hpp"
#include "support/migrated_db.hpp"
#include "support/sql.hpp"

namespace {

using testsupport::Scalar;

// Accounts: the password of every one is "senha".
const char* kAdmin = "00000000-0000-0000-0000-0000000000a1";
// The reseller recorded as creator of the three clients below.
const char* kRev = "00000000-0000-0000-0000-0000000000b1";
const char* kCli = "00000000-0000-0000-0000-0000000000c1";     // two valid subscriptions
const char* kCliOld = "00000000-0000-0000-0000-0000000000c2";  // only an expired one
const char* kCliNull = "00000000-0000-0000-0000-0000000000c3"; // plan of null limits

// The tests share one database, filled once per suite, and do not undo their writes. A new test
// should therefore use ids of its own, as the session tests do with their different leading
// digits, and leave the seeded accounts and plans unchanged.
class TunnelDB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = testsupport::MigratedDatabase();
    // A cheap cost keeps the suite fast and far from the 5-s login deadline;
    // the check reads the cost from the stored text.
    char encoded[256];
    // One pass, 1024 KiB and one lane over the 5 bytes of "senha", with a 16-byte salt and a
    // 32-byte key.
    ASSERT_EQ(argon2id_hash_encoded(1, 1024, 1, "senha", 5, "saltsaltsaltsalt", 16, 32, encoded,
                                    sizeof encoded),
              ARGON2_OK);
    // The encoded text holds only base64 characters, digits, letters and the signs $ = and comma,
    // so it can stand between single quotes in the SQL below. Every account gets the same hash, so
    // differences between logins come from the account, not the password.
    const std::string h = encoded;
    // Later inserts refer to ids made by earlier ones, so the order matters. Joao's own plan is
    // Basico, but his subscriptions are to Basico for 10 more days and Premium for 20, which lets
    // a test tell where the plan came from. The subscription of velho ended yesterday, nulo's plan
    // Vazio is inserted without limits, and Desligado is an inactive plan.
    db_->Exec(
        "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, ativo, deletado_em) VALUES"
        " ('" + std::string(kAdmin) + "', 'Admin', 'chefe', '" + h + "', 'admin', true, NULL),"
        " ('" + kRev + "', 'Rev', 'rev', '" + h + "', 'revenda', true, NULL),"
        " ('" + kCli + "', 'Cliente Um', 'Joao', '" + h + "', 'cliente', true, NULL),"
        " ('" + kCliOld + "', 'Cliente Dois', 'velho', '" + h + "', 'cliente', true, NULL),"
        " ('" + kCliNull + "', 'Cliente Tres', 'nulo', '" + h + "', 'cliente', true, NULL),"
        " (gen_random_uuid(), 'Inativo', 'inativo', '" + h + "', 'cliente', false, NULL),"
        " (gen_random_uuid(), 'Apagado', 'apagado', '" + h + "', 'cliente', true, now());"
        "INSERT INTO planos (id, nome, download_mbps, upload_mbps, maximo_conexoes, limite_udp) VALUES"
        " ('00000000-0000-0000-0000-0000000000f1', 'Basico', 10, 3, 2, 4),"
        " ('00000000-0000-0000-0000-0000000000f2', 'Premium', 50, 20, 5, 8);"
        "INSERT INTO planos (id, nome) VALUES ('00000000-0000-0000-0000-0000000000f3', 'Vazio');"
        "INSERT INTO planos (nome, ativo) VALUES ('Desligado', false);"
        "INSERT INTO clientes (id, plano_id, limite_conexoes, criado_por_id, criado_por_tipo) VALUES"
        " ('" + kCli + "', '00000000-0000-0000-0000-0000000000f1', 3, '" + kRev + "', 'revenda'),"
        " ('" + kCliOld + "', '00000000-0000-0000-0000-0000000000f1', 1, '" + kRev + "', 'revenda'),"
        " ('" + kCliNull + "', '00000000-0000-0000-0000-0000000000f3', 2, '" + kRev + "', 'revenda');"
        "INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em) VALUES"
        " ('" + kCli + "', '00000000-0000-0000-0000-0000000000f1', now() - interval '1 day', now() + interval '10 days'),"
        " ('" + kCli + "', '00000000-0000-0000-0000-0000000000f2', now() - interval '1 day', now() + interval '20 days'),"
        " ('" + kCliOld + "', '00000000-0000-0000-0000-0000000000f2', now() - interval '30 days', now() - interval '1 day'),"
        " ('" + kCliNull + "', '00000000-0000-0000-0000-0000000000f3', now() - interval '1 day', now() + interval '1 day');");
  }
  // Releases the database when the suite ends instead of leaving it to the destruction of static
  // objects at program exit.
  static void TearDownTestSuite() { db_.reset(); }

  // Each call makes a new DB object over the same pool, so the tests share connections as well as
  // rows.
  database::DB Db() { return database::DB(db_->Pool()); }
  static std::unique_ptr<testsupport::TestDatabase> db_;
};
std::unique_ptr<testsupport::TestDatabase> TunnelDB::db_;

TEST_F(TunnelDB, LoginMatrix) {
  // For an error, only the message and its kind are compared, and the last three fields are
  // ignored.
  struct Case {
    const char* what;
    const char* login;
    const char* password;
    const char* error;  // "" = success
    const char* perfil;
    int limite;
    const char* plano;  // "" = none
  };
  // An expired subscription does not refuse the login: velho gets in, only without a plan. The
  // administrator and the reseller have no row in clientes and get a limit of 1. Login names are
  // compared exactly, so "joao" does not find "Joao".
  const std::vector<Case> cases = {
      {"client with two subscriptions: the later expiry wins", "Joao", "senha", "", "cliente", 3, "Premium"},
      {"login in another letter case", "joao", "senha", "usuário não encontrado", "", 0, ""},
      {"wrong password", "Joao", "Senha", "senha inválida", "", 0, ""},
      // The right password of an account that may not log in is told from a
      // guess (the lockout counts it once per login); a wrong one is a guess.
      {"inactive account", "inativo", "senha", "conta desativada ou removida", "", 0, ""},
      {"inactive account, wrong password", "inativo", "Senha", "senha inválida", "", 0, ""},
      {"deleted account", "apagado", "senha", "conta desativada ou removida", "", 0, ""},
      {"deleted account, wrong password", "apagado", "x", "senha inválida", "", 0, ""},
      {"unknown login", "ninguem", "senha", "usuário não encontrado", "", 0, ""},
      {"administrator", "chefe", "senha", "", "admin", 1, ""},
      {"reseller", "rev", "senha", "", "revenda", 1, ""},
      {"client whose only subscription expired", "velho", "senha", "", "cliente", 1, ""},
  };
  auto db = Db();
  for (const auto& c : cases) {
    auto r = db.AutenticarUsuario(c.login, c.password);
    // A non-empty text marks a case that must fail; the first character is enough to tell.
    if (*c.error) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
      // About the credentials or the account, never the server's: counts toward a lockout.
      const auto want = std::string(c.error) == "conta desativada ou removida" ? utils::ErrorKind::kForbidden
                                                                             : utils::ErrorKind::kDenied;
      EXPECT_EQ(r.error().kind, want) << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message;
    EXPECT_EQ(r->usuario.Usuario, c.login) << c.what;
    EXPECT_EQ(r->usuario.Perfil, c.perfil) << c.what;
    EXPECT_EQ(r->usuario.LimiteConexoes, c.limite) << c.what;
    // Presence is compared first, so an unexpected plan fails as surely as a missing one.
    EXPECT_EQ(r->plano.has_value(), *c.plano != '\0') << c.what;
    if (r->plano) EXPECT_EQ(r->plano->Tipo, c.plano) << c.what;
  }
}

TEST_F(TunnelDB, PlanLimitsAndDefaults) {
  auto db = Db();
  auto r = db.AutenticarUsuario("Joao", "senha");
  ASSERT_TRUE(r.ok() && r->plano);
  // The numbers are Premium's (50, 20, 5, 8), not those of Basico, the plan in Joao's own clientes
  // row. The plan's 5 connections are separate from the account's limit of 3.
  EXPECT_EQ(r->plano->BandwidthMbps, 50);
  EXPECT_EQ(r->plano->UploadMbps, 20);
  EXPECT_EQ(r->plano->MaxConexoes, 5);
  EXPECT_EQ(r->plano->MaxUDPConns, 8);
  EXPECT_EQ(r->usuario.ID, kCli);
  EXPECT_EQ(r->usuario.Nome, "Cliente Um");

  auto n = db.AutenticarUsuario("nulo", "senha");
  ASSERT_TRUE(n.ok() && n->plano);
  // Vazio was stored without limits, so the plan carries the fallbacks 5, 2, 1 and 0. The
  // account's limit of 2 still comes from its clientes row.
  EXPECT_EQ(n->plano->BandwidthMbps, 5);
  EXPECT_EQ(n->plano->UploadMbps, 2);
  EXPECT_EQ(n->plano->MaxConexoes, 1);
  EXPECT_EQ(n->plano->MaxUDPConns, 0);
  EXPECT_EQ(n->usuario.LimiteConexoes, 2);

  auto byname = db.ObterPlano("Basico");
  ASSERT_TRUE(byname.ok() && byname->has_value());
  EXPECT_EQ((*byname)->BandwidthMbps, 10);
  // An inactive plan is a successful answer without a value, not an error; so is a name in another
  // letter case.
  auto off = db.ObterPlano("Desligado");
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->has_value());
  auto lower = db.ObterPlano("basico");
  ASSERT_TRUE(lower.ok());
  EXPECT_FALSE(lower->has_value());
}

TEST_F(TunnelDB, SubscriptionAndAccountLookups) {
  auto db = Db();
  EXPECT_TRUE(*db.AssinaturaAtiva(kCli));
  EXPECT_FALSE(*db.AssinaturaAtiva(kCliOld));
  // An account that never had a subscription gives false, just like one whose subscription
  // expired.
  EXPECT_FALSE(*db.AssinaturaAtiva(kAdmin));
  // Text that is no UUID is an error, not a "no": the message starts with the method's name so the
  // caller can tell where it arose.
  auto bad = db.AssinaturaAtiva("not-a-uuid");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("AssinaturaAtiva: ", 0), 0u);

  auto u = db.ObterUsuarioPorID(kCli);
  ASSERT_TRUE(u.ok() && u->has_value());
  EXPECT_EQ((*u)->Usuario, "Joao");
  EXPECT_EQ((*u)->LimiteConexoes, 3);
  auto none = db.ObterUsuarioPorID("00000000-0000-0000-0000-00000000ffff");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // This account's id was generated during the seeding, so it has to be looked up by login name.
  std::string inactive = Scalar(db_->Name(), "SELECT id FROM usuarios WHERE usuario = 'inativo'");
  auto in = db.ObterUsuarioPorID(inactive);
  ASSERT_TRUE(in.ok());
  EXPECT_TRUE(in->has_value());  // activity is not looked at
  std::string deleted = Scalar(db_->Name(), "SELECT id FROM usuarios WHERE usuario = 'apagado'");
  auto del = db.ObterUsuarioPorID(deleted);
  ASSERT_TRUE(del.ok());
  // Deletion hides an account from the lookup, while inactivity, checked above, does not.
  EXPECT_FALSE(del->has_value());
}

TEST_F(TunnelDB, SessionsAreRecordedOnceAndFinished) {
  auto db = Db();
  struct Case {
    const char* id;
    const char* remote;
    const char* tipo;
    const char* ip_stored;
    const char* tipo_stored;
  };
  // The port and the brackets around an IPv6 address are removed before storing. The last case has
  // no port: cutting "2001:db8::2" at its last colon would lose part of the address. An empty type
  // is stored as "SSH Tunnel".
  const std::vector<Case> cases = {
      {"10000000-0000-0000-0000-000000000001", "203.0.113.7:51234", "", "203.0.113.7", "SSH Tunnel"},
      {"10000000-0000-0000-0000-000000000002", "[2001:db8::1]:443", "SSH TLS", "2001:db8::1", "SSH TLS"},
      {"10000000-0000-0000-0000-000000000003", "203.0.113.8", "", "203.0.113.8", "SSH Tunnel"},
      {"10000000-0000-0000-0000-000000000004", "2001:db8::2", "", "2001:db8::2", "SSH Tunnel"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.CriarSessao(c.id, kCli, c.remote, "", c.tipo).ok()) << c.remote;
    EXPECT_EQ(Scalar(db_->Name(), std::string("SELECT ip || '|' || tipo_conexao || '|' || ativa FROM sessoes WHERE id = '") +
                                      c.id + "'"),
              std::string(c.ip_stored) + "|" + c.tipo_stored + "|true");
  }
  // A second create with the same id leaves the first row untouched.
  ASSERT_TRUE(db.CriarSessao(cases[0].id, kRev, "198.51.100.1:1", "", "Outro").ok());
  // The repeated create succeeded, yet address and user are still those of the first call, so a
  // retry cannot hand a session to another account.
  EXPECT_EQ(Scalar(db_->Name(), "SELECT ip || '|' || usuario_id FROM sessoes WHERE id = '" + std::string(cases[0].id) + "'"),
            std::string("203.0.113.7|") + kCli);

  ASSERT_TRUE(db.FinalizarSessao(cases[0].id, 1000, 200, 7, 8, "fim").ok());
  // Reads the row back to see the session closed, the two byte counts in the right columns (1000
  // down, 200 up) and the end time set.
  EXPECT_EQ(Scalar(db_->Name(), "SELECT ativa || '|' || bytes_down || '|' || bytes_up || '|' || (finalizado_em IS NOT NULL)"
                                " FROM sessoes WHERE id = '" + std::string(cases[0].id) + "'"),
            "false|1000|200|true");
  // Finishing a session that was never recorded is a success, so a caller need not know whether
  // the create went through.
  EXPECT_TRUE(db.FinalizarSessao("10000000-0000-0000-0000-0000000000ff", 1, 1, 0, 0, "").ok());

  auto bad = db.CriarSessao("10000000-0000-0000-0000-000000000009", "00000000-0000-0000-0000-00000000ffff",
                            "1.1.1.1:1", "", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("CriarSessao: ", 0), 0u);
  // SQLSTATE 23503 is a foreign key violation: the user id has no account. Only a repeated session
  // id is tolerated, not a bad reference.
  EXPECT_EQ(bad.error().code, "23503");
}

TEST_F(TunnelDB, FinishGivesUpAtItsDeadlineWhileTheRowIsLocked) {
  auto db = Db();
  const std::string id = "20000000-0000-0000-0000-000000000001";
  ASSERT_TRUE(db.CriarSessao(id, kCli, "1.2.3.4:5", "", "").ok());
  // The lock needs a database session of its own, outside the pool, because a transaction does not
  // block itself.
  pqxx::connection other(testsupport::PgServer::Get().ConnInfo(db_->Name()));
  pqxx::work hold(other);
  // FOR UPDATE holds the row until the transaction ends, so the update in FinalizarSessao has to
  // wait.
  hold.exec("SELECT 1 FROM sessoes WHERE id = '" + id + "' FOR UPDATE");
  auto start = std::chrono::steady_clock::now();
  auto st = db.FinalizarSessao(id, 1, 1, 0, 0, "");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  // SQLSTATE 57014 means the statement was cancelled, as opposed to a lost connection or a failed
  // update.
  EXPECT_EQ(st.error().code, "57014");
  // The lower bound shows that the call really waited for the lock; the upper one that it gave up
  // by itself, since the lock is still held here.
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::seconds(6));
  hold.abort();
  EXPECT_TRUE(db.FinalizarSessao(id, 1, 1, 0, 0, "").ok());  // the pool recovered
}

TEST_F(TunnelDB, AuditRows) {
  auto db = Db();
  // An empty user id must become NULL, and the address is a full-length IPv6 one: eight groups of
  // four digits and seven colons, 39 characters once brackets and port are gone.
  ASSERT_TRUE(db.InserirLog("WARN", "LIMITE", "", "[2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff]:65535", "limite atingido").ok());
  // Joining a NULL with || makes the whole text NULL, so the columns expected to be null go
  // through COALESCE.
  EXPECT_EQ(Scalar(db_->Name(), "SELECT COALESCE(usuario_id::text, 'null') || '|' || ip || '|' || (payload->>'nivel')"
                                " || '|' || (payload->>'mensagem') || '|' || COALESCE(tabela, 'null')"
                                " FROM auditoria WHERE acao = 'LIMITE' AND usuario_id IS NULL"),
            "null|2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff|WARN|limite atingido|null");
  ASSERT_TRUE(db.InserirLog("INFO", "LIMITE", kCli, "10.0.0.1:2222", "ok").ok());
  EXPECT_EQ(Scalar(db_->Name(), "SELECT ip FROM auditoria WHERE usuario_id = '" + std::string(kCli) + "'"), "10.0.0.1");
}

TEST_F(TunnelDB, AsyncLoginRunsOnTheWorkerPool) {
  auto db = Db();
  std::promise<utils::Result<database::Login>> done;
  auto fut = done.get_future();
  db.AutenticarUsuarioAsync("Joao", "senha", [&](utils::Result<database::Login> r) { done.set_value(std::move(r)); });
  // Blocks until the callback has delivered the result, so the checks below do not race with the
  // login.
  auto r = fut.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->usuario.ID, kCli);
}

TEST_F(TunnelDB, LoginGivesUpWhenNoHashingPermitComesInTime) {
  // Take every hashing permit (the tunnel's own and the panels' idle ones it
  // borrows), as a burst of concurrent logins would.
  std::vector<std::unique_ptr<utils::HashPermit>> taken;
  // Total() covers the shares of both sides, so no idle permit is left to borrow and the login's
  // password check has to wait.
  for (size_t i = 0; i < utils::HashPermit::Total(); ++i) {
    taken.push_back(std::make_unique<utils::HashPermit>(utils::HashSide::kTunnel));
  }
  auto db = Db();
  auto start = std::chrono::steady_clock::now();
  auto r = db.AutenticarUsuario("Joao", "senha");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  // Running out of time must not look like a wrong password: the account exists and the password
  // is right, so the caller must not count it toward a lockout.
  EXPECT_EQ(r.error().message, "auth: sem permissão de hash antes do prazo (context deadline exceeded)");
  EXPECT_FALSE(r.error().denied());  // the server's fault, not the caller's
  // The login's deadline is 5 seconds; the other 2 are slack for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(7));
  // Destroying the permits gives them back, and the login that follows shows that the one given up
  // left none occupied.
  taken.clear();
  EXPECT_TRUE(db.AutenticarUsuario("Joao", "senha").ok());
}

// The plan read after an accepted password has a deadline of its own: a
// login carries its plan or fails as the server's fault (retried by the
// caller), and is never let in on no plan because the plan could not be
// read in time. In the first case the hash waits for a permit until shortly
// before the login's 5-s deadline and the plan read then waits on a lock
// that goes past it; in the second the lock outlasts the plan read's own
// deadline.
TEST_F(TunnelDB, APlanReadThatCannotFinishInTimeNeverGivesTheFallbackPlan) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    bool hold_permits;   // every hashing permit taken until 4.5 s
    bool lock_released;  // the plans table unlocked at 6 s (else only after the login)
  };
  const std::vector<Case> cases = {
      {"the hash queue used up the login's deadline", true, true},
      {"the plans table locked past the plan read's deadline", false, false},
  };
  auto db = Db();
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<utils::HashPermit>> taken;
    if (c.hold_permits) {
      for (size_t i = 0; i < utils::HashPermit::Total(); ++i)
        taken.push_back(std::make_unique<utils::HashPermit>(utils::HashSide::kTunnel));
    }
    pqxx::connection other(testsupport::PgServer::Get().ConnInfo(db_->Name()));
    auto hold = std::make_unique<pqxx::work>(other);
    // This lock mode blocks even a plain SELECT on planos, so the plan read waits until the
    // transaction ends.
    hold->exec("LOCK TABLE planos IN ACCESS EXCLUSIVE MODE");
    const auto start = std::chrono::steady_clock::now();
    // Both waits count from the same start. In the first case the permits return at 4.5 s, the
    // login's deadline passes at 5 s and the table is unlocked at 6 s, so the plan can be read
    // only if that read has time of its own. In the second case the thread leaves the lock in
    // place.
    std::thread releaser([&] {
      std::this_thread::sleep_until(start + 4500ms);
      taken.clear();
      if (!c.lock_released) return;
      std::this_thread::sleep_until(start + 6s);
      hold->abort();
    });
    auto r = db.AutenticarUsuario("Joao", "senha");
    // Joined before anything is checked: a failed ASSERT returns at once, and destroying a thread
    // that is still joinable ends the program. It also means that no other thread uses hold when
    // it is aborted below.
    releaser.join();
    if (!c.lock_released) hold->abort();
    // Both outcomes are accepted, depending on timing, but a success is right only in the first
    // case and only with the Premium plan.
    if (r.ok()) {
      EXPECT_TRUE(c.lock_released) << c.what << ": let in while the plan could not be read";
      ASSERT_TRUE(r->plano.has_value()) << c.what << ": let in on the fallback plan";
      EXPECT_EQ(r->plano->Tipo, "Premium") << c.what;
    } else {
      // A loaded machine may miss the permit before the deadline too: then
      // the hash is what failed, still as the server's fault.
      EXPECT_FALSE(r.error().denied()) << c.what << ": " << r.error().message;
      EXPECT_EQ(r.error().message.rfind("auth: ", 0), 0u) << c.what << ": " << r.error().message;
      // With free permits the hash is no obstacle, so in the second case the failure must come
      // from the plan step, as the longer prefix shows.
      if (!c.lock_released) EXPECT_EQ(r.error().message.rfind("auth: plano: ", 0), 0u) << r.error().message;
    }
  }
  // After both cases an ordinary login must work again, which shows that no permit stayed taken
  // and the pool is still usable.
  auto r = db.AutenticarUsuario("Joao", "senha");
  ASSERT_TRUE(r.ok() && r->plano) << (r.ok() ? "no plan" : r.error().message);
  EXPECT_EQ(r->plano->Tipo, "Premium");
}

TEST(TunnelDBDown, LoginReportsTheOutageNotAMissingAccount) {
  auto db = testsupport::MigratedDatabase();
  database::DB tunnel(db->Pool());
  db->Pool();  // opened while the database exists
  // Issued from the postgres database because a session cannot drop the one it is connected to.
  // FORCE ends the pool's open connections, which would otherwise make the DROP fail.
  testsupport::ExecOn("postgres", "DROP DATABASE " + db->Name() + " WITH (FORCE)");
  auto r = tunnel.AutenticarUsuario("Joao", "senha");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("auth: ", 0), 0u) << r.error().message;
  // An unknown login is a denial and counts toward a lockout; an unreachable database must not be
  // mistaken for one.
  EXPECT_FALSE(r.error().denied());
}

}  // namespace
