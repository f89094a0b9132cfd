// Views, the dashboard's materialized view, SQL functions and the audit
// trigger of reseller and representative subscriptions.
#include "internal/migrations/schema_sql.hpp"

namespace migrations::sql {

// The INSERT test comes first because OLD holds no row on an insert. Renewal is tested before
// status, so an update that changes both expira_em and status is logged as renovada. Moving from
// 'ativo' to 'bloqueado' with the same expira_em gives bloqueada, while 'bloqueado' to 'cancelado'
// falls through to atualizada. The audit row's usuario_id comes from criado_por, and the
// subscriber goes into the payload. SECURITY DEFINER makes the insert into auditoria run with the
// owner's rights, and the fixed search_path stops a caller's own path from redirecting the table
// name.
const std::string_view kAuditTriggerFn = R"sql(
CREATE OR REPLACE FUNCTION trg_fn_auditoria_assinaturas_usuarios() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $fn$
DECLARE
    v_acao text;
BEGIN
    IF TG_OP = 'INSERT' THEN
        v_acao := 'assinatura_usuario_criada';
    ELSIF NEW.expira_em IS DISTINCT FROM OLD.expira_em THEN
        v_acao := 'assinatura_usuario_renovada';
    ELSIF NEW.status IN ('bloqueado', 'cancelado')
          AND OLD.status NOT IN ('bloqueado', 'cancelado') THEN
        v_acao := 'assinatura_usuario_bloqueada';
    ELSE
        v_acao := 'assinatura_usuario_atualizada';
    END IF;
    INSERT INTO auditoria (usuario_id, acao, tabela, registro_id, payload)
    VALUES (NEW.criado_por, v_acao, 'assinaturas_usuarios', NEW.id,
            jsonb_build_object('usuario_id', NEW.usuario_id,
                               'inicia_em', NEW.inicia_em,
                               'expira_em', NEW.expira_em,
                               'status', NEW.status,
                               'observacao', NEW.observacao));
    RETURN NEW;
END
$fn$;
)sql";

// The pg_trigger lookup lets this script run again, since a plain CREATE TRIGGER fails when the
// trigger exists. It compares the name alone, so editing the definition here changes nothing in a
// database that already has the trigger; that needs a DROP first. Edits to the function body do
// take effect, because CREATE OR REPLACE keeps the function the trigger points to. kAuditTriggerFn
// has to run before this. Deletes do not fire the trigger, and the function could not serve them
// as it stands, because it reads NEW throughout.
const std::string_view kAuditTrigger = R"sql(
DO $do$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'trg_assinaturas_usuarios_auditoria') THEN
        CREATE TRIGGER trg_assinaturas_usuarios_auditoria
            AFTER INSERT OR UPDATE ON assinaturas_usuarios
            FOR EACH ROW EXECUTE FUNCTION trg_fn_auditoria_assinaturas_usuarios();
    END IF;
END
$do$;
)sql";

// EXISTS turns every outcome into true or false, so an unknown or NULL id yields false and not
// NULL. Both conditions must hold on the same row: a blocked subscription with time left does not
// count, nor does an 'ativo' one that has run out. The comparison is strict, so a subscription
// expiring exactly at now() is already inactive. now() is fixed for the whole transaction, which
// fits STABLE and gives repeated calls one reference time. Renaming the parameter or changing the
// return type needs a DROP, as CREATE OR REPLACE refuses both.
const std::string_view kFnAssinaturaAtiva = R"sql(
CREATE OR REPLACE FUNCTION fn_assinatura_ativa(p_usuario_id uuid) RETURNS boolean
LANGUAGE sql STABLE AS $fn$
    SELECT EXISTS (
        SELECT 1 FROM assinaturas_usuarios a
         WHERE a.usuario_id = p_usuario_id AND a.status = 'ativo' AND a.expira_em > now())
$fn$;
)sql";

// Each view is dropped first because CREATE OR REPLACE VIEW cannot remove or reorder columns;
// without CASCADE, the drop fails if another object depends on it. The sums come from an ungrouped
// lateral aggregate, which yields one row of NULLs without transactions, hence COALESCE. uso_pct
// is clamped: 450 consumed against 300 received shows 100, and nothing received shows 0.
// dias_restantes drops partial days, so 6 days 23 hours gives 6. A reseller's client count
// includes clients of its representatives. v_assinaturas_usuarios_ativas leaves out just
// 'cancelado', so blocked and expired rows remain, the latter flagged by expirado.
const std::string_view kSubscriptionViews = R"sql(
DROP VIEW IF EXISTS v_revendas_saldo;
CREATE VIEW v_revendas_saldo AS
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

