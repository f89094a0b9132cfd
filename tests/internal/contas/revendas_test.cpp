// Reseller and representative accounts: what each caller's policy record
// writes, read back from PostgreSQL.
#include "internal/contas/revendas.hpp"

#include <gtest/gtest.h>

#include "database/tx.hpp"
#include "support/migrated_db.hpp"
#include "support/sql.hpp"

namespace {

using testsupport::Scalar;

// SetUp inserts kAdmin and kRevenda. kRep is only handed to the policy that takes the caller's id.
const char* kAdmin = "00000000-0000-4000-8000-0000000000a1";
const char* kRevenda = "00000000-0000-4000-8000-0000000000b1";
const char* kRep = "00000000-0000-4000-8000-0000000000c1";
const char* kHash = "$argon2id$v=19$m=65536,t=3,p=2$c2FsdA$a2V5";

// GoogleTest builds a new fixture for each test, so SetUp prepares the accounts again every time.
// Writes go through Tx or E, and Q then reads the stored columns, so the checks rest on the tables
// and not only on returned values.
class ContasPainel : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testsupport::MigratedDatabase();
    // The delete comes first so that a test starts with exactly these two accounts. The revendas
    // row names neither cap nor flag, which leaves both at their column defaults for the import
    // test.
    db_->Exec(std::string("DELETE FROM usuarios;") +
              "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES "
              "('" + kAdmin + "', 'A', 'admin', 'h', 'admin'), ('" + kRevenda + "', 'R', 'rev', 'h', 'revenda');"
              "INSERT INTO revendas (id) VALUES ('" + kRevenda + "');");
  }

  std::string Q(const std::string& sql) { return Scalar(db_->Name(), sql); }
  void E(const std::string& sql) { db_->Exec(sql); }

  template <class F>
  auto Tx(F&& fn) {
    // The deadline is computed per call, so every transaction gets its own 20 seconds.
    return database::TxResult(*db_->Pool(), utils::Deadline::In(std::chrono::seconds(20)), std::forward<F>(fn));
  }

  // A representative of kRevenda written by the policy, with a web session.
  std::string Representante(const contas::PoliticaConta& p, const std::string& login) {
    // A policy without id_do_chamador gets an empty id, so callers must go on with the returned id
    // and not with kRep.
    contas::ContaNova c{p.id_do_chamador ? kRep : "", "Rep " + login, login, "", kHash, "representante", kRevenda};
    // The return type is spelled out because the lambda returns a Result on some paths and a bare
    // error on another, which deduction would reject.
    auto id = Tx([&](pqxx::work& w) -> utils::Result<std::string> {
      auto r = contas::InserirConta(w, p, c);
      if (!r.ok()) return r;
      // The account row must exist first, since its returned id keys this one. The 7 is the credit
      // cap that later checks read back.
      auto st = contas::InserirRepresentante(w, *r, kRevenda, 7);
      if (!st.ok()) return st.error();
      return r;
    });
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
    // Without a live session here, the later count of 0 after a deactivation would prove nothing.
    // The login in the session id keeps the ids distinct.
    E("INSERT INTO sessions (id, user_id, expires_at) VALUES ('s-" + login + "', '" + *id +
      "', now() + interval '1 day')");
    return *id;
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
};

