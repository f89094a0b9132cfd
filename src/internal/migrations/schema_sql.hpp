#pragma once
// The SQL texts of the schema, split by topic. Definitions that a later
// script restates are kept in one place, so both scripts say the same thing.
#include <string_view>

namespace migrations::sql {

// Script 1 pieces (in the order script 1 runs them).
extern const std::string_view kEnums;
extern const std::string_view kAccounts;      // usuarios, sessions, sessoes, tokens, auditoria
extern const std::string_view kSelling;       // revendas ... assinaturas_clientes
extern const std::string_view kMoney;         // ledger, packages, orders, payments, gateways
extern const std::string_view kSettings;      // configuracoes and every seed row
extern const std::string_view kOtherViews;    // views that script 2 does not restate
extern const std::string_view kOtherFunctions;

// Restated identically by script 2.
extern const std::string_view kUserSubscriptions;  // assinaturas_usuarios + indexes (IF NOT EXISTS)
extern const std::string_view kAuditTriggerFn;
extern const std::string_view kAuditTrigger;       // guarded: created only when missing
extern const std::string_view kFnAssinaturaAtiva;
extern const std::string_view kSubscriptionViews;  // v_revendas_saldo, v_representantes_saldo,
                                                   // v_assinaturas_usuarios_ativas (drop + create)
extern const std::string_view kDashboard;          // mv_metricas_dashboard (drop, create, refresh)
extern const std::string_view kRefreshDashboardFn;

// Cluster scripts.
extern const std::string_view kCluster;
extern const std::string_view kClusterMetricsUpsert;
extern const std::string_view kFnClusterCleanup;  // follows both cluster scripts

// Script 5: reads at scale (running ledger totals, grouped views, indexes).
extern const std::string_view kRunningBalances;  // saldos_credito, its trigger and its first fill
extern const std::string_view kReadIndexes;
extern const std::string_view kScaleViews;  // v_revendas_saldo, v_representantes_saldo, v_clientes_ativos
// Script 6: subscriptions without a plan, the ledger read per client.
extern const std::string_view kMoneyRules;
// Script 7: the login a paid store order gave, pending orders by login.
extern const std::string_view kStoreLogins;
// Script 8: per-account bounds of password recovery.
extern const std::string_view kRecoveryBounds;
// Script 9: an account disabled or deleted loses its recovery codes.
extern const std::string_view kRecoveryVoidOnDisable;

}  // namespace migrations::sql