DROP VIEW IF EXISTS v_representantes_saldo;
CREATE VIEW v_representantes_saldo AS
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

DROP VIEW IF EXISTS v_assinaturas_usuarios_ativas;
CREATE VIEW v_assinaturas_usuarios_ativas AS
SELECT a.id, a.usuario_id, u.nome, u.usuario, u.perfil,
       a.inicia_em, a.expira_em, a.renovado_em, a.status, a.observacao,
       a.criado_por, cb.nome AS criado_por_nome,
       GREATEST(0, EXTRACT(DAY FROM (a.expira_em - now()))::integer) AS dias_restantes,
       a.expira_em < now() AS expirado,
       a.expira_em BETWEEN now() AND now() + interval '7 days' AS expira_em_7_dias
  FROM assinaturas_usuarios a
  JOIN usuarios u ON u.id = a.usuario_id
  LEFT JOIN usuarios cb ON cb.id = a.criado_por
 WHERE a.status <> 'cancelado' AND u.deletado_em IS NULL;
)sql";

// The order of statements matters: the view is created empty, gets its unique index, and is then
// filled by a plain REFRESH, because kRefreshDashboardFn needs both the index and a populated
// view. Without GROUP BY the query gives exactly one row, even when usuarios is empty, so
// calculado_em is unique. Dropping the view also drops its index, so the name is free again on a
// rerun. Counts and now() stay frozen until the next refresh. EXISTS counts a user with two valid
// subscriptions once, where a join would count two.
const std::string_view kDashboard = R"sql(
DROP MATERIALIZED VIEW IF EXISTS mv_metricas_dashboard;
CREATE MATERIALIZED VIEW mv_metricas_dashboard AS
SELECT count(*) AS total_usuarios,
       count(*) FILTER (WHERE u.ativo) AS usuarios_ativos,
       count(*) FILTER (WHERE u.perfil = 'revenda') AS total_revendas,
       count(*) FILTER (WHERE u.perfil = 'representante') AS total_representantes,
       count(*) FILTER (WHERE u.perfil = 'cliente') AS total_clientes,
       count(*) FILTER (WHERE u.perfil = 'cliente' AND u.ativo AND EXISTS (
           SELECT 1 FROM assinaturas_clientes ac
            WHERE ac.cliente_id = u.id AND ac.status = 'ativo' AND ac.ativo AND ac.expira_em > now())
       ) AS clientes_ativos_validos,
       count(*) FILTER (WHERE u.perfil IN ('revenda', 'representante') AND u.ativo AND EXISTS (
           SELECT 1 FROM assinaturas_usuarios au
            WHERE au.usuario_id = u.id AND au.status = 'ativo' AND au.expira_em > now())
       ) AS revendas_reps_ativos_validos,
       (SELECT count(*) FROM sessoes s WHERE s.ativa) AS sessoes_ativas,
       now() AS calculado_em
  FROM usuarios u
WITH NO DATA;
CREATE UNIQUE INDEX idx_mv_metricas ON mv_metricas_dashboard (calculado_em);
REFRESH MATERIALIZED VIEW mv_metricas_dashboard;
)sql";

// CONCURRENTLY lets sessions keep reading the old row while the new one is computed; a plain
// REFRESH would block them. PostgreSQL accepts it only on a populated view with a unique index
// over plain columns and no WHERE clause, which kDashboard provides, so removing idx_mv_metricas
// would make this function fail at call time and not at creation. REFRESH needs the owner's rights
// on the view, and SECURITY DEFINER supplies them to a caller who has just EXECUTE. The pinned
// search_path keeps the view name from resolving through the caller's settings.
const std::string_view kRefreshDashboardFn = R"sql(
CREATE OR REPLACE FUNCTION refresh_metricas_dashboard() RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $fn$
BEGIN
    REFRESH MATERIALIZED VIEW CONCURRENTLY mv_metricas_dashboard;
END
$fn$;
)sql";

// Nothing is dropped first, so this script fails if one of these views exists. In
// v_carteira_financeiro, GROUP BY gathers payments with a NULL dono_id into one group, and IS NOT
// DISTINCT FROM matches that group in the subqueries, where = would find nothing. An owner without
// payments has no row. v_clientes_inadimplentes judges the latest active subscription and starts
// after a full day: 20 hours late is left out, 3 days 5 hours gives dias_atraso 3.
// v_gateway_configs_resumo shows whether credentials are set, not their values; NULL and empty
// both read as not configured.
const std::string_view kOtherViews = R"sql(
CREATE VIEW v_clientes_ativos AS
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

