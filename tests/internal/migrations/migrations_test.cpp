/*
 * Runs the migration runner against real PostgreSQL databases and checks what it logs, records and
 * leaves behind. Most tests create an empty database, hand the runner the full script list or a
 * short one, then read schema_migrations and the catalog back through SQL as text. The runner
 * reports progress on stderr, so some tests capture that stream and match its exact Portuguese
 * wording; changing a log text means changing it here too. No test relies on rows left by another.
 */
#include "internal/migrations/migrations.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/migrated_db.hpp"
#include "support/pg.hpp"
#include "support/sql.hpp"

namespace {

using migrations::Migration;
using testsupport::Scalar;

// Taken from the shipped list, so a new script moves these expected counts with it; int matches
// the result of CountLines.
const int kCount = static_cast<int>(migrations::All().size());
const std::string kScripts = std::to_string(kCount);

// Counts occurrences, not lines. The search resumes one character after each hit, so overlapping
// hits count too: "aa" is found twice in "aaa".
int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(Migrations, FreshDatabaseGetsEveryScriptThenNothing) {
  testsupport::TestDatabase db;
  testing::internal::CaptureStderr();
  auto st = migrations::RunAll(*db.Pool());
  // Capture ends before the first assertion: a failing ASSERT leaves the test at once, and gtest
  // allows only one open stderr capture.
  std::string first = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(Scalar(db.Name(), "SELECT count(*) FROM schema_migrations"), kScripts);
  EXPECT_NE(first.find("[migrations] aplicando 001_schema_completo...\n"), std::string::npos);
  EXPECT_NE(first.find("[migrations] 004_cluster_metrics_upsert OK\n"), std::string::npos);
  // Script 1 must be finished before script 2 is announced. If the left text is absent, find gives
  // npos, the largest value, and the check fails.
  EXPECT_LT(first.find("001_schema_completo OK"), first.find("aplicando 002_schema_v2_2_0"));
  EXPECT_EQ(CountLines(first, " OK\n"), kCount);

  testing::internal::CaptureStderr();
  auto again = migrations::RunAll(*db.Pool());
  std::string second = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(CountLines(second, "já aplicada, pulando"), kCount);
  // "aplicando" is not contained in "aplicada", so the skip messages do not count here.
  EXPECT_EQ(CountLines(second, "aplicando"), 0);
  EXPECT_EQ(Scalar(db.Name(), "SELECT count(*) FROM schema_migrations"), kScripts);
}

TEST(Migrations, DatabaseAtVersionOneGetsTheRest) {
  testsupport::TestDatabase db;
  // A one-entry list stands for a server that stopped at version 1; cluster_nodes comes with a
  // later script.
  ASSERT_TRUE(migrations::Run(*db.Pool(), {migrations::All()[0]}).ok());
  EXPECT_EQ(Scalar(db.Name(), "SELECT to_regclass('cluster_nodes') IS NULL"), "t");
  testing::internal::CaptureStderr();
  auto st = migrations::RunAll(*db.Pool());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(CountLines(log, "já aplicada, pulando"), 1);
  EXPECT_EQ(CountLines(log, " OK\n"), kCount - 1);
  // Written out in full, so unlike kCount this list has to be extended by hand with each new
  // script.
  EXPECT_EQ(Scalar(db.Name(), "SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"),
            "1,2,3,4,5,6,7,8,9");
}

TEST(Migrations, FailingScriptLeavesNothingAndStopsTheRun) {
  testsupport::TestDatabase db;
  std::vector<Migration> list = {
      {1, "first", "CREATE TABLE a1 (x int);"},
      {2, "broken", "CREATE TABLE b1 (x int); INSERT INTO b1 VALUES (1); SELECT 1 / 0;"},
      {3, "never", "CREATE TABLE c1 (x int);"},
  };
  auto st = migrations::Run(*db.Pool(), list);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "[migrations] 002_broken falhou: division by zero");
  // The finished script 1 stays, script 2 loses even the table it had created before the division,
  // and script 3 is not reached. The casts to text give "true", where a bare boolean reads as "t".
  EXPECT_EQ(Scalar(db.Name(), "SELECT (to_regclass('a1') IS NOT NULL)::text || (to_regclass('b1') IS NULL)::text"
                              " || (to_regclass('c1') IS NULL)::text"),
            "truetruetrue");
  EXPECT_EQ(Scalar(db.Name(), "SELECT string_agg(version::text, ',') FROM schema_migrations"), "1");
}

TEST(Migrations, DuplicateVersionsStopBeforeAnyScript) {
  testsupport::TestDatabase db;
  std::vector<Migration> list = {{1, "um", "CREATE TABLE a1 (x int);"},
                                 {1, "outro", "CREATE TABLE a2 (x int);"}};
  auto st = migrations::Run(*db.Pool(), list);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "[migrations] versão duplicada: 1 (um e outro)");
  // The first entry is valid on its own, so a missing a1 shows that the whole list is checked
  // before anything runs.
  EXPECT_EQ(Scalar(db.Name(), "SELECT to_regclass('a1') IS NULL"), "t");
  EXPECT_TRUE(migrations::checkDuplicates(migrations::All()).ok());
}

