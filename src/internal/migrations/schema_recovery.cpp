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

// An account that is disabled or deleted loses its unused recovery codes at
// that moment, on whichever road it happens (panels, import, cluster
// copy): enabling it again brings none of them back.
const std::string_view kRecoveryVoidOnDisable = R"sql(
CREATE OR REPLACE FUNCTION trg_fn_tokens_conta_desativada() RETURNS trigger
LANGUAGE plpgsql SET search_path = public, pg_temp AS $fn$
BEGIN
    UPDATE tokens SET usado_em = now()
     WHERE usuario_id = NEW.id AND tipo = 'reset_senha' AND usado_em IS NULL;
    RETURN NULL;
END
$fn$;

DROP TRIGGER IF EXISTS trg_usuarios_desativada_tokens ON usuarios;
CREATE TRIGGER trg_usuarios_desativada_tokens
    AFTER UPDATE OF ativo, deletado_em ON usuarios
    FOR EACH ROW
    WHEN ((OLD.ativo AND NOT NEW.ativo) OR (OLD.deletado_em IS NULL AND NEW.deletado_em IS NOT NULL))
    EXECUTE FUNCTION trg_fn_tokens_conta_desativada();

-- Codes of accounts already disabled or deleted are void from now on too.
UPDATE tokens t SET usado_em = now()
  FROM usuarios u
 WHERE u.id = t.usuario_id AND t.tipo = 'reset_senha' AND t.usado_em IS NULL
   AND (NOT u.ativo OR u.deletado_em IS NOT NULL);
)sql";

}  // namespace migrations::sql