CREATE VIEW v_carteira_financeiro AS
SELECT p.dono_id,
       count(*) AS total_pagamentos,
       COALESCE(sum(p.valor_brl), 0) AS total_recebido,
       COALESCE(sum(p.valor_brl) FILTER (WHERE p.pago_em >= now() - interval '30 days'), 0) AS recebido_30d,
       COALESCE(sum(p.valor_brl) FILTER (WHERE p.pago_em::date = current_date), 0) AS recebido_hoje,
       (SELECT COALESCE(sum(h.valor_em_aberto), 0) FROM clientes_inadimplentes_hist h
         WHERE h.dono_id IS NOT DISTINCT FROM p.dono_id
           AND h.status IN ('aberto', 'notificado', 'bloqueado')) AS total_inadimplente,
       (SELECT count(DISTINCT h.cliente_id) FROM clientes_inadimplentes_hist h
         WHERE h.dono_id IS NOT DISTINCT FROM p.dono_id
           AND h.status IN ('aberto', 'notificado', 'bloqueado')) AS clientes_inadimplentes,
       (SELECT count(*) FROM clientes c JOIN usuarios cu ON cu.id = c.id
         WHERE c.ativo AND cu.deletado_em IS NULL
           AND c.criado_por_id IS NOT DISTINCT FROM p.dono_id
           AND cu.criado_em >= date_trunc('month', now())) AS novos_clientes_mes
  FROM pagamentos_recebidos p
 GROUP BY p.dono_id;

CREATE VIEW v_pagamentos_recebidos_detalhes AS
SELECT p.id, p.dono_id, du.nome AS dono_nome, du.perfil AS dono_perfil,
       p.cliente_id, cu.nome AS cliente_nome, cu.usuario AS cliente_login,
       p.pedido_id, p.valor_brl, p.metodo, p.gateway_ref, p.assinatura_id,
       p.observacao, p.pago_em, p.criado_em
  FROM pagamentos_recebidos p
  JOIN usuarios cu ON cu.id = p.cliente_id
  LEFT JOIN usuarios du ON du.id = p.dono_id;

CREATE VIEW v_clientes_inadimplentes AS
SELECT u.id AS cliente_id, u.nome AS cliente_nome, u.usuario AS cliente_login,
       c.criado_por_id AS dono_id, c.criado_por_tipo, a.expira_em,
       GREATEST(0, EXTRACT(DAY FROM (now() - a.expira_em))::integer) AS dias_atraso,
       pl.nome AS plano_nome
  FROM usuarios u
  JOIN clientes c ON c.id = u.id
  JOIN LATERAL (
       SELECT ac.expira_em, ac.plano_id
         FROM assinaturas_clientes ac WHERE ac.cliente_id = c.id AND ac.ativo
        ORDER BY ac.expira_em DESC LIMIT 1) a ON true
  LEFT JOIN planos pl ON pl.id = a.plano_id
 WHERE u.ativo AND u.deletado_em IS NULL
   AND a.expira_em < now() - interval '1 day';

CREATE VIEW v_sessoes_ativas AS
SELECT s.id, s.usuario_id, u.usuario, u.nome, u.perfil,
       c.plano_id, p.nome AS plano_nome,
       s.ip, s.tipo_conexao, s.bytes_down, s.bytes_up,
       floor(EXTRACT(EPOCH FROM (now() - s.criado_em)))::bigint AS duracao_seg,
       s.criado_em
  FROM sessoes s
  JOIN usuarios u ON u.id = s.usuario_id
  LEFT JOIN clientes c ON c.id = s.usuario_id
  LEFT JOIN planos p ON p.id = c.plano_id
 WHERE s.ativa;

CREATE VIEW v_planos_com_uso AS
SELECT p.id, p.nome, p.descricao, p.tag, p.maximo_conexoes, p.download_mbps, p.upload_mbps,
       p.limite_udp, p.maximo_dias, p.destaque, p.protocolo_ssh, p.protocolo_v2ray,
       p.protocolo_udp, p.ativo, p.deletado_em, p.criado_por, p.criado_em, p.atualizado_em,
       (SELECT count(*) FROM clientes c WHERE c.plano_id = p.id AND c.ativo) AS total_usuarios
  FROM planos p
 WHERE p.deletado_em IS NULL;

