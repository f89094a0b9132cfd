// Schema script 5: what the panels' reads need at an operator's scale
// (100k clients, a million ledger rows). It changes how balances and counts
// are computed, never what they are:
//  - saldos_credito keeps each account's running ledger totals, written by a
//    trigger on transacoes_credito in the transaction of every ledger row
//    (the ledger stays the record; the totals are its sum, kept current);
//  - the balance views read those totals and count clients and
//    representatives in grouped passes instead of one subquery per row;
//  - v_clientes_ativos joins each client's latest active subscription and
//    live session count instead of looking them up row by row;
//  - indexes for the ledger by account, finished sessions, live accounts by
//    role and the cluster event log's order.
#include "internal/migrations/schema_sql.hpp"

namespace migrations::sql {

// The lock keeps writers off the ledger until the transaction ends, while plain reads go on. It
// must come first and share one transaction with the trigger and the fill; otherwise a row
// committed in between could be missed or counted twice. The fill empties the table and sums the
// ledger afresh, so running the script again gives the same totals. Ledger values of 100, -30 and
// -20 give saldo 50, recebido 100 and consumido 50, and saldo stays recebido minus consumido. An
// account with no ledger rows gets no row here, so readers must take a missing row as zero.
const std::string_view kRunningBalances = R"sql(
LOCK TABLE transacoes_credito IN SHARE ROW EXCLUSIVE MODE;

CREATE TABLE IF NOT EXISTS saldos_credito (
    usuario_id uuid PRIMARY KEY REFERENCES usuarios(id) ON DELETE CASCADE,
    saldo      numeric NOT NULL DEFAULT 0,
    recebido   numeric NOT NULL DEFAULT 0,
    consumido  numeric NOT NULL DEFAULT 0
);

-- A new row adds its value to its account's totals, a removed row takes it
-- back, a changed row does both.
CREATE OR REPLACE FUNCTION trg_fn_saldos_credito() RETURNS trigger
LANGUAGE plpgsql SET search_path = public, pg_temp AS $fn$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        DELETE FROM saldos_credito;
        RETURN NULL;
    END IF;
    INSERT INTO saldos_credito AS s (usuario_id, saldo, recebido, consumido)
    SELECT d.usuario_id, sum(d.sinal * d.valor),
           sum(d.sinal * GREATEST(d.valor, 0)), sum(d.sinal * GREATEST(-d.valor, 0))
      FROM (SELECT OLD.para_usuario_id, OLD.valor, -1 WHERE TG_OP <> 'INSERT'
            UNION ALL
            SELECT NEW.para_usuario_id, NEW.valor, 1 WHERE TG_OP <> 'DELETE') d (usuario_id, valor, sinal)
     GROUP BY d.usuario_id
    ON CONFLICT (usuario_id) DO UPDATE
       SET saldo = s.saldo + EXCLUDED.saldo,
           recebido = s.recebido + EXCLUDED.recebido,
           consumido = s.consumido + EXCLUDED.consumido;
    RETURN NULL;
END
$fn$;

DROP TRIGGER IF EXISTS trg_transacoes_credito_saldos ON transacoes_credito;
CREATE TRIGGER trg_transacoes_credito_saldos
    AFTER INSERT OR DELETE OR UPDATE OF para_usuario_id, valor ON transacoes_credito
    FOR EACH ROW EXECUTE FUNCTION trg_fn_saldos_credito();
DROP TRIGGER IF EXISTS trg_transacoes_credito_saldos_truncate ON transacoes_credito;
CREATE TRIGGER trg_transacoes_credito_saldos_truncate
    AFTER TRUNCATE ON transacoes_credito
    FOR EACH STATEMENT EXECUTE FUNCTION trg_fn_saldos_credito();

DELETE FROM saldos_credito;
INSERT INTO saldos_credito (usuario_id, saldo, recebido, consumido)
SELECT para_usuario_id, sum(valor),
       COALESCE(sum(valor) FILTER (WHERE valor > 0), 0),
       COALESCE(sum(abs(valor)) FILTER (WHERE valor < 0), 0)
  FROM transacoes_credito GROUP BY para_usuario_id;
)sql";

// INCLUDE (valor) lets a sum per account be answered from the index without visiting the ledger
// rows. The two partial indexes help a query just when its own condition implies theirs, so it has
// to say NOT ativa or deletado_em IS NULL. IF NOT EXISTS compares names, not definitions: a
// changed index needs a new name or a drop first.
const std::string_view kReadIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_transacoes_para_valor ON transacoes_credito (para_usuario_id) INCLUDE (valor);
CREATE INDEX IF NOT EXISTS idx_sessoes_finalizado ON sessoes (finalizado_em) WHERE NOT ativa;
CREATE INDEX IF NOT EXISTS idx_usuarios_perfil_vivos ON usuarios (perfil, criado_em) INCLUDE (ativo) WHERE deletado_em IS NULL;
CREATE INDEX IF NOT EXISTS idx_cluster_events_created ON cluster_events (created_at);
)sql";

