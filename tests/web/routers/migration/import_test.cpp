// The import over a real PostgreSQL: a legacy SQLite database and SSHPlus
// files built here, a stand-in `chage` first on PATH.
#include "web/routers/migration/migrator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "middleware/password.hpp"
#include "support/migrated_db.hpp"
#include "support/process.hpp"
#include "support/sql.hpp"
#include "web/routers/migration/legacy_fixture_helpers.hpp"

namespace {

using migration_test::WriteFile;
using migration_test::WriteSQLite;

// Binary mode keeps the bytes as they are, which the before-and-after comparison of the SQLite
// file relies on. A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own database and directory, with accounts already in PostgreSQL that collide
// on purpose with the legacy rows. SetUp also changes PATH for the whole process, so TearDown must
// put it back.
class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testsupport::MigratedDatabase();
    dir_ = testsupport::TempDir("lumo-import");
    // One existing client needs a genuine Argon2id hash to show that the import keeps it. The
    // other accounts hold 'x' or 'md5abc', which no password check accepts as Argon2id.
    auto argon = middleware::HashPassword("antiga");
    ASSERT_TRUE(argon.ok());
    db_->Exec(
        "INSERT INTO usuarios (id, nome, usuario, email, senha_hash, perfil) VALUES "
        "('a0000000-0000-4000-8000-000000000001', 'Admin', 'adm', NULL, 'x', 'admin'),"
        "('a0000000-0000-4000-8000-000000000002', 'Chefe', 'chefe', NULL, 'x', 'admin'),"
        "('a0000000-0000-4000-8000-000000000003', 'velho', 'velho', NULL, '" + *argon + "', 'cliente'),"
        "('a0000000-0000-4000-8000-000000000004', 'oldmd5', 'oldmd5', NULL, 'md5abc', 'cliente'),"
        "('a0000000-0000-4000-8000-000000000005', 'LV_rev2', 'LV_rev2', NULL, 'x', 'revenda'),"
        "('a0000000-0000-4000-8000-000000000006', 'revpg', 'revpg', 'dup@x.com', 'x', 'revenda');"
        "INSERT INTO revendas (id) VALUES ('a0000000-0000-4000-8000-000000000005'), "
        "('a0000000-0000-4000-8000-000000000006');"
        "INSERT INTO planos (id, nome, tag, maximo_conexoes) VALUES "
        "('b0000000-0000-4000-8000-000000000001', 'Existente', 'tag-antiga', 9);");
    // The raw string is closed once in the middle to insert a login of 51 characters. Rows are
    // planted for single outcomes: p1 and p2 share the tipo 'prem', P3 points to a reseller that
    // does not exist, and c4 expires a month before it starts.
    WriteSQLite(dir_ + "/vpn.db", std::string(migration_test::LegacySchema()) + R"sql(
INSERT INTO planos VALUES ('p1', 'Premium', 'prem', 10, 5, 2, 3, 0, 0, 'c1', 1);
INSERT INTO planos VALUES ('p2', 'Premium B', 'prem', 20, 6, 4, 5, 0, 0, 'c2', 1);
INSERT INTO planos VALUES ('p3', 'Quebrado', 'qq', 1, 1, 1, 1, 0, 0, NULL, 1);
INSERT INTO planos VALUES ('p4', 'Existente', 'ex', 7, 7, 7, 7, 0, 0, 'c4', '0');
INSERT INTO revendedores VALUES ('R1', 'u_r1', 50, 1), ('R2', 'u_r2', 10, 1);
INSERT INTO representantes VALUES ('P1', 'R1', 'u_p1', 5, 1), ('P2', 'R2', 'u_p2', 0, 1), ('P3', 'nope', 'u_p3', 0, 1);
INSERT INTO usuarios VALUES
 ('u_r1', 'rev1', 'senha-rev1', 'rev1@x.com', '', 0, 1, NULL, NULL, NULL, 'revenda'),
 ('u_r2', 'LV_rev2', 'x', NULL, '', 0, 1, NULL, NULL, NULL, 'revenda'),
 ('u_p1', 'rep1', 'senha-rep1', NULL, '', 0, 1, NULL, NULL, 'u_r1', 'representante'),
 ('u_p2', 'rep2', 'senha-rep2', NULL, '', 0, 1, NULL, NULL, NULL, 'representante'),
 ('u_p3', 'rep3', 'senha-rep3', NULL, '', 0, 1, NULL, NULL, NULL, 'representante'),
 ('c1', 'cli1', 'pw-cli1', 'dup@x.com', 'prem', 2, 1, '2026-01-01 10:00:00', '2030-01-01T00:00:00-03:00', 'u_r1', 'cliente'),
 ('c2', 'cli2', 'pw-cli2', NULL, 'prem', '3', 0, '2026-01-01', '2030-01-01', 'u_p1', 'cliente'),
 ('c3', 'cli3', 'pw-cli3', NULL, 'desconhecido', 0, 1, '2026-01-01', '17/12/2026', 'c1', 'cliente'),
 ('c4', 'cli4', 'pw-cli4', NULL, 'prem', 1, 1, '2026-06-01', '2026-05-01', NULL, 'cliente'),
 ('c5', 'lv_skip', 'pw', NULL, 'prem', 1, 1, NULL, NULL, NULL, 'cliente'),
 ('c6', 'velho', 'nova', NULL, 'prem', 1, 1, NULL, NULL, NULL, 'cliente'),
 ('c7', 'oldmd5', 'pw7', NULL, 'prem', 1, 1, NULL, NULL, NULL, 'cliente'),
 ('c8', 'semsenha', '', NULL, 'prem', 1, 1, NULL, NULL, NULL, 'cliente'),
 ('c9', 'root_old', 'pw', NULL, 'prem', 1, 1, NULL, NULL, NULL, 'ADMIN'),
 ('c10', ')sql" + std::string(51, 'x') + R"sql(', 'pw', NULL, 'prem', 1, 1, NULL, NULL, NULL, 'cliente'),
 ('c11', 'revpg', 'pw', NULL, 'prem', 1, 1, NULL, NULL, NULL, 'cliente'),
 ('c12', 'texto', 'pw', NULL, 'prem', 'muitos', 1, NULL, NULL, NULL, 'cliente');
)sql");
    std::filesystem::create_directories(dir_ + "/senha");
    std::filesystem::create_directories(dir_ + "/bin");
    // ssh1 appears twice, first with limit 2 and later with 4; ssh2 has limit 0; LV_ssh has no
    // limit at all. chefe is an administrator in PostgreSQL, and cli1 is also a client of the
    // SQLite file.
    WriteFile(dir_ + "/usuarios.db", "# comentario\n\nssh1 2\nssh2 0\nLV_ssh\n../x 1\nchefe 1\ncli1 3\nssh1 4\n");
    // ssh2 gets no password file, so it must take the fallback password.
    WriteFile(dir_ + "/senha/ssh1", "p-ssh1\n");
    WriteFile(dir_ + "/senha/chefe", "p-chefe\n");
    WriteFile(dir_ + "/senha/cli1", "p-cli1\n");
    WriteFile(dir_ + "/bin/chage",
              "#!/bin/sh\necho \"$@\" >> '" + dir_ + "/chage.argv'\n"
              "echo 'Last password change : Dec 01, 2026'\n"
              "if [ \"$3\" = ssh1 ]; then echo 'Account expires : Jan 5, 2030'; else echo 'Account expires : never'; fi\n",
              0755);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);

    // Starts from the defaults and points the three sources into the temporary directory, so the
    // run does not read those files from the machine's own locations.
    cfg_ = migration::DefaultConfig();
    cfg_.sqlite_path = dir_ + "/vpn.db";
    cfg_.sshplus_users = dir_ + "/usuarios.db";
    cfg_.sshplus_pass_dir = dir_ + "/senha";
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // A NULL result comes back as the text "NULL", which the e-mail check of cli1 depends on.
  std::string Q(const std::string& sql) { return testsupport::Scalar(db_->Name(), sql); }
  // Builds a new Migrator for every call, so a second run knows the first through the database
  // alone.
  migration::Result RunOnce() { return migration::Migrator::New(db_->Pool(), cfg_)->RunSync(); }
  // Argon2id hashes are salted, so two hashes of one password differ as text; the password has to
  // be verified against the stored hash.
  bool PasswordIs(const std::string& login, const std::string& password) {
    return middleware::CheckPassword(password, Q("SELECT senha_hash FROM usuarios WHERE usuario = '" + login + "'"));
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
  std::string dir_, old_path_;
  migration::Config cfg_;
};

