// Password-recovery queries and the first-administrator seed.
#include "database/recuperacao.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "database/argon2.hpp"
#include "database/seed.hpp"
#include "support/migrated_db.hpp"
#include "support/sql.hpp"

namespace {

using testsupport::Scalar;
using std::chrono::hours;
using std::chrono::system_clock;

// kAna is a live account, kOff is disabled and has no e-mail, and kGone is soft-deleted. The tests
// rely on these three states.
const char* kAna = "00000000-0000-0000-0000-0000000000a1";
const char* kOff = "00000000-0000-0000-0000-0000000000a2";
const char* kGone = "00000000-0000-0000-0000-0000000000a3";

// Generous: the seed hashes with Argon2id, which is slow on a loaded machine.
utils::Deadline Soon() { return utils::Deadline::In(std::chrono::seconds(60)); }

class Recovery : public ::testing::Test {
 protected:
  // gtest runs this before each test. The ids are fixed, so the database handed out must not still
  // hold the rows of an earlier test.
  void SetUp() override {
    db_ = testsupport::MigratedDatabase();
    db_->Exec(std::string("INSERT INTO usuarios (id, nome, usuario, email, senha_hash, perfil, ativo, deletado_em) VALUES") +
              " ('" + kAna + "', 'Ana', 'AnaSilva', 'ana@example.com', 'h1', 'cliente', true, NULL)," +
              " ('" + kOff + "', 'Off', 'desligada', NULL, 'h2', 'cliente', false, NULL)," +
              " ('" + kGone + "', 'Gone', 'sumida', 'gone@example.com', 'h3', 'cliente', true, now())");
  }
  database::Pool& P() { return *db_->Pool(); }
  std::unique_ptr<testsupport::TestDatabase> db_;
};

TEST(HashCodigoRecuperacao, DigestShape) {
  auto a = database::HashCodigoRecuperacao(kAna, "123456");
  // regex_match must cover the whole string, so this means exactly 64 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(a, database::HashCodigoRecuperacao(kAna, "123456"));
  EXPECT_NE(a, database::HashCodigoRecuperacao(kAna, "123457"));
  // The account id is part of the hashed text, so the same code gives a different digest for
  // another account.
  EXPECT_NE(a, database::HashCodigoRecuperacao(kOff, "123456"));
  // SHA-256 of "abc:1", computed independently.
  EXPECT_EQ(database::HashCodigoRecuperacao("abc", "1"),
            "bfcf0b9cbe9d8208b2cddd9a01c31a9a60698a106a0e4fc1664233a15f16acec");
}

TEST_F(Recovery, AccountLookup) {
  // The stored login is 'AnaSilva', so this match also shows that letter case is ignored.
  auto a = database::GetUsuarioAtivoByUsuario(Soon(), P(), "anasilva");
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->ID, kAna);
  EXPECT_EQ((*a)->Email, "ana@example.com");
  EXPECT_TRUE((*a)->Ativo);
  // A disabled account is still returned, with Ativo false, so callers must look at that flag
  // themselves. Its NULL e-mail arrives as an empty string.
  auto off = database::GetUsuarioAtivoByUsuario(Soon(), P(), "DESLIGADA");
  ASSERT_TRUE(off.ok() && off->has_value());
  EXPECT_FALSE((*off)->Ativo);
  EXPECT_EQ((*off)->Email, "");
  // A soft-deleted account is a successful lookup with no value, not an error.
  auto gone = database::GetUsuarioAtivoByUsuario(Soon(), P(), "sumida");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());

  EXPECT_EQ(*database::GetSenhaHashByID(Soon(), P(), kAna), "h1");
  // Unlike the lookup by login, this one reports the soft-deleted account as an error.
  auto missing = database::GetSenhaHashByID(Soon(), P(), kGone);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "usuário não encontrado");
}

