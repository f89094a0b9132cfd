// The views of schema script 5 give the rows their first definitions gave:
// both forms run side by side over one seeded database and are compared row
// for row, and the running ledger totals they read are checked against the
// ledger itself.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/migrated_db.hpp"
#include "support/sql.hpp"

namespace {

using testsupport::Scalar;

// The definitions of scripts 1 and 2 (one subquery per reseller,
// representative and client), under other names.
const char* kOldViews = R"sql(
CREATE TEMP VIEW old_revendas_saldo AS
SELECT u.id, u.nome, u.usuario, u.email, u.ativo,
       r.limite_credito, r.dias_bonus, r.landing_page_ativa, r.criado_em,
       COALESCE(t.saldo, 0)     AS saldo_creditos,
       COALESCE(t.recebido, 0)  AS total_recebido,
       COALESCE(t.consumido, 0) AS total_consumido,
       (SELECT count(*) FROM clientes c JOIN usuarios cu ON cu.id = c.id
         WHERE c.ativo AND cu.deletado_em IS NULL
           AND (c.criado_por_id = r.id
                OR c.criado_por_id IN (SELECT rp.id FROM representantes rp WHERE rp.revenda_id = r.id))
       ) AS total_clientes,
       (SELECT count(*) FROM representantes rp WHERE rp.revenda_id = r.id AND rp.ativo) AS total_representantes,
       CASE WHEN COALESCE(t.recebido, 0) > 0
            THEN LEAST(100, GREATEST(0, round(COALESCE(t.consumido, 0) / t.recebido * 100, 1)))
            ELSE 0 END AS uso_pct,
       a.id AS assinatura_id, a.inicia_em AS assinatura_inicia_em,
       a.expira_em AS assinatura_expira_em, a.status AS status_assinatura,
       CASE WHEN a.expira_em IS NULL THEN 0
            ELSE GREATEST(0, EXTRACT(DAY FROM (a.expira_em - now()))::integer) END AS dias_restantes
  FROM revendas r
  JOIN usuarios u ON u.id = r.id
  LEFT JOIN LATERAL (
       SELECT sum(tc.valor) AS saldo,
              sum(tc.valor) FILTER (WHERE tc.valor > 0) AS recebido,
              sum(abs(tc.valor)) FILTER (WHERE tc.valor < 0) AS consumido
         FROM transacoes_credito tc WHERE tc.para_usuario_id = r.id) t ON true
  LEFT JOIN LATERAL (
       SELECT au.id, au.inicia_em, au.expira_em, au.status
         FROM assinaturas_usuarios au WHERE au.usuario_id = r.id
        ORDER BY au.expira_em DESC LIMIT 1) a ON true
 WHERE u.deletado_em IS NULL;

CREATE TEMP VIEW old_representantes_saldo AS
SELECT u.id, u.nome, u.usuario, u.email, u.ativo,
       rp.revenda_id, rp.limite_credito, rp.landing_page_ativa, rp.criado_em,
       COALESCE(t.saldo, 0)     AS saldo_creditos,
       COALESCE(t.recebido, 0)  AS total_recebido,
       COALESCE(t.consumido, 0) AS total_consumido,
       (SELECT count(*) FROM clientes c JOIN usuarios cu ON cu.id = c.id
         WHERE c.ativo AND cu.deletado_em IS NULL AND c.criado_por_id = rp.id) AS total_clientes,
       CASE WHEN COALESCE(t.recebido, 0) > 0
            THEN LEAST(100, GREATEST(0, round(COALESCE(t.consumido, 0) / t.recebido * 100, 1)))
            ELSE 0 END AS uso_pct,
       a.id AS assinatura_id, a.inicia_em AS assinatura_inicia_em,
       a.expira_em AS assinatura_expira_em, a.status AS status_assinatura,
       CASE WHEN a.expira_em IS NULL THEN 0
            ELSE GREATEST(0, EXTRACT(DAY FROM (a.expira_em - now()))::integer) END AS dias_restantes
  FROM representantes rp
  JOIN usuarios u ON u.id = rp.id
  LEFT JOIN LATERAL (
       SELECT sum(tc.valor) AS saldo,
              sum(tc.valor) FILTER (WHERE tc.valor > 0) AS recebido,
              sum(abs(tc.valor)) FILTER (WHERE tc.valor < 0) AS consumido
         FROM transacoes_credito tc WHERE tc.para_usuario_id = rp.id) t ON true
  LEFT JOIN LATERAL (
       SELECT au.id, au.inicia_em, au.expira_em, au.status
         FROM assinaturas_usuarios au WHERE au.usuario_id = rp.id
        ORDER BY au.expira_em DESC LIMIT 1) a ON true
 WHERE u.deletado_em IS NULL;


CREATE TEMP VIEW old_clientes_ativos AS
SELECT u.id, u.nome, u.usuario, u.email, u.ativo, u.criado_em,
       c.limite_conexoes, c.criado_por_id, c.criado_por_tipo,
       p.nome AS plano,
       a.inicia_em, a.expira_em, a.status AS status_assinatura,
       (SELECT count(*) FROM sessoes s WHERE s.usuario_id = u.id AND s.ativa) AS conexoes_ativas
  FROM usuarios u
  JOIN clientes c ON c.id = u.id
  LEFT JOIN planos p ON p.id = c.plano_id
  LEFT JOIN LATERAL (
       SELECT ac.inicia_em, ac.expira_em, ac.status
         FROM assinaturas_clientes ac WHERE ac.cliente_id = c.id AND ac.ativo
        ORDER BY ac.expira_em DESC LIMIT 1) a ON true
 WHERE u.deletado_em IS NULL;
)sql";