TEST(Migrations, TwoServersStartingTogetherApplyEachScriptOnce) {
  testsupport::TestDatabase db;
  // A second pool gives the other thread connections of its own, as a separate server would have.
  auto second = database::Pool::New(db.Config(), utils::Deadline::In(std::chrono::seconds(10)));
  ASSERT_TRUE(second.ok());
  utils::Status a, b;
  std::thread t1([&] { a = migrations::RunAll(*db.Pool()); });
  std::thread t2([&] { b = migrations::RunAll(**second); });
  // Each thread writes only its own status, and both are read after the joins, so no lock is
  // needed.
  t1.join();
  t2.join();
  (*second)->Close();
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().message);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message);
  EXPECT_EQ(Scalar(db.Name(), "SELECT count(*) FROM schema_migrations"), kScripts);
}

TEST(Migrations, MetricsUpsertRepairsAnOlderClusterTable) {
  testsupport::TestDatabase db;
  // Stops before script 3, so the old table made below is already there when the cluster scripts
  // run.
  ASSERT_TRUE(migrations::Run(*db.Pool(), {migrations::All()[0], migrations::All()[1]}).ok());
  // An older form: no unique rule on node_id, its two old indexes, and
  // duplicate rows, two of them recorded at the same instant.
  db.Exec(
      "CREATE TABLE cluster_metrics (id uuid PRIMARY KEY DEFAULT gen_random_uuid(),"
      " node_id varchar(64) NOT NULL, cpu_pct numeric(5,2) DEFAULT 0, ram_pct numeric(5,2) DEFAULT 0,"
      " usuarios_online integer NOT NULL DEFAULT 0, carga_limite integer NOT NULL DEFAULT 100,"
      " conexoes_hoje integer NOT NULL DEFAULT 0, quedas_hoje integer NOT NULL DEFAULT 0,"
      " criados_hoje integer NOT NULL DEFAULT 0, editados_hoje integer NOT NULL DEFAULT 0,"
      " deletados_hoje integer NOT NULL DEFAULT 0, criados_total integer NOT NULL DEFAULT 0,"
      " editados_total integer NOT NULL DEFAULT 0, deletados_total integer NOT NULL DEFAULT 0,"
      " recorded_at timestamptz NOT NULL DEFAULT now());"
      "CREATE INDEX idx_cluster_metrics_node ON cluster_metrics (node_id);"
      "CREATE INDEX idx_cluster_metrics_recent ON cluster_metrics (recorded_at);"
      "INSERT INTO cluster_metrics (node_id, usuarios_online, recorded_at) VALUES"
      " ('a', 1, '2026-01-01 10:00+00'), ('a', 2, '2026-01-01 11:00+00'),"
      " ('b', 3, '2026-01-01 10:00+00'), ('b', 4, '2026-01-01 10:00+00'), ('c', 5, now());");
  auto st = migrations::RunAll(*db.Pool());
  ASSERT_TRUE(st.ok()) << st.error().message;
  // The newest row of a node survives: a keeps 2 from 11:00, not 1 from 10:00. Node b is left out
  // because its rows tie, and either may stay.
  EXPECT_EQ(Scalar(db.Name(), "SELECT string_agg(node_id || usuarios_online, ',' ORDER BY node_id)"
                              " FROM cluster_metrics WHERE node_id <> 'b'"),
            "a2,c5");
  EXPECT_EQ(Scalar(db.Name(), "SELECT count(*) FROM cluster_metrics WHERE node_id = 'b'"), "1");
  EXPECT_EQ(Scalar(db.Name(), "SELECT count(*) FROM pg_indexes WHERE indexname LIKE 'idx_cluster_metrics_%'"), "0");
  // 23505 is a unique violation: the repaired table now refuses a second row for a node.
  EXPECT_EQ(testsupport::SqlState(db.Name(), "INSERT INTO cluster_metrics (node_id) VALUES ('a')"), "23505");
  EXPECT_EQ(Scalar(db.Name(), "SELECT events_deleted FROM fn_cluster_cleanup()"), "0");
}

TEST(Migrations, TemplateHelperGivesIndependentMigratedCopies) {
  auto one = testsupport::MigratedDatabase();
  auto two = testsupport::MigratedDatabase();
  EXPECT_NE(one->Name(), two->Name());
  EXPECT_EQ(Scalar(one->Name(), "SELECT count(*) FROM schema_migrations"), kScripts);
  one->Exec("DELETE FROM configuracoes");
  EXPECT_EQ(Scalar(two->Name(), "SELECT count(*) FROM configuracoes"), "29");
}

}  // namespace