TEST_F(Recovery, EmailLinking) {
  // The last argument is the account that is asking. Ana holds the address, so it is taken for
  // kOff, and the match ignores letter case.
  EXPECT_TRUE(*database::EmailJaVinculado(Soon(), P(), "ANA@example.com", kOff));
  EXPECT_FALSE(*database::EmailJaVinculado(Soon(), P(), "ana@example.com", kAna));    // its own
  EXPECT_FALSE(*database::EmailJaVinculado(Soon(), P(), "gone@example.com", kAna));   // deleted holder
  ASSERT_TRUE(database::VincularEmailUsuario(Soon(), P(), kOff, "off@example.com").ok());
  EXPECT_EQ(Scalar(db_->Name(), std::string("SELECT email FROM usuarios WHERE id = '") + kOff + "'"), "off@example.com");
  // Linking to a soft-deleted account must fail rather than succeed with no row changed.
  auto st = database::VincularEmailUsuario(Soon(), P(), kGone, "x@example.com");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "usuário não encontrado ou já deletado");
}

TEST_F(Recovery, OnlyTheNewestCodeIsValid) {
  auto exp = system_clock::now() + hours(1);
  auto d1 = database::HashCodigoRecuperacao(kAna, "111111");
  auto d2 = database::HashCodigoRecuperacao(kAna, "222222");
  ASSERT_TRUE(database::CreateTokenRecuperacao(Soon(), P(), kAna, d1, exp).ok());
  // Storing d2 is what ends d1: both carry the same expiry one hour ahead, so time plays no part
  // in the check below.
  ASSERT_TRUE(database::CreateTokenRecuperacao(Soon(), P(), kAna, d2, exp).ok());
  auto first = database::GetTokenRecuperacaoValido(Soon(), P(), d1);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());
  auto second = database::GetTokenRecuperacaoValido(Soon(), P(), d2);
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ((*second)->UsuarioID, kAna);
  // The stored time may be coarser than the system clock, so a small difference is allowed. A time
  // zone mistake would show up as whole hours.
  auto skew = (*second)->ExpiraEm - exp;
  EXPECT_LT(std::chrono::abs(skew), std::chrono::milliseconds(2));  // local time round trip

  // A code is looked up by digest but marked used by its row id. After that the same digest finds
  // nothing, although it has not expired.
  ASSERT_TRUE(database::MarcarTokenUsado(Soon(), P(), (*second)->ID).ok());
  auto used = database::GetTokenRecuperacaoValido(Soon(), P(), d2);
  ASSERT_TRUE(used.ok());
  EXPECT_FALSE(used->has_value());

  // A failing insert (digest already stored) rolls the whole step back.
  auto d3 = database::HashCodigoRecuperacao(kAna, "333333");
  ASSERT_TRUE(database::CreateTokenRecuperacao(Soon(), P(), kAna, d3, exp).ok());
  // d1 is no longer valid but its row is still stored, so inserting it again fails. Had the
  // cancelling of earlier codes been kept, d3 would be gone below.
  ASSERT_FALSE(database::CreateTokenRecuperacao(Soon(), P(), kAna, d1, exp).ok());
  auto still = database::GetTokenRecuperacaoValido(Soon(), P(), d3);
  ASSERT_TRUE(still.ok());
  EXPECT_TRUE(still->has_value());
}

TEST_F(Recovery, ExpiredCodeIsNotFound) {
  auto d = database::HashCodigoRecuperacao(kAna, "999999");
  // Creation accepts an expiry in the past; it is the lookup that leaves the expired code out.
  ASSERT_TRUE(database::CreateTokenRecuperacao(Soon(), P(), kAna, d, system_clock::now() - hours(1)).ok());
  auto t = database::GetTokenRecuperacaoValido(Soon(), P(), d);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->has_value());
}

TEST_F(Recovery, SmtpSettings) {
  auto smtp = database::GetSMTPConfig(Soon(), P());
  ASSERT_TRUE(smtp.ok());
  EXPECT_EQ(smtp->Server, "smtp.gmail.com:587");
  EXPECT_EQ(smtp->Password, "kpet fazm quol rhib");
  EXPECT_EQ(smtp->Sender, "");
  // A missing settings row must read as an empty value, not make the whole call fail.
  db_->Exec("DELETE FROM configuracoes WHERE chave = 'notif_email_usuario'");
  smtp = database::GetSMTPConfig(Soon(), P());
  ASSERT_TRUE(smtp.ok());
  EXPECT_EQ(smtp->User, "");
}