// Covers one run over all planted rows: first the counters, then the errors in order, then what
// was written.
TEST_F(Import, FirstRunCountsWritesAndReportsEachRow) {
  // Taken before the run, to be compared with the file afterwards.
  const std::string sqlite_bytes = ReadAll(dir_ + "/vpn.db");
  auto r = RunOnce();
  nlohmann::ordered_json j = r.ToJSON();

  EXPECT_EQ(j["planos_found"], 3);  // the row with a NULL qdisc_class is unreadable
  EXPECT_EQ(j["planos_created"], 2);
  EXPECT_EQ(j["planos_updated"], 1);
  EXPECT_EQ(j["revendas_found"], 2);
  // rev1 is the one created; LV_rev2 already exists and is passed over without an error.
  EXPECT_EQ(j["revendas_created"], 1);
  EXPECT_EQ(j["representantes_found"], 3);
  EXPECT_EQ(j["representantes_created"], 2);
  // The 11 add up as 5 created, 2 updated, 2 reported as errors (revpg and the 51-character
  // login), and lv_skip and root_old, which are passed over silently but still counted as found.
  EXPECT_EQ(j["clientes_found"], 11);  // the "muitos" limit is unreadable
  EXPECT_EQ(j["clientes_created"], 5);  // cli1..cli4, semsenha
  EXPECT_EQ(j["clientes_updated"], 2);  // velho, oldmd5
  EXPECT_EQ(j["senhas_fallback"], 2);   // semsenha, ssh2
  // The comment and the blank line do not count. The 7 are 2 created, 2 updated, 1 skipped
  // (LV_ssh) and 2 errors (../x and chefe).
  EXPECT_EQ(j["sshplus_found"], 7);
  EXPECT_EQ(j["sshplus_skipped"], 1);
  EXPECT_EQ(j["sshplus_created"], 2);  // ssh1, ssh2
  EXPECT_EQ(j["sshplus_updated"], 2);  // cli1, ssh1's second line
  EXPECT_FALSE(j["success"]);
  const std::vector<std::string> want_errors = {
      "representante \"rep3\": revendedor nope não mapeado: lookup revendedor nope no SQLite: sql: no rows in result set",
      "assinatura \"cli4\": ",
      "cliente \"revpg\": conta de perfil revenda não é cliente",
      "cliente \"" + std::string(51, 'x') + "\": ",
      "SSHPlus \"../x\": login inválido",
      "SSHPlus sync \"chefe\": conta de perfil admin não é cliente",
  };
  // This has to be an ASSERT, since the loop below indexes r.errors by the expected size. The loop
  // compares prefixes, because entries such as the one for cli4 leave the rest of the message
  // open.
  ASSERT_EQ(r.errors.size(), want_errors.size()) << j.dump(1);
  for (size_t i = 0; i < want_errors.size(); ++i)
    EXPECT_EQ(r.errors[i].rfind(want_errors[i], 0), 0u) << r.errors[i];

  // Plans: two of one tipo, the later name wins; a live plan of the same name keeps its tag.
  EXPECT_EQ(Q("SELECT p.nome FROM clientes c JOIN usuarios u ON u.id = c.id JOIN planos p ON p.id = c.plano_id "
              "WHERE u.usuario = 'cli1'"),
            "Premium B");
  // The limit goes from 9 to the legacy 7 and the plan becomes inactive, as its legacy flag is
  // '0'. The tag is not replaced by 'ex'.
  EXPECT_EQ(Q("SELECT tag || ',' || maximo_conexoes || ',' || ativo FROM planos WHERE nome = 'Existente'"),
            "tag-antiga,7,false");
  // Creators: the reseller for cli1, the representative for cli2, another client (as admin) for cli3.
  EXPECT_EQ(Q("SELECT c.criado_por_tipo || ',' || cu.usuario FROM clientes c JOIN usuarios u ON u.id = c.id "
              "JOIN usuarios cu ON cu.id = c.criado_por_id WHERE u.usuario = 'cli1'"),
            "revenda,rev1");
  EXPECT_EQ(Q("SELECT c.criado_por_tipo || ',' || cu.usuario FROM clientes c JOIN usuarios u ON u.id = c.id "
              "JOIN usuarios cu ON cu.id = c.criado_por_id WHERE u.usuario = 'cli2'"),
            "representante,rep1");
  EXPECT_EQ(Q("SELECT c.criado_por_tipo || ',' || cu.usuario FROM clientes c JOIN usuarios u ON u.id = c.id "
              "JOIN usuarios cu ON cu.id = c.criado_por_id WHERE u.usuario = 'cli3'"),
            "admin,cli1");
  // A representative whose reseller the run passed over joins the live account of that login.
  EXPECT_EQ(Q("SELECT r.revenda_id FROM representantes r JOIN usuarios u ON u.id = r.id WHERE u.usuario = 'rep2'"),
            "a0000000-0000-4000-8000-000000000005");
  // Subscriptions: the inactive client's is expired; an unreadable expiry is "now", so expired too;
  // the offset date lands as the same instant.
  EXPECT_EQ(Q("SELECT a.status FROM assinaturas_clientes a JOIN usuarios u ON u.id = a.cliente_id WHERE u.usuario = 'cli2'"),
            "expirado");
  EXPECT_EQ(Q("SELECT a.status FROM assinaturas_clientes a JOIN usuarios u ON u.id = a.cliente_id WHERE u.usuario = 'cli3'"),
            "expirado");
  // The legacy value is midnight at -03:00, which is 03:00 in UTC.
  EXPECT_EQ(Q("SELECT to_char(a.expira_em::timestamptz AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI') FROM assinaturas_clientes a "
              "JOIN usuarios u ON u.id = a.cliente_id WHERE u.usuario = 'cli1'"),
            "2030-01-01 03:00");
  // E-mail taken by another account: imported without it.
  EXPECT_EQ(Q("SELECT email FROM usuarios WHERE usuario = 'cli1'"), "NULL");
  // Passwords: a stored Argon2id stays, a legacy one is replaced, SSHPlus replaces any.
  EXPECT_TRUE(PasswordIs("velho", "antiga"));
  EXPECT_TRUE(PasswordIs("oldmd5", "pw7"));
  // The SQLite file gave cli1 the password pw-cli1, so finding p-cli1 shows that the SSHPlus
  // password has the last word.
  EXPECT_TRUE(PasswordIs("cli1", "p-cli1"));
  EXPECT_TRUE(PasswordIs("ssh1", "p-ssh1"));
  // The fallback password must be neither the login nor empty, yet the account still gets a proper
  // hash.
  EXPECT_FALSE(PasswordIs("semsenha", "semsenha"));
  EXPECT_FALSE(PasswordIs("semsenha", ""));
  EXPECT_EQ(Q("SELECT senha_hash LIKE '$argon2id$%' FROM usuarios WHERE usuario = 'semsenha'"), "t");
  // Logins with the lv_ prefix stay out in either case, from the SQLite file as well as from
  // SSHPlus.
  EXPECT_EQ(Q("SELECT count(*) FROM usuarios WHERE usuario IN ('root_old', 'lv_skip', 'LV_ssh', '../x')"), "0");
  // SSHPlus: the second line of a login updates it; chage's date becomes the expiry; limits at least 1.
  EXPECT_EQ(Q("SELECT c.limite_conexoes FROM clientes c JOIN usuarios u ON u.id = c.id WHERE u.usuario = 'ssh1'"), "4");
  EXPECT_EQ(Q("SELECT c.limite_conexoes FROM clientes c JOIN usuarios u ON u.id = c.id WHERE u.usuario = 'ssh2'"), "1");
  EXPECT_EQ(Q("SELECT to_char(a.expira_em::timestamptz AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI') FROM assinaturas_clientes a "
              "JOIN usuarios u ON u.id = a.cliente_id WHERE u.usuario = 'ssh1'"),
            "2030-01-05 00:00");
  // A password file exists for chefe, but it must not reach an administrator's account.
  EXPECT_EQ(Q("SELECT count(*) FROM usuarios WHERE usuario = 'chefe' AND senha_hash = 'x'"), "1");
  // chage ran with an argument vector that ends its options, never for an unusable login.
  const std::string argv = ReadAll(dir_ + "/chage.argv");
  EXPECT_NE(argv.find("-l -- ssh1\n"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("../x"), std::string::npos) << argv;
  // The legacy file is only read.
  EXPECT_EQ(ReadAll(dir_ + "/vpn.db"), sqlite_bytes);
  // SQLite keeps its rollback journal beside the database, so a leftover one would point to a
  // write.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/vpn.db-journal"));
}

// Runs twice over the same database, with the legacy file altered in between, and compares a text
// dump of the imported tables before and after the second run.
TEST_F(Import, SecondRunChangesOnlyWhatSSHPlusOwns) {
  (void)RunOnce();
  // What the second run must keep although the legacy file now says otherwise.
  // (Clients without a readable legacy expiry get "30 days from now" on every
  // run, like SSHPlus logins: their expiries move on by design.)
  WriteSQLite(dir_ + "/vpn.db", "UPDATE revendedores SET creditos = 99; UPDATE usuarios SET expira_em = '2027-01-01' WHERE id = 'c1';");
  // Writes one line per row and sorts them, so row order does not matter. The coalesce calls are
  // needed because joining with NULL makes the whole line NULL, and string_agg would drop that row
  // unseen. Values that change on each run are blanked: the hashes SSHPlus sets again, and the
  // expiries counted from now. The expiry of cli1 stays in, so the legacy change to 2027 would
  // show up.
  const std::string dump_sql =
      "SELECT string_agg(line, E'\\n' ORDER BY line) FROM ("
      " SELECT u.usuario || '|' || coalesce(u.email, '') || '|' || u.perfil || '|' || u.ativo || '|' ||"
      "  CASE WHEN u.usuario IN ('ssh1', 'ssh2', 'cli1') THEN '' ELSE u.senha_hash END AS line FROM usuarios u"
      " UNION ALL SELECT 'c|' || id || '|' || coalesce(plano_id::text, '') || '|' || limite_conexoes || '|' ||"
      "  criado_por_id || '|' || criado_por_tipo || '|' || ativo FROM clientes"
      " UNION ALL SELECT 'a|' || a.id || '|' || a.status || '|' || CASE WHEN u.usuario LIKE 'ssh%' OR u.usuario IN ('velho', 'oldmd5', 'semsenha', 'cli3') THEN '' ELSE"
      "  a.expira_em::text END FROM assinaturas_clientes a JOIN usuarios u ON u.id = a.cliente_id"
      " UNION ALL SELECT 'r|' || id || '|' || limite_credito || '|' || ativo FROM revendas"
      " UNION ALL SELECT 'p|' || id || '|' || revenda_id || '|' || limite_credito || '|' || ativo FROM representantes"
      " UNION ALL SELECT 'l|' || id || '|' || nome || '|' || coalesce(tag, '') || '|' || coalesce(maximo_conexoes, 0) FROM planos"
      ") s";
  const std::string before = Q(dump_sql);
  auto second = RunOnce();
  // rev1 counts as updated although its row must stay the same.
  EXPECT_EQ(second.ToJSON()["revendas_updated"], 1);
  EXPECT_EQ(second.ToJSON()["clientes_created"], 0);
  const std::string after = Q(dump_sql);
  EXPECT_EQ(after, before);
  // The legacy file now says 99, but the limit of an already imported reseller is kept.
  EXPECT_EQ(Q("SELECT limite_credito FROM revendas r JOIN usuarios u ON u.id = r.id WHERE u.usuario = 'rev1'"), "50");
}

// Setting deletado_em leaves the rows in place, so this also shows that a deleted administrator
// does not count as one.
TEST_F(Import, NoAdministratorStopsTheRunAndOneRunAtATime) {
  db_->Exec("UPDATE usuarios SET deletado_em = now() WHERE perfil = 'admin'");
  auto m = migration::Migrator::New(db_->Pool(), cfg_);
  // There is no result before the first run.
  EXPECT_EQ(m->LastResult(), nullptr);
  auto r = m->RunSync();
  ASSERT_EQ(r.errors.size(), 1u);
  // The missing administrator is the single error, and the zero clients found show that the run
  // ended before counting them.
  EXPECT_EQ(r.errors[0], "admin não encontrado no PG: sql: no rows in result set");
  EXPECT_EQ(r.ToJSON()["clientes_found"], 0);
  // A failed run is kept as the last result too, so a caller can still read why it stopped.
  ASSERT_NE(m->LastResult(), nullptr);
  EXPECT_FALSE(m->LastResult()->success);

  // A result that never ran writes the zero time as its start and leaves out the "errors" key
  // instead of giving an empty list.
  nlohmann::ordered_json refused = migration::Result{}.ToJSON();
  EXPECT_EQ(refused["started_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(refused.contains("errors"));
}

}  // namespace
