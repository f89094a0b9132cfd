/*
 * Brings a database up to a given list of scripts, doing nothing for versions it already has on
 * record. A run first creates the control table, then rejects a list with repeated neighbours,
 * then takes the entries in list order and stops at the first error. What was applied before that
 * error stays recorded, so the next start resumes at the script that failed. Versions alone decide
 * what is skipped: changing the text or name of an applied entry has no effect on that database,
 * and a schema change needs a new version.
 */
#include "internal/migrations/migrations.hpp"

#include <string>

#include "internal/migrations/schema_sql.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"

namespace migrations {

namespace {

// Puts nothing between the parts, so each SQL piece must end its last statement with a semicolon,
// or it runs into the next piece.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

std::string Label(const Migration& m) { return utils::Format("%03d_%s", m.version, m.name.c_str()); }

// The lock belongs to the transaction and PostgreSQL releases it at commit or rollback. There is
// no unlock to call, and each transaction has to take it again.
const std::string kLockSql = "SELECT pg_advisory_xact_lock(" + std::to_string(kAdvisoryLockKey) + ")";

// Must come before ApplyOne, which reads schema_migrations. The IF NOT EXISTS forms make it
// harmless on later starts.
utils::Status Prepare(database::Pool& pool) {
  // Both steps run under the lock so that concurrent first starts do not
  // race on creating the same objects.
  const char* stage = "[migrations] criar tabela de controle: ";
  auto st = pool.Tx(utils::Deadline::Never(), [&](pqxx::work& w) {
    w.exec(kLockSql);
    w.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        " version integer PRIMARY KEY,"
        " name varchar(100) NOT NULL,"
        " applied_at timestamp NOT NULL DEFAULT now())");
    // The lambda changes `stage` by reference, so the error built after Tx names the step that was
    // running.
    stage = "[migrations] pgcrypto: ";
    w.exec("CREATE EXTENSION IF NOT EXISTS pgcrypto");
  });
  if (!st.ok()) return st.error().Wrap(stage);
  return utils::Status::Ok();
}

enum class Outcome { kSkipped, kApplied };

utils::Result<Outcome> ApplyOne(database::Pool& pool, const Migration& m) {
  const std::string label = Label(m);
  std::string stage = label + ": verificar status: ";
  auto res = pool.Tx(utils::Deadline::Never(), [&](pqxx::work& w) {
    w.exec(kLockSql);
    // Looked up only after the lock is held. Checked earlier, two servers could both find the
    // version missing and both run its script.
    auto rows = w.exec_params("SELECT 1 FROM schema_migrations WHERE version = $1", m.version);
    if (!rows.empty()) return Outcome::kSkipped;
    utils::Logf("[migrations] aplicando %s...", label.c_str());
    stage = label + " falhou: ";
    // Sent without parameters because a script holds several statements, which exec_params does
    // not accept. Statements that PostgreSQL bars from a transaction block, such as CREATE INDEX
    // CONCURRENTLY, cannot be used in a script.
    w.exec(m.script);
    stage = label + ": registrar como aplicada: ";
    // The name column holds 100 characters. A longer name fails here and rolls the script back
    // with it.
    w.exec_params("INSERT INTO schema_migrations (version, name) VALUES ($1, $2)", m.version,
                  m.name);
    return Outcome::kApplied;
  });
  // `stage` holds the last step reached: a script error in version 5 reads "[migrations]
  // 005_leituras_em_escala falhou: " and then the cause.
  if (!res.ok()) return res.error().Wrap("[migrations] " + stage);
  return *res;
}

}  // namespace

const std::vector<Migration>& All() {
  static const std::vector<Migration> list = [] {
    using namespace sql;
    std::vector<Migration> l;
    l.push_back({1, "schema_completo",
                 Join({kEnums, kAccounts, kSelling, kUserSubscriptions, kMoney, kSettings,
                       kAuditTriggerFn, kAuditTrigger, kDashboard, kSubscriptionViews, kOtherViews,
                       kFnAssinaturaAtiva, kRefreshDashboardFn, kOtherFunctions})});
    // These pieces also belong to version 1, so a new database runs them twice and their SQL must
    // accept objects that already exist.
    l.push_back({2, "schema_v2_2_0",
                 Join({kUserSubscriptions, kAuditTriggerFn, kAuditTrigger, kFnAssinaturaAtiva,
                       kSubscriptionViews, kDashboard, kRefreshDashboardFn})});
    l.push_back({3, "cluster", Join({kCluster, kFnClusterCleanup})});
    // kClusterMetricsUpsert drops the cleanup function that version 3 created. With the two parts
    // swapped, the plain CREATE FUNCTION would fail on the existing one.
    l.push_back({4, "cluster_metrics_upsert", Join({kClusterMetricsUpsert, kFnClusterCleanup})});
    l.push_back({5, "leituras_em_escala", Join({kRunningBalances, kReadIndexes, kScaleViews})});
    l.push_back({6, "regras_creditos_assinaturas", Join({kMoneyRules})});
    l.push_back({7, "logins_da_loja", Join({kStoreLogins})});
    l.push_back({8, "limites_recuperacao", Join({kRecoveryBounds})});
    l.push_back({9, "codigos_na_desativacao", Join({kRecoveryVoidOnDisable})});
    return l;
  }();
  return list;
}

// Compares each entry with the one before it, so equal versions are found when they are adjacent,
// as in a list sorted by version: 1, 2, 2 fails at i = 2. Empty and one-entry lists pass. Without
// this check the second entry would find the first one's row and be skipped without an error.
utils::Status checkDuplicates(const std::vector<Migration>& list) {
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].version == list[i - 1].version) {
      return utils::Error(utils::Format("[migrations] versão duplicada: %d (%s e %s)",
                                        list[i].version, list[i - 1].name.c_str(),
                                        list[i].name.c_str()));
    }
  }
  return utils::Status::Ok();
}

utils::Status Run(database::Pool& pool, const std::vector<Migration>& list) {
  if (auto st = Prepare(pool); !st.ok()) return st;
  if (auto st = checkDuplicates(list); !st.ok()) return st;
  for (const auto& m : list) {
    auto res = ApplyOne(pool, m);
    if (!res.ok()) return res.error();
    if (*res == Outcome::kSkipped) {
      utils::Logf("[migrations] %s já aplicada, pulando", Label(m).c_str());
    } else {
      utils::Logf("[migrations] %s OK", Label(m).c_str());
    }
  }
  return utils::Status::Ok();
}

utils::Status RunAll(database::Pool& pool) { return Run(pool, All()); }

}  // namespace migrations
