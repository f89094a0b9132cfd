// Script 5: what the money and account rules need beyond script 1.
#include "internal/migrations/schema_sql.hpp"

namespace migrations::sql {

// A client created without a plan still gets a subscription for its days
// (the tunnel admits only clients with a live subscription), so a
// subscription may carry no plan. The ledger is read per client (what was
// booked for a client and not yet refunded), by referencia_id.
const std::string_view kMoneyRules = R"sql(
ALTER TABLE assinaturas_clientes ALTER COLUMN plano_id DROP NOT NULL;
CREATE INDEX IF NOT EXISTS idx_transacoes_referencia ON transacoes_credito (referencia_id)
    WHERE referencia_id IS NOT NULL;
)sql";

}  // namespace migrations::sql