TEST_F(ContasPainel, CreationAndDeactivationPerPolicy) {
  struct Case {
    const char* nome;
    const contas::PoliticaConta& politica;
    const char* criado_por;  // usuarios.criado_por after the creation
    const char* ativo_rep;   // representantes.ativo after a deactivation
  };
  const std::vector<Case> cases = {
      {"admin", contas::ContaPeloAdmin(), "NULL", "t"},
      {"revenda", contas::ContaPelaRevenda(), kRevenda, "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nome);
    // Removes the previous case's representative, so that kRep can be inserted again.
    E("DELETE FROM usuarios WHERE perfil = 'representante'");
    const std::string id = Representante(c.politica, std::string("rep_") + c.nome);
    if (c.politica.id_do_chamador) EXPECT_EQ(id, kRep);
    // concat_ws skips nulls, so a null criado_por is turned into the word NULL to keep its place.
    // The admin case reads "NULL|7|t|t". The join gives no row unless both tables were written.
    EXPECT_EQ(Q("SELECT concat_ws('|', coalesce(criado_por::text, 'NULL'), r.limite_credito, r.ativo, u.ativo) "
                "FROM usuarios u JOIN representantes r ON r.id = u.id WHERE u.id = '" + id + "'"),
              std::string(c.criado_por) + "|7|t|t");

    // A taken login is a conflict on every road.
    auto dup = Tx([&](pqxx::work& w) {
      // A second id leaves the login as the only value that collides, so the conflict cannot come
      // from the primary key.
      const std::string outro = c.politica.id_do_chamador ? "00000000-0000-4000-8000-0000000000c2" : "";
      return contas::InserirConta(w, c.politica,
                                  contas::ContaNova{outro, "X", std::string("rep_") + c.nome, "", kHash,
                                                    "representante", kRevenda});
    });
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().code, contas::kCodigoConflito);

    // Deactivation: the sessions end on every road; the representantes row
    // follows by policy.
    auto st = Tx([&](pqxx::work& w) {
      return contas::AtualizarConta(w, c.politica, id, "representante", std::string("Novo"), false);
    });
    ASSERT_TRUE(st.ok()) << st.error().message;
    // Name and flag are changed by one call and read together: "Novo|f|t" for the admin,
    // "Novo|f|f" for the reseller.
    EXPECT_EQ(Q("SELECT concat_ws('|', u.nome, u.ativo, r.ativo) FROM usuarios u JOIN representantes r "
                "ON r.id = u.id WHERE u.id = '" + id + "'"),
              std::string("Novo|f|") + c.ativo_rep);
    EXPECT_EQ(Q("SELECT count(*) FROM sessions WHERE user_id = '" + id + "'"), "0");
  }
}

