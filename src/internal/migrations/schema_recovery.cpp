#include "internal/migrations/schema_sql.hpp"

namespace migrations::sql {

// Per-account bounds of password recovery: how many codes were issued and
// how many wrong codes were tried, each in a window that starts at its first
// event. Kept in the database so the bounds hold across restarts and
// processes; a row goes with its account.
const std::string_view kRecoveryBounds = R"sql(
CREATE TABLE IF NOT EXISTS recuperacao_limites (
    usuario_id    uuid PRIMARY KEY REFERENCES usuarios(id) ON DELETE CASCADE,
    codigos       integer     NOT NULL DEFAULT 0,
    codigos_desde timestamptz NOT NULL DEFAULT now(),
    falhas        integer     NOT NULL DEFAULT 0,
    falhas_desde  timestamptz NOT NULL DEFAULT now()
);
)sql";

}  // namespace migrations::sql