// Accounts of every role and state, clients of resellers, representatives
// and the administrator, subscriptions of every kind, ledger rows (fractions,
// negative-only accounts, none at all), live and ended sessions.
const char* kSeed = R"sql(
INSERT INTO planos (id, nome) VALUES ('d0000000-0000-4000-8000-000000000001', 'Premium'),
                                     ('d0000000-0000-4000-8000-000000000002', 'Basico');
INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil)
VALUES ('a0000000-0000-4000-8000-000000000001', 'Adm', 'v_adm', 'x', 'admin');
INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, ativo, deletado_em)
SELECT md5('rev' || g)::uuid, 'Revenda ' || g, 'v_rev' || g, 'x', 'revenda', g % 7 <> 0,
       CASE WHEN g % 19 = 0 THEN now() END FROM generate_series(1, 60) g;
INSERT INTO revendas (id, limite_credito, dias_bonus) SELECT md5('rev' || g)::uuid, g * 10, g % 3 FROM generate_series(1, 60) g;
INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, ativo, deletado_em)
SELECT md5('rep' || g)::uuid, 'Rep ' || g, 'v_rep' || g, 'x', 'representante', g % 5 <> 0,
       CASE WHEN g % 17 = 0 THEN now() END FROM generate_series(1, 40) g;
INSERT INTO representantes (id, revenda_id, ativo, limite_credito)
SELECT md5('rep' || g)::uuid, md5('rev' || (g % 25 + 1))::uuid, g % 6 <> 0, g FROM generate_series(1, 40) g;
INSERT INTO assinaturas_usuarios (usuario_id, inicia_em, expira_em, status)
SELECT md5(k || g)::uuid, now() - interval '50 days', now() + ((g % 40) - 12) * interval '1 day' + (g % 24) * interval '1 hour',
       (ARRAY['ativo', 'bloqueado', 'expirado', 'cancelado'])[g % 4 + 1]::status_assinatura
  FROM generate_series(1, 60) g, (VALUES ('rev'), ('rep')) k (k) WHERE g % 9 <> 0 AND (k = 'rev' OR g <= 40);
INSERT INTO assinaturas_usuarios (usuario_id, inicia_em, expira_em, status)
SELECT md5('rev' || g)::uuid, now() - interval '90 days', now() - interval '60 days', 'expirado'
  FROM generate_series(1, 60, 4) g;
INSERT INTO usuarios (id, nome, usuario, email, senha_hash, perfil, ativo, criado_em, deletado_em)
SELECT md5('cli' || g)::uuid, 'Cliente ' || g, 'v_cli' || g, CASE WHEN g % 3 = 0 THEN 'c' || g || '@x.com' END, 'x',
       'cliente', g % 11 <> 0, now() - g * interval '7 minutes', CASE WHEN g % 23 = 0 THEN now() END
  FROM generate_series(1, 3000) g;