CREATE VIEW v_gateway_configs_resumo AS
SELECT g.id, g.dono_id, u.nome AS dono_nome, u.perfil AS dono_perfil,
       g.gateway, g.chave_pix, g.nome_recebedor, g.cidade, g.taxa_sistema,
       g.efi_sandbox, g.ativo, g.atualizado_em,
       COALESCE(g.mp_access_token, '') <> '' AS mp_configurado,
       COALESCE(g.efi_client_id, '') <> '' AS efi_configurado,
       COALESCE(g.efi_cert_path, '') <> '' AS efi_cert_configurado
  FROM gateway_configs g
  LEFT JOIN usuarios u ON u.id = g.dono_id;
)sql";

// fn_gateway_config ranks the owner's active row 0 and the active row without owner 1, then takes
// the first; a NULL argument goes straight to the latter, and no match returns no row. The inner
// parentheses let each UNION ALL branch have its own LIMIT. fn_credito_pode_criar checks the limit
// before the balance: with limit 10 and balance 50, 12 connections are refused by the limit. A
// NULL or zero limit means no cap. Other profiles, and unknown ids, get true with 999999. It just
// reads, so debiting the credits is left to the caller.
const std::string_view kOtherFunctions = R"sql(
CREATE OR REPLACE FUNCTION fn_gateway_config(p_dono_id uuid)
RETURNS TABLE (
    id uuid, dono_id uuid, gateway varchar, chave_pix varchar, nome_recebedor varchar,
    cidade varchar, taxa_sistema numeric, webhook_secret varchar, mp_access_token varchar,
    mp_notification_url varchar, efi_client_id varchar, efi_client_secret varchar,
    efi_pix_chave varchar, efi_cert_path varchar, efi_key_path varchar,
    efi_sandbox boolean, ativo boolean)
LANGUAGE sql STABLE AS $fn$
    SELECT x.id, x.dono_id, x.gateway, x.chave_pix, x.nome_recebedor, x.cidade, x.taxa_sistema,
           x.webhook_secret, x.mp_access_token, x.mp_notification_url, x.efi_client_id,
           x.efi_client_secret, x.efi_pix_chave, x.efi_cert_path, x.efi_key_path,
           x.efi_sandbox, x.ativo
      FROM (
           (SELECT g.*, 0 AS prioridade FROM gateway_configs g
             WHERE p_dono_id IS NOT NULL AND g.dono_id = p_dono_id AND g.ativo LIMIT 1)
           UNION ALL
           (SELECT g.*, 1 AS prioridade FROM gateway_configs g
             WHERE g.dono_id IS NULL AND g.ativo LIMIT 1)
      ) x
     ORDER BY x.prioridade
     LIMIT 1
$fn$;

CREATE OR REPLACE FUNCTION fn_credito_pode_criar(p_usuario_id uuid, p_conexoes integer)
RETURNS TABLE (pode_criar boolean, motivo text, saldo_atual numeric, limite numeric)
LANGUAGE plpgsql STABLE AS $fn$
DECLARE
    v_perfil perfil_usuario;
    v_limite numeric;
    v_saldo  numeric;
BEGIN
    SELECT u.perfil INTO v_perfil FROM usuarios u WHERE u.id = p_usuario_id;
    IF v_perfil = 'revenda' THEN
        SELECT r.limite_credito INTO v_limite FROM revendas r WHERE r.id = p_usuario_id;
    ELSIF v_perfil = 'representante' THEN
        SELECT rp.limite_credito INTO v_limite FROM representantes rp WHERE rp.id = p_usuario_id;
    ELSE
        RETURN QUERY SELECT true, NULL::text, 999999::numeric, 999999::numeric;
        RETURN;
    END IF;

    SELECT COALESCE(sum(t.valor), 0) INTO v_saldo
      FROM transacoes_credito t WHERE t.para_usuario_id = p_usuario_id;

    IF v_limite IS NOT NULL AND v_limite > 0 AND v_limite < p_conexoes THEN
        RETURN QUERY SELECT false,
            format('Operação bloqueada: %s conexões excedem o limite máximo de %s por operação.',
                   p_conexoes, v_limite),
            v_saldo, v_limite;
        RETURN;
    END IF;
    IF v_saldo < p_conexoes THEN
        RETURN QUERY SELECT false,
            format('Saldo insuficiente: disponível %s crédito(s), necessário %s.', v_saldo, p_conexoes),
            v_saldo, COALESCE(v_limite, 0);
        RETURN;
    END IF;
    RETURN QUERY SELECT true, NULL::text, v_saldo, COALESCE(v_limite, 0);
END
$fn$;
)sql";

}  // namespace migrations::sql