TEST_F(ContasPainel, RenewalAndCancellationFollowThePolicy) {
  struct Case {
    const char* nome;
    const contas::PoliticaConta& politica;
    // Compared as it stands with the observacao of the row that was picked, and used again to
    // restore that note after the renewal.
    const char* renovada;  // "note|status|actor set" of the renewed row
    const char* apos;      // status:note of every row by expiry, then representantes.ativo
  };
  // The admin policy picks the latest expiry that is not cancelled, day 20 over days 9 and 5. The
  // reseller policy picks the active row although it expires first. On deletion the admin policy
  // cancels and re-notes the three open rows, while the reseller policy keeps the notes and leaves
  // the blocked row blocked.
  const std::vector<Case> cases = {
      {"admin", contas::ContaPeloAdmin(), "bloqueada",
       "cancelado:excluída,cancelado:excluída,cancelado:excluída,cancelado:velha|t"},
      {"revenda", contas::ContaPelaRevenda(), "ativa",
       "cancelado:ativa,cancelado:expirada,bloqueado:bloqueada,cancelado:velha|f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nome);
    E("DELETE FROM usuarios WHERE perfil = 'representante'");
    const std::string id = Representante(c.politica, std::string("ren_") + c.nome);
    // One row per status, with the cancelled one expiring last, so a lookup by expiry alone would
    // pick the wrong row. criado_por is left out, so a value found there later was written by the
    // renewal.
    E("INSERT INTO assinaturas_usuarios (usuario_id, inicia_em, expira_em, status, observacao) VALUES "
      "('" + id + "', now(), now() + interval '5 days', 'ativo', 'ativa'), "
      "('" + id + "', now(), now() + interval '9 days', 'expirado', 'expirada'), "
      "('" + id + "', now(), now() + interval '20 days', 'bloqueado', 'bloqueada'), "
      "('" + id + "', now(), now() + interval '30 days', 'cancelado', 'velha')");
    auto achada = Tx([&](pqxx::work& w) { return contas::UltimaAssinaturaConta(w, c.politica, id); });
    ASSERT_TRUE(achada.ok() && achada->has_value());
    EXPECT_EQ(Q("SELECT observacao FROM assinaturas_usuarios WHERE id = '" + **achada + "'"), c.renovada);

    auto st = Tx([&](pqxx::work& w) {
      // Note and actor are passed under both policies; renovacao_anota decides whether they are
      // stored. The 3 must stay small: the reseller's row has to remain ahead of the one expiring
      // on day 9, because the final check lists rows by expiry.
      return contas::RenovarAssinaturaConta(w, c.politica, **achada, 3, "nota nova", std::string(kAdmin));
    });
    ASSERT_TRUE(st.ok()) << st.error().message;
    const bool anota = c.politica.renovacao_anota;
    EXPECT_EQ(Q("SELECT concat_ws('|', observacao, status, criado_por IS NOT NULL, renovado_em IS NOT NULL) "
                "FROM assinaturas_usuarios WHERE id = '" + **achada + "'"),
              std::string(anota ? "nota nova" : c.renovada) + "|ativo|" + (anota ? "t" : "f") + "|t");
    // Put the note back, so that the deletion below reads the same rows on both roads.
    E("UPDATE assinaturas_usuarios SET observacao = '" + std::string(c.renovada) + "', status = '" +
      (std::string(c.renovada) == "ativa" ? "ativo" : "bloqueado") + "' WHERE id = '" + **achada + "'");

    auto feito = Tx([&](pqxx::work& w) { return contas::ExcluirConta(w, c.politica, id, "representante", "excluída"); });
    ASSERT_TRUE(feito.ok() && *feito);
    // False sorts before true, so the cancelled row comes last whatever its expiry, and the others
    // follow by expiry.
    EXPECT_EQ(Q("SELECT concat_ws('|', string_agg(status || ':' || observacao, ',' ORDER BY observacao = 'velha', "
                "expira_em), (SELECT ativo FROM representantes WHERE id = '" + id + "')) "
                "FROM assinaturas_usuarios WHERE usuario_id = '" + id + "'"),
              c.apos);
    // Deletion keeps the usuarios row, switched off and stamped in deletado_em.
    EXPECT_EQ(Q("SELECT concat_ws('|', ativo, deletado_em IS NOT NULL) FROM usuarios WHERE id = '" + id + "'"), "f|t");
    // Repeating the deletion is no error: the call succeeds and returns false because nothing was
    // left to delete.
    feito = Tx([&](pqxx::work& w) { return contas::ExcluirConta(w, c.politica, id, "representante", "excluída"); });
    ASSERT_TRUE(feito.ok());
    EXPECT_FALSE(*feito);
  }
}

TEST_F(ContasPainel, SubscriptionRangeAndImport) {
  auto cabe = [&](const std::optional<std::string>& id, int dias) {
    auto r = Tx([&](pqxx::work& w) -> utils::Result<bool> { return contas::AssinaturaCabe(w, id, dias); });
    return r.ok() && *r;
  };
  EXPECT_TRUE(cabe(std::nullopt, 30));
  // The count fits an int but spans over five million years, beyond what a PostgreSQL timestamp
  // can hold.
  EXPECT_FALSE(cabe(std::nullopt, 2'000'000'000));
  const std::string id = Representante(contas::ContaPelaRevenda(), "faixa");
  EXPECT_TRUE(cabe(id, 30));
  // 60 days from this expiry would land in January of the year 10000.
  E("INSERT INTO assinaturas_usuarios (usuario_id, inicia_em, expira_em, status) VALUES "
    "('" + id + "', now(), '9999-12-01', 'ativo')");
  EXPECT_FALSE(cabe(id, 60)) << "the renewal runs from the latest active expiry";

  // The import replaces the flag, and the credit cap only while it is 0.
  auto run = [&](auto fn) { return db_->Pool()->Run(utils::Deadline::In(std::chrono::seconds(20)), fn); };
  auto st = run([&](pqxx::nontransaction& t) { return contas::ImportarRevenda(t, kRevenda, 50, false); });
  // The outer result is the pool's, the inner one the import's own; both have to succeed.
  ASSERT_TRUE(st.ok() && st->ok());
  // The cap is already 50, so the 80 is ignored while the flag turns true.
  st = run([&](pqxx::nontransaction& t) { return contas::ImportarRevenda(t, kRevenda, 80, true); });
  ASSERT_TRUE(st.ok() && st->ok());
  EXPECT_EQ(Q(std::string("SELECT concat_ws('|', limite_credito, ativo) FROM revendas WHERE id = '") + kRevenda + "'"),
            "50|t");
  // Here the flag comes before the cap, the reverse of ImportarRevenda. The cap stays at the 7
  // given on creation, not 9.
  st = run([&](pqxx::nontransaction& t) { return contas::ImportarRepresentante(t, id, kRevenda, false, 9); });
  ASSERT_TRUE(st.ok() && st->ok());
  EXPECT_EQ(Q("SELECT concat_ws('|', limite_credito, ativo) FROM representantes WHERE id = '" + id + "'"), "7|f");
}

}  // namespace