INSERT INTO clientes (id, plano_id, limite_conexoes, criado_por_id, criado_por_tipo, ativo)
SELECT md5('cli' || g)::uuid,
       CASE g % 3 WHEN 0 THEN NULL WHEN 1 THEN 'd0000000-0000-4000-8000-000000000001'::uuid
                  ELSE 'd0000000-0000-4000-8000-000000000002'::uuid END,
       1 + g % 4,
       CASE WHEN g % 50 = 0 THEN 'a0000000-0000-4000-8000-000000000001'::uuid
            WHEN g % 4 = 0 THEN md5('rep' || (g % 40 + 1))::uuid ELSE md5('rev' || (g % 60 + 1))::uuid END,
       CASE WHEN g % 50 = 0 THEN 'admin' WHEN g % 4 = 0 THEN 'representante' ELSE 'revenda' END::perfil_usuario,
       g % 13 <> 0
  FROM generate_series(1, 3000) g;
INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em, status, ativo)
SELECT md5('cli' || g)::uuid, 'd0000000-0000-4000-8000-000000000001', now() - interval '30 days',
       now() + ((g % 60) - 20) * interval '1 day' + (g % 60) * interval '1 minute',
       CASE WHEN g % 8 = 0 THEN 'bloqueado' ELSE 'ativo' END::status_assinatura, g % 10 <> 0
  FROM generate_series(1, 3000) g WHERE g % 9 <> 0;
INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em, ativo)
SELECT md5('cli' || g)::uuid, 'd0000000-0000-4000-8000-000000000002', now() - interval '90 days',
       now() - interval '60 days' + (g % 5) * interval '1 hour', g % 2 = 0
  FROM generate_series(1, 3000, 3) g;
INSERT INTO transacoes_credito (para_usuario_id, valor, tipo)
SELECT md5(CASE WHEN g % 5 = 0 THEN 'rep' || (g % 40 + 1) ELSE 'rev' || (g % 55 + 1) END)::uuid,
       CASE WHEN g % 4 = 1 THEN -(g % 7) - 1 WHEN g % 31 = 0 THEN 1.5 ELSE g % 50 + 1 END,
       CASE WHEN g % 4 = 1 THEN 'consumo' ELSE 'compra' END::tipo_transacao
  FROM generate_series(1, 20000) g;
INSERT INTO transacoes_credito (para_usuario_id, valor, tipo)
VALUES (md5('rev56')::uuid, -5, 'consumo'), (md5('rev57')::uuid, 0, 'manual'),
       (md5('rev58')::uuid, 2, 'compra'), (md5('rev58')::uuid, -10, 'consumo');
UPDATE transacoes_credito SET valor = valor - 3 WHERE para_usuario_id = md5('rev3')::uuid AND valor > 40;
UPDATE transacoes_credito SET para_usuario_id = md5('rev4')::uuid WHERE para_usuario_id = md5('rev5')::uuid AND valor < 0;
DELETE FROM transacoes_credito WHERE para_usuario_id = md5('rev6')::uuid AND valor > 30;
INSERT INTO sessoes (usuario_id, ip, ativa, finalizado_em)
SELECT md5('cli' || (g % 700 + 1))::uuid, '10.0.0.1', g % 3 <> 0, CASE WHEN g % 3 = 0 THEN now() END
  FROM generate_series(1, 1500) g;
)sql";

// Works like a read-only data set: the seed is written once through Exec and stays, while whatever
// a test runs through Q is rolled back. A test may therefore change or even truncate the ledger
// inside Q without spoiling the rows the others compare.
class ScaleViews : public ::testing::Test {
 protected:
  // The seed gives an account at most two subscriptions, and these end on different days. Keep it
  // that way when adding rows: LIMIT 1 and DISTINCT ON may choose either row of a tie, and the two
  // forms of a view could then differ with neither being wrong.
  static void SetUpTestSuite() {
    db_ = testsupport::MigratedDatabase();
    // After its inserts the seed also updates ledger rows in place and moves some from one account
    // to another, so the running totals have to follow more than plain inserts before the first
    // comparison is made.
    db_->Exec(kSeed);
  }
  // Gives the seeded database up as soon as the suite is done, not at program exit.
  static void TearDownTestSuite() { db_.reset(); }
  static std::string Q(const std::string& sql) { return Scalar(db_->Name(), sql); }
  static std::unique_ptr<testsupport::TestDatabase> db_;
};
std::unique_ptr<testsupport::TestDatabase> ScaleViews::db_;