// Inherits the three accounts, none of which is an administrator or uses the login 'admin', so the
// first seed has to create one.
class Seed : public Recovery {};

TEST_F(Seed, FirstStartCreatesTheAdministratorSecondDoesNothing) {
  config::Config cfg;
  ASSERT_TRUE(database::SeedAdmin(Soon(), P(), cfg).ok());
  EXPECT_EQ(Scalar(db_->Name(), "SELECT nome || '|' || perfil || '|' || ativo FROM usuarios WHERE usuario = 'admin'"),
            "Administrador|admin|true");
  std::string stored = Scalar(db_->Name(), "SELECT senha_hash FROM usuarios WHERE usuario = 'admin'");
  // Argon2 hashes are salted, so the stored text can't be compared with a fixed string and is
  // verified against the password instead.
  EXPECT_TRUE(database::verifyArgon2(stored, "quill947"));

  // Capturing starts only now, so the text searched below comes from the second call alone.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(database::SeedAdmin(Soon(), P(), cfg).ok());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[seed] admin 'admin' já existe  nenhuma ação necessária\n"), std::string::npos) << log;
  EXPECT_EQ(Scalar(db_->Name(), "SELECT count(*) FROM usuarios WHERE perfil = 'admin'"), "1");
}

TEST_F(Seed, InitialPasswordFromTheEnvironment) {
  setenv(database::kAdminInitialPasswordEnv, "outra-senha", 1);
  auto st = database::SeedAdmin(Soon(), P(), config::Config{});
  // Unset before the assertions: a failing ASSERT leaves the test at once, and the variable would
  // then reach later tests in this process.
  unsetenv(database::kAdminInitialPasswordEnv);
  ASSERT_TRUE(st.ok());
  std::string stored = Scalar(db_->Name(), "SELECT senha_hash FROM usuarios WHERE usuario = 'admin'");
  EXPECT_TRUE(database::verifyArgon2(stored, "outra-senha"));
  EXPECT_FALSE(database::verifyArgon2(stored, "quill947"));
}

TEST_F(Seed, LoginHeldByAnotherAccountFails) {
  struct Case {
    const char* what;
    const char* sql;
  };
  // In both cases the check for an existing administrator passes over the row, so the insert is
  // tried and meets the login already taken. A soft-deleted account therefore still reserves its
  // login.
  const std::vector<Case> cases = {
      {"live account of another role", "INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ('X', 'admin', 'x', 'revenda')"},
      {"soft-deleted administrator", "INSERT INTO usuarios (nome, usuario, senha_hash, perfil, deletado_em) VALUES ('X', 'admin', 'x', 'admin', now())"},
  };
  for (const auto& c : cases) {
    // Both cases insert the login 'admin', so each gets its own database instead of the fixture's.
    auto db = testsupport::MigratedDatabase();
    db->Exec(c.sql);
    auto st = database::SeedAdmin(Soon(), *db->Pool(), config::Config{});
    ASSERT_FALSE(st.ok()) << c.what;
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(st.error().message.rfind("seed: inserindo admin: ", 0), 0u) << st.error().message;
    // 23505 is PostgreSQL's code for a unique violation, which shows that the error code survives
    // the wrapping.
    EXPECT_EQ(st.error().code, "23505") << c.what;
  }
}

TEST(SeedDown, CheckFailureIsWrapped) {
  // Without tables the very first query fails, so the message must carry the prefix of the check
  // and not that of the insert.
  testsupport::TestDatabase empty;  // no schema
  auto st = database::SeedAdmin(Soon(), *empty.Pool(), config::Config{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind("seed: verificando admin existente: ", 0), 0u) << st.error().message;
}

}  // namespace