// Clients are grouped before the join, so other joins cannot multiply the counts. For a revenda
// the two branches add up: 3 clients of its own and 2 made by its representatives give 5, even if
// a representative is inactive, while total_representantes counts active ones. uso_pct is 0 when
// nothing was received, which also avoids dividing by zero; 45 used of 200 gives 22.5, and 300 of
// 200 is capped at 100. dias_restantes drops part days, so 36 hours left shows 1, and a past date
// shows 0.
const std::string_view kScaleViews = R"sql(
DROP VIEW IF EXISTS v_revendas_saldo;
CREATE VIEW v_revendas_saldo AS
SELECT u.id, u.nome, u.usuario, u.email, u.ativo,
       r.limite_credito, r.dias_bonus, r.landing_page_ativa, r.criado_em,
       COALESCE(t.saldo, 0)     AS saldo_creditos,
       COALESCE(t.recebido, 0)  AS total_recebido,
       COALESCE(t.consumido, 0) AS total_consumido,
       COALESCE(cc.n, 0) AS total_clientes,
       COALESCE(cr.n, 0) AS total_representantes,
       CASE WHEN COALESCE(t.recebido, 0) > 0
            THEN LEAST(100, GREATEST(0, round(COALESCE(t.consumido, 0) / t.recebido * 100, 1)))
            ELSE 0 END AS uso_pct,
       a.id AS assinatura_id, a.inicia_em AS assinatura_inicia_em,
       a.expira_em AS assinatura_expira_em, a.status AS status_assinatura,
       CASE WHEN a.expira_em IS NULL THEN 0
            ELSE GREATEST(0, EXTRACT(DAY FROM (a.expira_em - now()))::integer) END AS dias_restantes
  FROM revendas r
  JOIN usuarios u ON u.id = r.id
  LEFT JOIN saldos_credito t ON t.usuario_id = r.id
  LEFT JOIN (
       SELECT x.dono, sum(x.n)::bigint AS n FROM (
              SELECT c.criado_por_id AS dono, count(*) AS n
                FROM clientes c JOIN usuarios cu ON cu.id = c.id
               WHERE c.ativo AND cu.deletado_em IS NULL
               GROUP BY c.criado_por_id
              UNION ALL
              SELECT rp.revenda_id, count(*)
                FROM clientes c JOIN usuarios cu ON cu.id = c.id
                JOIN representantes rp ON rp.id = c.criado_por_id
               WHERE c.ativo AND cu.deletado_em IS NULL
               GROUP BY rp.revenda_id) x
        GROUP BY x.dono) cc ON cc.dono = r.id
  LEFT JOIN (
       SELECT rp.revenda_id, count(*) AS n FROM representantes rp WHERE rp.ativo
        GROUP BY rp.revenda_id) cr ON cr.revenda_id = r.id
  LEFT JOIN LATERAL (
       SELECT au.id, au.inicia_em, au.expira_em, au.status
         FROM assinaturas_usuarios au WHERE au.usuario_id = r.id
        ORDER BY au.expira_em DESC LIMIT 1) a ON true
 WHERE u.deletado_em IS NULL;

DROP VIEW IF EXISTS v_representantes_saldo;
CREATE VIEW v_representantes_saldo AS
SELECT u.id, u.nome, u.usuario, u.email, u.ativo,
       rp.revenda_id, rp.limite_credito, rp.landing_page_ativa, rp.criado_em,
       COALESCE(t.saldo, 0)     AS saldo_creditos,
       COALESCE(t.recebido, 0)  AS total_recebido,
       COALESCE(t.consumido, 0) AS total_consumido,
       COALESCE(cc.n, 0) AS total_clientes,
       CASE WHEN COALESCE(t.recebido, 0) > 0
            THEN LEAST(100, GREATEST(0, round(COALESCE(t.consumido, 0) / t.recebido * 100, 1)))
            ELSE 0 END AS uso_pct,
       a.id AS assinatura_id, a.inicia_em AS assinatura_inicia_em,
       a.expira_em AS assinatura_expira_em, a.status AS status_assinatura,
       CASE WHEN a.expira_em IS NULL THEN 0
            ELSE GREATEST(0, EXTRACT(DAY FROM (a.expira_em - now()))::integer) END AS dias_restantes
  FROM representantes rp
  JOIN usuarios u ON u.id = rp.id
  LEFT JOIN saldos_credito t ON t.usuario_id = rp.id
  LEFT JOIN (
       SELECT c.criado_por_id AS dono, count(*) AS n
         FROM clientes c JOIN usuarios cu ON cu.id = c.id
        WHERE c.ativo AND cu.deletado_em IS NULL
        GROUP BY c.criado_por_id) cc ON cc.dono = rp.id
  LEFT JOIN LATERAL (
       SELECT au.id, au.inicia_em, au.expira_em, au.status
         FROM assinaturas_usuarios au WHERE au.usuario_id = rp.id
        ORDER BY au.expira_em DESC LIMIT 1) a ON true
 WHERE u.deletado_em IS NULL;

DROP VIEW IF EXISTS v_clientes_ativos;
CREATE VIEW v_clientes_ativos AS
SELECT u.id, u.nome, u.usuario, u.email, u.ativo, u.criado_em,
       c.limite_conexoes, c.criado_por_id, c.criado_por_tipo,
       p.nome AS plano,
       a.inicia_em, a.expira_em, a.status AS status_assinatura,
       COALESCE(s.n, 0) AS conexoes_ativas
  FROM usuarios u
  JOIN clientes c ON c.id = u.id
  LEFT JOIN planos p ON p.id = c.plano_id
  LEFT JOIN (
       SELECT DISTINCT ON (ac.cliente_id) ac.cliente_id, ac.inicia_em, ac.expira_em, ac.status
         FROM assinaturas_clientes ac WHERE ac.ativo
        ORDER BY ac.cliente_id, ac.expira_em DESC) a ON a.cliente_id = c.id
  LEFT JOIN (
       SELECT s.usuario_id, count(*) AS n FROM sessoes s WHERE s.ativa
        GROUP BY s.usuario_id) s ON s.usuario_id = u.id
 WHERE u.deletado_em IS NULL;
)sql";

}  // namespace migrations::sql
