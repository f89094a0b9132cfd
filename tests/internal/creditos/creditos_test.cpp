// The credit ledger: admission rule, row texts, lock and balance reads.
#include "internal/creditos/creditos.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "support/migrated_db.hpp"
#include "support/sql.hpp"

namespace {

using creditos::Lancamento;
using creditos::Lancamentos;
// The ends of the range show that the rules neither wrap around nor overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Written out here so that a change of wording in the ledger fails the tests. The first %s is the
// amount needed, the second the cap.
const char* kBloq = "operação bloqueada: %s conexão(ões) excedem o limite máximo de %s por operação";

std::string Bloq(const char* need, const char* cap) {
  std::string s = kBloq;
  // Each search finds the first %s still left, so the need must be filled in before the cap.
  s.replace(s.find("%s"), 2, need);
  s.replace(s.find("%s"), 2, cap);
  return s;
}
std::string Insuf(const char* saldo, const char* need) {
  return std::string("saldo insuficiente: ") + saldo + " crédito(s) disponível(is), necessário " +
         need;
}

// validarCredito returns no value when the spend is admitted and the refusal text otherwise. The
// order of its checks shows in the result: a need of zero or less passes at once, then the cap is
// compared, then the balance.
TEST(ValidarCredito, Table) {
  struct Case {
    int64_t saldo, limite, need;
    std::string want;  // "" = admitted
  };
  // The row -10/2/-7 shows why the sign is looked at first: -7 is greater than -10, so a plain
  // balance comparison would refuse it. In the last row the need equals the cap and passes that
  // check, and only the balance of 0 refuses it.
  const Case cases[] = {
      {5, 0, 5, ""},                     // need equal to the balance
      {5, 0, 6, Insuf("5", "6")},
      {100, 3, 4, Bloq("4", "3")},       // cap checked before the balance
      {100, 3, 3, ""},                   // need equal to the cap
      {2, 3, 4, Bloq("4", "3")},         // both fail: the cap's text wins
      {2, 3, 3, Insuf("2", "3")},
      {100, -5, 50, ""},                 // a negative cap is no cap
      {0, 0, 0, ""},                     // need 0 always admitted
      {-10, 0, 0, ""},
      {-10, 2, -7, ""},                  // negative need always admitted
      {-1, 0, 1, Insuf("-1", "1")},      // negative balance refuses any positive need
      {kMax, 0, kMax, ""},
      {kMin, 0, 1, Insuf("-9223372036854775808", "1")},
      {0, kMax, kMax, Insuf("0", "9223372036854775807")},
  };
  for (const auto& c : cases) {
    auto got = creditos::validarCredito(c.saldo, c.limite, c.need);
    SCOPED_TRACE(std::to_string(c.saldo) + "/" + std::to_string(c.limite) + "/" +
                 std::to_string(c.need));
    if (c.want.empty()) {
      // The message is evaluated only when the expectation fails, which is when got holds a text.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ValidarTransferencia, Table) {
  struct Case {
    int64_t saldo, n;
    const char* want;  // "" = admitted
  };
  // Transfers have no cap, only the balance rule: 11 against 10 is refused, 10 against 10 passes.
  // As with spending, zero and negative amounts pass even on a negative balance.
  const Case cases[] = {
      {10, 10, ""},  // the whole balance
      {10, 11, "saldo insuficiente: 10 crédito(s) disponível(is), tentando transferir 11"},
      {0, 0, ""},    // nothing to move
      {-3, -5, ""},  // a negative amount is no transfer
      {-3, 1, "saldo insuficiente: -3 crédito(s) disponível(is), tentando transferir 1"},
      {49, kMax, "saldo insuficiente: 49 crédito(s) disponível(is), tentando transferir 9223372036854775807"},
  };
  for (const auto& c : cases) {
    auto got = creditos::validarTransferencia(c.saldo, c.n);
    SCOPED_TRACE(std::to_string(c.saldo) + "/" + std::to_string(c.n));
    EXPECT_EQ(got.value_or(""), c.want);
  }
}

const std::string S = "11111111-1111-1111-1111-111111111111";  // self / reseller
const std::string R = "22222222-2222-2222-2222-222222222222";  // representative / client / order

// The builders compute ledger rows without a database. A row holds the account, the counterpart,
// the signed amount, the kind, the reference and the text, with an empty string where there is no
// counterpart or reference.
TEST(Lancamentos, RowsAndTexts) {
  struct Case {
    std::string name;
    utils::Result<Lancamentos> got;
    Lancamentos want;
  };
  // A charge is negative on the payer, so 3 more connections give -3 and 3 fewer give +3 as an
  // estorno. A move between reseller and representative writes two rows that sum to zero, such as
  // -7 and +7. No change, or no positive balance to return, writes no rows. A note given by the
  // caller replaces the default text.
  Case cases[] = {
      {"criacao", creditos::CriacaoCliente(S, R, "joao", 3, "pl-1", 30),
       {{S, S, -3, "consumo", R, "Criação de cliente joao — 3 conexão(ões) — plano pl-1 (30 dias)"}}},
      {"criacao sem plano", creditos::CriacaoCliente(S, R, "ana", 1, "", 30),
       {{S, S, -1, "consumo", R, "Criação de cliente ana — 1 conexão(ões) — plano  (30 dias)"}}},
      {"aumento", creditos::AjusteConexoes(S, R, 3),
       {{S, S, -3, "consumo", R, "Ajuste de conexões do cliente " + R + ": +3"}}},
      {"reducao", creditos::AjusteConexoes(S, R, -3),
       {{S, S, 3, "estorno", R, "Ajuste de conexões do cliente " + R + ": -3"}}},
      {"sem mudanca", creditos::AjusteConexoes(S, R, 0), {}},
      {"exclusao cliente", creditos::EstornoExclusaoCliente(S, R, 4),
       {{S, S, 4, "estorno", R, "Estorno por exclusão de cliente " + R + " (4 conexão(ões))"}}},
      {"exclusao cliente sem limite", creditos::EstornoExclusaoCliente(S, R, 0), {}},
      {"iniciais representante", creditos::CreditosIniciaisRepresentante(S, R, "rep1", 7),
       {{S, S, -7, "manual", R, "Créditos iniciais transferidos para representante rep1"},
        {R, S, 7, "manual", R, "Créditos iniciais transferidos para representante rep1"}}},
      {"ajuste representante +", creditos::AjusteRepresentante(S, R, 5),
       {{S, S, -5, "manual", R, "Ajuste manual de créditos pelo painel da revenda"},
        {R, S, 5, "manual", R, "Ajuste manual de créditos pelo painel da revenda"}}},
      {"ajuste representante -", creditos::AjusteRepresentante(S, R, -2),
       {{S, S, 2, "manual", R, "Ajuste manual de créditos pelo painel da revenda"},
        {R, S, -2, "manual", R, "Ajuste manual de créditos pelo painel da revenda"}}},
      {"exclusao representante", creditos::EstornoExclusaoRepresentante(S, R, 9),
       {{R, S, -9, "estorno", R, "Estorno por exclusão de representante " + R + " (9 crédito(s))"},
        {S, S, 9, "estorno", R, "Estorno por exclusão de representante " + R + " (9 crédito(s))"}}},
      {"exclusao representante sem saldo", creditos::EstornoExclusaoRepresentante(S, R, -1), {}},
      {"compra loja", creditos::CompraPacote(S, R, "a@b.c", 50),
       {{S, "", 50, "compra", R, "Compra pacote de créditos — pedido " + R + " — email a@b.c"}}},
      {"recarga", creditos::RecargaAprovada(S, R, 110),
       {{S, "", 110, "compra", R, "recarga aprovada pelo admin"}}},
      {"iniciais revenda", creditos::CreditosIniciaisRevenda(S, 20, ""),
       {{S, "", 20, "manual", "", "Créditos iniciais na criação da revenda"}}},
      {"iniciais revenda nota", creditos::CreditosIniciaisRevenda(S, 20, "bem-vindo"),
       {{S, "", 20, "manual", "", "bem-vindo"}}},
      {"ajuste admin +", creditos::AjusteAdmin(S, 8, ""),
       {{S, "", 8, "manual", "", "Ajuste manual pelo admin"}}},
      {"ajuste admin -", creditos::AjusteAdmin(S, -8, "corte"),
       {{S, "", -8, "estorno", "", "corte"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got.ok()) << c.got.error().message;
    // The comparison covers row order too: the giving side comes first in an initial transfer and
    // in a representative's removal.
    EXPECT_EQ(*c.got, c.want);
  }
}

// int64_t reaches one further below zero than above, so -kMin has no representation. These
// builders must negate the amount for one of their rows and have to return an error instead.
TEST(Lancamentos, AmountsWhoseNegationOverflowsAreRefused) {
  EXPECT_FALSE(creditos::CriacaoCliente(S, R, "x", kMin, "", 30).ok());
  EXPECT_FALSE(creditos::AjusteConexoes(S, R, kMin).ok());
  EXPECT_FALSE(creditos::CreditosIniciaisRepresentante(S, R, "x", kMin).ok());
  EXPECT_FALSE(creditos::AjusteRepresentante(S, R, kMin).ok());
  // kMax is the largest amount that can still be negated, so it must be accepted.
  auto ok = creditos::AjusteConexoes(S, R, kMax);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[0].valor, -kMax);
  EXPECT_EQ((*ok)[0].observacao, "Ajuste de conexões do cliente " + R + ": +9223372036854775807");
}

// ------------------------------------------------------------- database

utils::Deadline Soon() { return utils::Deadline::In(std::chrono::seconds(30)); }

// Unlike the tables above, these tests book through SQL. S is a reseller, R its representative,
// and the third account an admin with no row in revendas or representantes.
class Ledger : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testsupport::MigratedDatabase();
    // The cap of 7.6 is fractional on purpose: it must be read as 8. The representative's row
    // names no cap, and the tests expect 0 for it.
    db_->Exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES "
              "('" + S + "', 'Rev', 'rev', 'h', 'revenda'), "
              "('" + R + "', 'Rep', 'rep', 'h', 'representante'), "
              "('33333333-3333-3333-3333-333333333333', 'Adm', 'adm', 'h', 'admin');"
              "INSERT INTO revendas (id, limite_credito) VALUES ('" + S + "', 7.6);"
              "INSERT INTO representantes (id, revenda_id) VALUES ('" + R + "', '" + S + "');");
  }
  database::Pool& P() { return *db_->Pool(); }
  std::string Q(const std::string& sql) { return testsupport::Scalar(db_->Name(), sql); }
  std::unique_ptr<testsupport::TestDatabase> db_;
};

TEST_F(Ledger, BookAndRead) {
  // The balances are read inside the transaction that booked the rows, which sees its own writes
  // before the commit.
  auto st = P().Tx(Soon(), [&](pqxx::work& tx) {
    auto t = creditos::LockUsuario(tx, S);
    EXPECT_TRUE(t.ok() && t->existe && !t->deletado && t->ativo && t->perfil == "revenda");
    EXPECT_TRUE(creditos::BookCreditosIniciaisRevenda(tx, S, 100, "").ok());
    EXPECT_TRUE(creditos::BookCreditosIniciaisRepresentante(tx, S, R, "rep", 30).ok());
    EXPECT_TRUE(creditos::BookCriacaoCliente(tx, R, R, "c", 4, "", 30).ok());
    auto rev = creditos::GetCreditoInfo(tx, S, creditos::Conta::Revenda);
    EXPECT_TRUE(rev.ok());
    // 100 opening credits less the 30 passed to R.
    EXPECT_EQ(rev->Saldo, 70);
    EXPECT_EQ(rev->Limite, 8);  // numeric cap read as a rounded bigint
    auto rep = creditos::GetCreditoInfo(tx, R, creditos::Conta::Representante);
    EXPECT_TRUE(rep.ok());
    // The 30 received less 4 for the client's connections.
    EXPECT_EQ(rep->Saldo, 26);
    EXPECT_EQ(rep->Limite, 0);
  });
  ASSERT_TRUE(st.ok()) << st.error().message;
  // The transfer rows are also 'manual' but carry a counterpart and a reference. Only the
  // reseller's opening credit has neither, which shows that empty strings are stored as NULL.
  EXPECT_EQ(Q("SELECT count(*) FROM transacoes_credito WHERE de_usuario_id IS NULL "
              "AND referencia_id IS NULL AND tipo = 'manual'"), "1");
  // The view must agree with GetCreditoInfo once the transaction has committed.
  EXPECT_EQ(Q("SELECT saldo_creditos FROM v_revendas_saldo WHERE id = '" + S + "'"), "70");
}

// Having an account is not enough: the row for the requested kind must exist, otherwise the read
// is an error and not a balance of zero.
TEST_F(Ledger, AccountsWithoutTheirRowHaveNoCreditInfo) {
  auto st = P().Tx(Soon(), [&](pqxx::work& tx) {
    auto adm = creditos::GetCreditoInfo(tx, "33333333-3333-3333-3333-333333333333",
                                        creditos::Conta::Revenda);
    EXPECT_FALSE(adm.ok());
    if (!adm.ok()) EXPECT_EQ(adm.error().message, "getCreditoInfo: sem registro de revenda");
    auto rev_as_rep = creditos::GetCreditoInfo(tx, S, creditos::Conta::Representante);
    EXPECT_FALSE(rev_as_rep.ok());
    // An unknown but well-formed id is a successful answer with existe false, so callers have to
    // test that field.
    auto none = creditos::LockUsuario(tx, "44444444-4444-4444-4444-444444444444");
    EXPECT_TRUE(none.ok() && !none->existe);
  });
  ASSERT_TRUE(st.ok());
  // The malformed id gets its own transaction because PostgreSQL aborts a transaction after a
  // failed statement. 22P02 is its SQLSTATE for invalid text input, passed on as the error code.
  auto bad = P().Tx(Soon(), [&](pqxx::work& tx) {
    auto r = creditos::LockUsuario(tx, "NOT-A-UUID");
    EXPECT_FALSE(r.ok());
    if (!r.ok()) EXPECT_EQ(r.error().code, "22P02");
  });
  (void)bad;
}

// The balance read after the lock sees what the previous holder committed:
// two spenders of the last 10 credits cannot both pass.
TEST_F(Ledger, LockSerializesSpenders) {
  // Committed before either thread starts, so both work from the same 10 credits.
  ASSERT_TRUE(P().Tx(Soon(), [&](pqxx::work& tx) {
                   (void)creditos::BookCreditosIniciaisRevenda(tx, S, 10, "");
                 }).ok());
  // Declared before the futures, whose destructors wait for their tasks, so the promises outlive
  // the threads that use them.
  std::promise<void> locked;
  std::promise<void> release;
  // std::launch::async is required: a deferred task would not run until get(), and the wait for
  // locked would never end.
  auto first = std::async(std::launch::async, [&] {
    return P().Tx(Soon(), [&](pqxx::work& tx) {
      (void)creditos::LockUsuario(tx, S);
      auto info = creditos::GetCreditoInfo(tx, S, creditos::Conta::Revenda);
      // A spend of 8 equals the cap (7.6 read as 8) and is within the balance of 10, so it passes
      // and leaves 2.
      bool ok = info.ok() && !creditos::validarCredito(info->Saldo, info->Limite, 8);
      if (ok) (void)creditos::BookCriacaoCliente(tx, S, R, "a", 8, "", 30);
      // Signalled after the booking but before the lambda returns, so the transaction is still
      // open and holds the lock.
      locked.set_value();
      release.get_future().wait();
      return ok;
    });
  });
  locked.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    return P().Tx(Soon(), [&](pqxx::work& tx) {
      (void)creditos::LockUsuario(tx, S);
      // The balance is read in a statement after the lock. Under read committed, the default of
      // pqxx::work, that statement gets a new snapshot and sees the first spender's commit.
      auto info = creditos::GetCreditoInfo(tx, S, creditos::Conta::Revenda);
      // A cap of 0 means none, so only the balance can refuse here. "erro" keeps a failed read
      // from passing for an admission.
      return info.ok() ? creditos::validarCredito(info->Saldo, 0, 8) : std::string("erro");
    });
  });
  // The timeout shows that the second spender is held up while the first transaction is open, so
  // this check must come before the release.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(*a);
  ASSERT_TRUE(b->has_value());
  // 10 less the committed 8 leaves 2, too little for another 8.
  EXPECT_EQ(**b, Insuf("2", "8"));
}

}  // namespace
