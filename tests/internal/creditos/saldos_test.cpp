// The running ledger totals (saldos_credito) stay the ledger's sums while
// many transactions book, and roll back, at once.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <stdexcept>
#include <vector>

#include "internal/creditos/creditos.hpp"
#include "support/migrated_db.hpp"
#include "support/sql.hpp"

namespace {

// Deadline::In is called anew for each transaction, so the two minutes bound one transaction and
// are not shared by a whole thread's run.
utils::Deadline Soon() { return utils::Deadline::In(std::chrono::minutes(2)); }

// Fills a fixed UUID-shaped pattern: Id('b', 3) gives "b0000003-0000-4000-8000-000000000000". That
// is 36 characters and the terminator, which fits the 40-byte buffer while i has at most seven
// digits.
std::string Id(char prefix, int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c%07d-0000-4000-8000-000000000000", prefix, i);
  return buf;
}

TEST(RunningTotals, EqualTheLedgerSumsUnderConcurrentBookings) {
  auto db = testsupport::MigratedDatabase();
  // Sixteen threads make 640 attempts on just six accounts, so bookings collide on the same rows.
  // Representatives 0 and 2 belong to reseller 0, 1 and 3 to reseller 1.
  constexpr int kRevendas = 2, kReps = 4, kThreads = 16, kTxPerThread = 40;
  std::string seed;
  for (int i = 0; i < kRevendas; ++i) {
    seed += "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('" + Id('a', i) + "', 'R', 'r" +
            std::to_string(i) + "', 'h', 'revenda'); INSERT INTO revendas (id) VALUES ('" + Id('a', i) + "');";
  }
  for (int i = 0; i < kReps; ++i) {
    seed += "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('" + Id('b', i) + "', 'P', 'p" +
            std::to_string(i) + "', 'h', 'representante'); INSERT INTO representantes (id, revenda_id) VALUES ('" +
            Id('b', i) + "', '" + Id('a', i % kRevendas) + "');";
  }
  db->Exec(seed);
  auto& pool = *db->Pool();

  std::vector<std::future<int>> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.push_back(std::async(std::launch::async, [&pool, w] {
      std::mt19937 rng(static_cast<unsigned>(w));
      int committed = 0;
      for (int k = 0; k < kTxPerThread; ++k) {
        const int rep_index = static_cast<int>(rng() % kReps);
        // The reseller index repeats the seed's i % kRevendas; another pairing would book against
        // a reseller that does not own the representative.
        const std::string rep = Id('b', rep_index), rev = Id('a', rep_index % kRevendas);
        const int kind = static_cast<int>(rng() % 3);
        const bool undo = rng() % 5 == 0;
        const int64_t n = 1 + static_cast<int64_t>(rng() % 9);
        auto st = pool.Tx(Soon(), [&](pqxx::work& tx) {
          // Lock order: the reseller before its representative.
          (void)creditos::LockUsuario(tx, rev);
          (void)creditos::LockUsuario(tx, rep);
          utils::Status b;
          // The adjustment is either a grant of 10 to 90 or a taking of 1 to 9, so both signs
          // reach the totals.
          if (kind == 0) b = creditos::BookAjusteAdmin(tx, rev, rng() % 2 ? n * 10 : -n, "");
          if (kind == 1) b = creditos::BookCreditosIniciaisRepresentante(tx, rev, rep, "p", n);
          if (kind == 2) b = creditos::BookCriacaoCliente(tx, rep, rep, "c", n, "", 30);
          // Leaving by exception keeps a refused booking from being committed and counted.
          if (!b.ok()) throw std::runtime_error(b.error().message);
          // This throw comes after a booking that succeeded, so ledger rows and totals already
          // changed must roll back together.
          if (undo) throw std::runtime_error("desfeito");
        });
        if (st.ok()) ++committed;
      }
      return committed;
    }));
  }
  int committed = 0;
  // get() waits for its thread, so the reads below start after the last booking has ended.
  for (auto& w : workers) committed += w.get();
  // More than 320 of the 640 must commit. About one in five is undone on purpose; the rest of the
  // margin leaves room for refused bookings.
  ASSERT_GT(committed, kThreads * kTxPerThread / 2);

  EXPECT_EQ(testsupport::Scalar(db->Name(), "SELECT count(*) FROM transacoes_credito") != "0", true);
  // Entries of 30 and -4 must give saldo 26, recebido 30 and consumido 4. The FULL JOIN keeps
  // accounts found on one side alone, and IS DISTINCT FROM counts their nulls as differences.
  EXPECT_EQ(testsupport::Scalar(
                db->Name(),
                "SELECT count(*) FROM (SELECT para_usuario_id, sum(valor) AS saldo,"
                " COALESCE(sum(valor) FILTER (WHERE valor > 0), 0) AS recebido,"
                " COALESCE(sum(abs(valor)) FILTER (WHERE valor < 0), 0) AS consumido"
                " FROM transacoes_credito GROUP BY para_usuario_id) l"
                " FULL JOIN saldos_credito t ON t.usuario_id = l.para_usuario_id"
                " WHERE l.saldo IS DISTINCT FROM t.saldo OR l.recebido IS DISTINCT FROM t.recebido"
                " OR l.consumido IS DISTINCT FROM t.consumido"),
            "0");
  // The balance rule's own read (the plain sum) and the views agree.
  auto st = pool.Tx(Soon(), [&](pqxx::work& tx) {
    for (int i = 0; i < kRevendas + kReps; ++i) {
      const bool is_rev = i < kRevendas;
      const std::string id = is_rev ? Id('a', i) : Id('b', i - kRevendas);
      auto saldo = creditos::Saldo(tx, id);
      // A failed ASSERT returns from the lambda, not from the test, so the status check below
      // still runs.
      ASSERT_TRUE(saldo.ok());
      auto view = tx.exec_params(std::string("SELECT saldo_creditos::bigint FROM ") +
                                     (is_rev ? "v_revendas_saldo" : "v_representantes_saldo") + " WHERE id = $1",
                                 id);
      ASSERT_EQ(view.size(), 1u);
      EXPECT_EQ(view[0][0].as<int64_t>(), *saldo) << id;
    }
  });
  ASSERT_TRUE(st.ok()) << st.error().message;
}

}  // namespace
