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

// Script 7: a paid plan order records the login its account was given
// (its own, or a free variant when another account took it meanwhile); the
// pending orders' logins are looked up by every account creation.
const std::string_view kStoreLogins = R"sql(
ALTER TABLE pedidos_planos_publicos ADD COLUMN IF NOT EXISTS usuario_entregue varchar(50);
UPDATE pedidos_planos_publicos pp SET usuario_entregue = u.usuario
    FROM usuarios u WHERE u.id = pp.usuario_criado_id AND pp.usuario_entregue IS NULL;
CREATE INDEX IF NOT EXISTS idx_pedidos_planos_pub_usuario_pendente ON pedidos_planos_publicos (usuario)
    WHERE status = 'pendente';
)sql";

}  // namespace migrations::sql