// Rows of a that b lacks plus rows of b that a lacks (duplicates counted).
std::string Difference(const std::string& a, const std::string& b) {
  // EXCEPT ALL removes one row for one row, so repeats matter: for a = {1, 1, 2} and b = {1, 2}
  // the first half leaves one row and the result is 1, where plain EXCEPT would report 0. Both
  // directions are needed, as a row that only b has is invisible to the first half. Columns are
  // matched by position and not by name, and two NULLs count as equal. Each argument is used twice
  // in a FROM, so it may be a view name or a bracketed query with an alias.
  return "SELECT count(*) FROM ((SELECT * FROM " + a + " EXCEPT ALL SELECT * FROM " + b +
         ") UNION ALL (SELECT * FROM " + b + " EXCEPT ALL SELECT * FROM " + a + ")) d";
}

TEST_F(ScaleViews, SameRowsAsTheFirstDefinitions) {
  struct Case {
    const char* view;
    // Has to be one of the names that kOldViews creates. Those views are temporary and go with the
    // rollback, so they are created again for each comparison.
    const char* old_view;
    // Fixed by the seed, so changing how many accounts it makes or marks as deleted changes this
    // figure.
    const char* rows;  // rows both give
  };
  // The figures are the seeded accounts less the deleted ones. Of 60 resellers numbers 19, 38 and
  // 57 are deleted, which leaves 57; of 40 representatives 17 and 34, which leaves 38; of 3000
  // clients each 23rd, 130 in all, which leaves 2870.
  const Case cases[] = {
      {"v_revendas_saldo", "old_revendas_saldo", "57"},
      {"v_representantes_saldo", "old_representantes_saldo", "38"},
      {"v_clientes_ativos", "old_clientes_ativos", "2870"},
  };
  for (const auto& c : cases) {
    // One transaction: both forms see the same now().
    EXPECT_EQ(Q(std::string(kOldViews) + Difference(c.view, c.old_view)), "0") << c.view;
    // Two empty views would also show no difference, so the number of rows is checked on its own.
    EXPECT_EQ(Q(std::string("SELECT count(*) FROM ") + c.view), c.rows) << c.view;
  }
}

// The client list joins each client's latest active subscription from one
// ordered pass (DISTINCT ON) instead of a look-up per client (LATERAL).
TEST_F(ScaleViews, LatestSubscriptionByPassOrByLookUp) {
  // The reference form: for each client it sorts that client's active subscriptions and takes the
  // first. ON true keeps clients that have none, with a NULL date.
  const std::string lateral =
      "(SELECT c.id, a.expira_em FROM clientes c LEFT JOIN LATERAL (SELECT s.expira_em FROM assinaturas_clientes s"
      " WHERE s.cliente_id = c.id AND s.ativo ORDER BY s.expira_em DESC LIMIT 1) a ON true)";
  // DISTINCT ON keeps the first row of each cliente_id in sort order, so expira_em DESC is what
  // makes it the latest one. cliente_id has to lead the ORDER BY, or PostgreSQL rejects the query.
  // The LEFT JOIN again keeps clients without a match.
  const std::string pass =
      "(SELECT c.id, a.expira_em FROM clientes c LEFT JOIN (SELECT DISTINCT ON (s.cliente_id) s.cliente_id,"
      " s.expira_em FROM assinaturas_clientes s WHERE s.ativo ORDER BY s.cliente_id, s.expira_em DESC) a"
      " ON a.cliente_id = c.id)";
  // The added x and y are the aliases for the bracketed queries in FROM.
  EXPECT_EQ(Q(Difference(lateral + " x", pass + " y")), "0");
  // Makes sure the comparison covered clients without an active subscription, the rows an inner
  // join would lose.
  EXPECT_EQ(Q("SELECT count(*) FROM " + pass + " y WHERE expira_em IS NULL") != "0", true);
}

