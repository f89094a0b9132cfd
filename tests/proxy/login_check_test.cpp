/*
 * Runs CheckLogin against a fake accounts store and a real LoginLockout, and judges each login
 * from two sides: the returned outcome and whether the address is still allowed afterwards. The
 * fake answers from plain fields, so a test changes the next login's result by setting them before
 * the call. Failures add up inside the lockout, so the tests about adding up keep one lockout
 * across their calls, while the outcome table builds a new one for each row.
 */
#include "proxy/login_check.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using proxy::Account;
using proxy::Login;

// Answers the two calls of the password check from a table row.
class FakeAccounts final : public proxy::Accounts {
 public:
  // When set, it is returned before an account is built, so `perfil` has no effect on that login.
  std::optional<utils::Error> auth_error;  // none: the login is accepted
  std::string perfil = "revenda";
  // Takes precedence over `assinatura`: a failed read is an error, not the answer "no
  // subscription".
  std::optional<utils::Error> assinatura_error;
  bool assinatura = true;

  utils::Result<Login> AutenticarUsuario(const std::string& login, const std::string&) override {
    if (auth_error) return *auth_error;
    Login l;
    // The login name passed in goes back in the account; the table test expects "ana" in
    // `out.usuario` once accepted.
    l.account = Account{"id-1", "Nome", login, perfil, 1};
    return l;
  }
  utils::Result<bool> AssinaturaAtiva(const std::string&) override {
    if (assinatura_error) return *assinatura_error;
    return assinatura;
  }
  // From here on the overrides report success with nothing in it, so none of them brings an error
  // into a row's outcome.
  utils::Result<std::optional<sessions::PlanoDB>> ObterPlano(const std::string&) override {
    return std::optional<sessions::PlanoDB>();
  }
  utils::Result<std::optional<Account>> ObterUsuarioPorID(const std::string&) override {
    return std::optional<Account>();
  }
  utils::Status CriarSessao(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  utils::Status FinalizarSessao(const std::string&, uint64_t, uint64_t, uint64_t, uint64_t,
                                const std::string&) override {
    return {};
  }
  utils::Status InserirLog(const std::string&, const std::string&, const std::string&, const std::string&,
                           const std::string&) override {
    return {};
  }
};

// Each outcome against a lockout that locks at the first counted failure:
// the address is locked afterwards exactly when the outcome counted.
TEST(TunnelLoginCheck, OutcomesAndTheLockout) {
  struct Case {
    const char* what;
    bool has_db;
    std::optional<utils::Error> auth_error;
    const char* perfil;
    std::optional<utils::Error> assinatura_error;
    bool assinatura;
    bool ok;
    bool counts;
  };
  const utils::Error unknown = utils::Error::Denied("usuário não encontrado");
  const utils::Error wrong = utils::Error::Denied("senha inválida");
  const utils::Error refused = utils::Error::Forbidden("conta desativada ou removida");
  // Unlike the Denied and Forbidden errors above, these plain ones describe a check that could not
  // be completed; their rows expect a busy answer and no counted failure.
  const utils::Error down = utils::Error("connection refused").Wrap("auth: ");
  const utils::Error deadline = utils::Error("canceling statement due to statement timeout", "57014").Wrap("auth: ");
  const utils::Error busy = utils::Error("auth: sem permissão de hash antes do prazo (context deadline exceeded)");
  const utils::Error read_failed = utils::Error("connection refused").Wrap("AssinaturaAtiva: ");
  // The reseller row has `assinatura` false and still expects ok, while a "cliente" with the same
  // value is refused: the subscription decides only for the client profile.
  const std::vector<Case> cases = {
      {"unknown login", true, unknown, "revenda", std::nullopt, true, false, true},
      {"right password of an inactive or deleted account", true, refused, "revenda", std::nullopt, true, false, true},
      {"wrong password", true, wrong, "revenda", std::nullopt, true, false, true},
      {"client without an active subscription", true, std::nullopt, "cliente", std::nullopt, false, false, true},
      {"no database at all", false, std::nullopt, "revenda", std::nullopt, true, false, false},
      {"database unreachable", true, down, "revenda", std::nullopt, true, false, false},
      {"database past its deadline", true, deadline, "revenda", std::nullopt, true, false, false},
      {"no hashing permit in time", true, busy, "revenda", std::nullopt, true, false, false},
      {"subscription read failing", true, std::nullopt, "cliente", read_failed, true, false, false},
      {"reseller", true, std::nullopt, "revenda", std::nullopt, false, true, false},
      {"client with a subscription", true, std::nullopt, "cliente", std::nullopt, true, true, false},
  };
  for (const auto& c : cases) {
    // New for each row, since every row uses the same address and a lock left by one would refuse
    // the next.
    proxy::LoginLockout lockout(1);
    FakeAccounts db;
    db.auth_error = c.auth_error;
    db.perfil = c.perfil;
    db.assinatura_error = c.assinatura_error;
    db.assinatura = c.assinatura;
    auto out = proxy::CheckLogin(c.has_db ? &db : nullptr, lockout, "127.0.0.9", "ana", "pw");
    EXPECT_EQ(out.ok, c.ok) << c.what;
    EXPECT_EQ(!lockout.CheckAllowed("127.0.0.9"), c.counts) << c.what;
    // A refusal that counts nothing is the server's: busy, never a wrong password.
    EXPECT_EQ(out.busy, !c.ok && !c.counts) << c.what;
    if (c.ok) EXPECT_EQ(out.usuario, "ana") << c.what;
  }
}

// With a threshold of 3, two failures, a success and two more failures leave the address open,
// because only the last two count. Without the clearing, the third failure would already have
// locked it.
TEST(TunnelLoginCheck, SuccessClearsEarlierCountedFailures) {
  proxy::LoginLockout lockout(3);
  FakeAccounts db;
  // Each index gives a different password, since a repeated pair would not count again.
  auto guess = [&](int i) { (void)proxy::CheckLogin(&db, lockout, "127.0.0.9", "ana", "x" + std::to_string(i)); };
  db.auth_error = utils::Error::Denied("senha inválida");
  for (int i = 0; i < 2; ++i) guess(i);
  db.auth_error.reset();
  EXPECT_TRUE(proxy::CheckLogin(&db, lockout, "127.0.0.9", "ana", "pw").ok);
  db.auth_error = utils::Error::Denied("senha inválida");
  // The indexes go on from 2 because the lockout remembers counted pairs across a success: x0 and
  // x1 again would add nothing.
  for (int i = 2; i < 4; ++i) guess(i);
  EXPECT_TRUE(lockout.CheckAllowed("127.0.0.9"));
  guess(4);
  EXPECT_FALSE(lockout.CheckAllowed("127.0.0.9"));
}

// A stale app's retries (the same wrong pair, or the right password of an
// expired client) count once: the lock still needs that many more guesses.
TEST(TunnelLoginCheck, StaleRetriesCountOnce) {
  proxy::LoginLockout lockout(3);
  FakeAccounts wrong;
  wrong.auth_error = utils::Error::Denied("senha inválida");
  FakeAccounts expired;
  expired.perfil = "cliente";
  expired.assinatura = false;
  for (int i = 0; i < 10; ++i) {
    // Not busy means the refusal is put down to the credentials, for the repeats as well as for
    // the first try.
    EXPECT_FALSE(proxy::CheckLogin(&wrong, lockout, "127.0.0.9", "ana", "velha").busy);
    EXPECT_FALSE(proxy::CheckLogin(&expired, lockout, "127.0.0.9", "bia", "certa").busy);
  }
  EXPECT_TRUE(lockout.CheckAllowed("127.0.0.9"));
  // Twenty refused logins made only two distinct pairs, hence 2. The new password "nova" is the
  // third guess and reaches the threshold.
  EXPECT_EQ(lockout.GetState("127.0.0.9")->failures, 2);
  (void)proxy::CheckLogin(&wrong, lockout, "127.0.0.9", "ana", "nova");
  EXPECT_FALSE(lockout.CheckAllowed("127.0.0.9"));
}

}  // namespace