// The seed reaches the cases worth comparing, so equal rows mean something.
TEST_F(ScaleViews, SeedCoversTheCases) {
  struct Case {
    const char* what;
    const char* sql;
  };
  // Examples from the seed: reseller 58 received 2 and spent 10, which is 500 percent and is
  // capped at 100. Resellers 59 and 60 have no ledger rows, as g % 55 + 1 ends at 55.
  // Representative 9 has no subscription because multiples of 9 are skipped. Client 2 gets
  // sessions 1, 701 and 1401, of which the last has ended, so two are live. Client 9 has no
  // subscription at all, and clients whose number divides by 3 have no plan.
  const Case cases[] = {
      {"clients counted through representatives",
       "SELECT count(*) > 0 FROM v_revendas_saldo v WHERE v.total_clientes > (SELECT count(*) FROM clientes c "
       "JOIN usuarios cu ON cu.id = c.id WHERE c.ativo AND cu.deletado_em IS NULL AND c.criado_por_id = v.id)"},
      {"fractional balances", "SELECT count(*) > 0 FROM v_revendas_saldo WHERE saldo_creditos <> trunc(saldo_creditos)"},
      {"account without ledger rows", "SELECT count(*) > 0 FROM v_revendas_saldo WHERE total_recebido = 0"},
      {"spent more than received", "SELECT count(*) > 0 FROM v_revendas_saldo WHERE uso_pct = 100"},
      {"no subscription", "SELECT count(*) > 0 FROM v_representantes_saldo WHERE assinatura_id IS NULL"},
      {"clients with live sessions", "SELECT count(*) > 0 FROM v_clientes_ativos WHERE conexoes_ativas > 1"},
      {"clients without an active subscription", "SELECT count(*) > 0 FROM v_clientes_ativos WHERE expira_em IS NULL"},
      {"clients without a plan", "SELECT count(*) > 0 FROM v_clientes_ativos WHERE plano IS NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(Q(c.sql), "t") << c.what;
}

TEST_F(ScaleViews, RunningTotalsAreTheLedgerSums) {
  // Adds the ledger up afresh and counts the accounts whose stored totals disagree. The FULL JOIN
  // keeps accounts found on one side only, so a total without ledger rows is noticed as well as
  // ledger rows without a total. COALESCE makes a missing side equal to zeros, so an account that
  // lost its last ledger row may keep a row of zeros.
  const std::string differ =
      "SELECT count(*) FROM (SELECT para_usuario_id, sum(valor) AS saldo,"
      " COALESCE(sum(valor) FILTER (WHERE valor > 0), 0) AS recebido,"
      " COALESCE(sum(abs(valor)) FILTER (WHERE valor < 0), 0) AS consumido"
      " FROM transacoes_credito GROUP BY para_usuario_id) l"
      " FULL JOIN saldos_credito t ON t.usuario_id = l.para_usuario_id"
      " WHERE COALESCE(l.saldo, 0) <> COALESCE(t.saldo, 0) OR COALESCE(l.recebido, 0) <> COALESCE(t.recebido, 0)"
      " OR COALESCE(l.consumido, 0) <> COALESCE(t.consumido, 0)";
  struct Case {
    const char* what;
    std::string before;  // run first, in the same (rolled back) transaction
  };
  // Each change tests a different correction. Moving reseller 7's rows to representative 1 at
  // three times their value must take the old amount from one account and add the new amount to
  // the other. Deleting the negative rows must bring the spent total down to 0. TRUNCATE does not
  // fire row triggers, so the totals need a path of their own for it.
  const Case cases[] = {
      {"after the seed", ""},
      {"row moved to another account and changed",
       "UPDATE transacoes_credito SET para_usuario_id = md5('rep1')::uuid, valor = valor * 3"
       " WHERE para_usuario_id = md5('rev7')::uuid;"},
      {"rows deleted", "DELETE FROM transacoes_credito WHERE valor < 0;"},
      {"ledger emptied", "TRUNCATE transacoes_credito;"},
  };
  // The change and the check travel in one Q call; split in two, the change would be rolled back
  // before the check could see it.
  for (const auto& c : cases) EXPECT_EQ(Q(c.before + differ), "0") << c.what;
  // Stricter than the last case above, which would accept rows of zeros: after a TRUNCATE the
  // totals table itself must be empty.
  EXPECT_EQ(Q("TRUNCATE transacoes_credito; SELECT count(*) FROM saldos_credito"), "0");
}

}  // namespace
