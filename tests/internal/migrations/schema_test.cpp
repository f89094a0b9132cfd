// The schema the migrations build: object counts, constraints, views,
// functions, the trigger and the seed rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/migrated_db.hpp"
#include "support/sql.hpp"

namespace {

using testsupport::Scalar;
using testsupport::SqlState;

// The single quotes are part of each value, so an id can be joined straight into a statement:
// "WHERE id = " + A is complete SQL. Fixed ids also let a case name a prelude row without looking
// it up first. kPrelude is put together from these strings at program start, in order of
// definition, so they must stay above it.
const std::string A = "'00000000-0000-0000-0000-00000000000a'";   // admin
const std::string R = "'00000000-0000-0000-0000-00000000000b'";   // reseller
const std::string RP = "'00000000-0000-0000-0000-00000000000c'";  // representative
const std::string C = "'00000000-0000-0000-0000-00000000000d'";   // client
const std::string P = "'00000000-0000-0000-0000-0000000000f1'";   // plan

// Accounts of every role, a plan and a client, present in every case.
const std::string kPrelude =
    "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES"
    " (" + A + ", 'Adm', 't_admin', 'x', 'admin'), (" + R + ", 'Rev', 't_rev', 'x', 'revenda'),"
    " (" + RP + ", 'Rep', 't_rep', 'x', 'representante'), (" + C + ", 'Cli', 't_cli', 'x', 'cliente');"
    "INSERT INTO revendas (id) VALUES (" + R + ");"
    "INSERT INTO representantes (id, revenda_id) VALUES (" + RP + ", " + R + ");"
    "INSERT INTO planos (id, nome) VALUES (" + P + ", 'Plano A');"
    "INSERT INTO clientes (id, plano_id, criado_por_id, criado_por_tipo) VALUES (" + C + ", " + P +
    ", " + R + ", 'revenda');";

// One migrated database serves the whole suite instead of one per test. This works because nothing
// run through Scalar or SqlState stays behind: the prelude inserts the same ids and logins for
// case after case, and a lasting first insert would make the second fail on the unique login. So a
// case starts from the seed rows alone and does not depend on the cases before it.
class Schema : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = testsupport::MigratedDatabase(); }
  // Gives the database up when the suite ends; left to the static pointer, that would happen only
  // after main has returned.
  static void TearDownTestSuite() { db_.reset(); }
  // The result is always compared as text: a boolean reads as "t" and an SQL NULL as "NULL".
  static std::string Q(const std::string& sql) { return Scalar(db_->Name(), sql); }
  static std::unique_ptr<testsupport::TestDatabase> db_;
};
// The one definition the static member needs outside the class. It is null until SetUpTestSuite
// has run, so Q cannot be used earlier.
std::unique_ptr<testsupport::TestDatabase> Schema::db_;

// Counts catalog entries instead of naming them all, so an object that is lost or added by a
// script shows up as a wrong number. A new script that adds a table, index, trigger or foreign key
// has to raise the matching figure, and its own name belongs in the last case.
TEST_F(Schema, ObjectCounts) {
  struct Case {
    // Printed on failure; all cases share one assertion, so its source line would not tell which
    // one broke.
    const char* what;
    const char* sql;
    const char* want;
  };
  // The filters keep out what the scripts did not write themselves: schema_migrations is
  // bookkeeping, functions with a pg_depend entry of type 'e' belong to an extension, and internal
  // triggers are the ones PostgreSQL makes for foreign keys. In the LIKE patterns the C++ text
  // "\\_" reaches SQL as \_, a literal underscore; a bare one would match any character. Enum
  // labels are listed in sort order because comparisons and ORDER BY on the enum follow it, not
  // the alphabet. The constraints listed by name must keep those names.
  const std::vector<Case> cases = {
      {"tables", "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename <> 'schema_migrations'", "33"},
      {"views", "SELECT count(*) FROM pg_views WHERE schemaname = 'public'", "10"},
      {"materialized views", "SELECT count(*) FROM pg_matviews WHERE schemaname = 'public'", "1"},
      {"enums", "SELECT count(*) FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace"
                " WHERE n.nspname = 'public' AND t.typtype = 'e'", "11"},
      {"own functions", "SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace"
                        " WHERE n.nspname = 'public' AND NOT EXISTS (SELECT 1 FROM pg_depend d"
                        " WHERE d.objid = p.oid AND d.deptype = 'e')", "8"},
      {"triggers", "SELECT count(*) FROM pg_trigger WHERE NOT tgisinternal", "4"},
      {"named indexes", "SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE 'idx\\_%'", "90"},
      {"named checks", "SELECT count(*) FROM pg_constraint WHERE conname LIKE 'ck\\_%'", "5"},
      {"foreign keys", "SELECT count(*) FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace"
                       " WHERE n.nspname = 'public' AND c.contype = 'f'", "45"},
      {"security definer with fixed search_path",
       "SELECT count(*) FROM pg_proc WHERE prosecdef AND proconfig @> ARRAY['search_path=public, pg_temp']", "2"},
      {"enum order", "SELECT string_agg(enumlabel, ',' ORDER BY enumsortorder) FROM pg_enum"
                     " WHERE enumtypid = 'perfil_usuario'::regtype", "admin,revenda,representante,cliente"},
      {"unique constraints relied on by name",
       "SELECT string_agg(conname, ',' ORDER BY conname) FROM pg_constraint WHERE conname IN"
       " ('usuarios_email_key', 'usuarios_usuario_key', 'cluster_metrics_node_id_key', 'tokens_hash_key',"
       " 'precos_planos_plano_id_dono_id_key')",
       "cluster_metrics_node_id_key,precos_planos_plano_id_dono_id_key,tokens_hash_key,usuarios_email_key,"
       "usuarios_usuario_key"},
      {"migration names", "SELECT string_agg(lpad(version::text, 3, '0') || '_' || name, ' ' ORDER BY version)"
                          " FROM schema_migrations",
       "001_schema_completo 002_schema_v2_2_0 003_cluster 004_cluster_metrics_upsert 005_leituras_em_escala 006_regras_creditos_assinaturas "
       "007_logins_da_loja 008_limites_recuperacao 009_codigos_na_desativacao"},
  };
  for (const auto& c : cases) EXPECT_EQ(Q(c.sql), c.want) << c.what;
}

// The exact SQLSTATE is compared, not just failure, so a case that breaks for another reason, such
// as a misspelt column, does not pass by accident. Accepted cases guard the other side, against
// rules that are too strict. The price upsert is one of them: ON CONFLICT (plano_id, dono_id) is
// itself an error unless a unique rule covers exactly those two columns.
TEST_F(Schema, ConstraintCases) {
  struct Case {
    const char* what;
    std::string sql;
    const char* sqlstate;  // "" = accepted
  };
  // Ends after VALUES, so a case can append one row or several. E-mail and deletion time are
  // spelled out in each row because some cases are about them, while id is left to its default.
  const std::string u = "INSERT INTO usuarios (nome, usuario, senha_hash, perfil, email, deletado_em) VALUES ";
  // 23505 is a unique violation, 23514 a check, 23503 a foreign key, 22001 a text too long and
  // 22003 a number out of range. Limits are tried from both sides: 45 characters of ip pass and 46
  // fail, a price of 0 passes and -0.01 fails. Two NULL e-mails do not clash, as usual for a
  // unique column, yet a second gateway row with a NULL owner does, because the seed already holds
  // one; that rule needs more than a plain unique column. Negative ledger rows must pass, since
  // spending is stored that way.
  const std::vector<Case> cases = {
      {"login taken", u + "('X', 't_admin', 'x', 'cliente', NULL, NULL)", "23505"},
      {"login of a deleted account taken",
       "UPDATE usuarios SET deletado_em = now() WHERE id = " + A + ";" + u + "('X', 't_admin', 'x', 'cliente', NULL, NULL)", "23505"},
      {"two accounts without e-mail", u + "('X', 'x1', 'x', 'cliente', NULL, NULL), ('Y', 'x2', 'x', 'cliente', NULL, NULL)", ""},
      {"two accounts with one e-mail", u + "('X', 'x1', 'x', 'cliente', 'a@b.c', NULL), ('Y', 'x2', 'x', 'cliente', 'a@b.c', NULL)", "23505"},
      {"ip of 46 characters", "INSERT INTO sessoes (usuario_id, ip) VALUES (" + C + ", repeat('1', 46))", "22001"},
      {"ip of 45 characters", "INSERT INTO sessoes (usuario_id, ip) VALUES (" + C + ", repeat('1', 45))", ""},
      {"token digest twice", "INSERT INTO tokens (usuario_id, tipo, hash, expira_em) VALUES (" + C +
       ", 'reset_senha', 'h', now()), (" + C + ", 'reset_senha', 'h', now())", "23505"},
      {"second price of a plan and owner", "INSERT INTO precos_planos (plano_id, dono_id, preco) VALUES (" + P + ", " + R +
       ", 1), (" + P + ", " + R + ", 2)", "23505"},
      {"price upsert", "INSERT INTO precos_planos (plano_id, dono_id, preco) VALUES (" + P + ", " + R + ", 1);"
       "INSERT INTO precos_planos (plano_id, dono_id, preco) VALUES (" + P + ", " + R +
       ", 2) ON CONFLICT (plano_id, dono_id) DO UPDATE SET preco = EXCLUDED.preco", ""},
      {"negative price", "INSERT INTO precos_planos (plano_id, dono_id, preco) VALUES (" + P + ", " + R + ", -0.01)", "23514"},
      {"price 0", "INSERT INTO precos_planos (plano_id, dono_id, preco) VALUES (" + P + ", " + R + ", 0)", ""},
      {"client created by a client", "UPDATE clientes SET criado_por_tipo = 'cliente' WHERE id = " + C, "23514"},
      {"reseller subscription of zero length", "INSERT INTO assinaturas_usuarios (usuario_id, inicia_em, expira_em)"
       " VALUES (" + R + ", '2026-01-01', '2026-01-01')", "23514"},
      {"client subscription of zero length", "INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em)"
       " VALUES (" + C + ", " + P + ", '2026-01-01', '2026-01-01')", "23514"},
      {"two plans of one name", "INSERT INTO planos (nome) VALUES ('Plano A')", ""},
      {"package of 0 credits", "INSERT INTO pacotes_credito (nome, creditos, preco_brl) VALUES ('p', 0, 1)", "23514"},
      {"package of price 0", "INSERT INTO pacotes_credito (nome, creditos, preco_brl) VALUES ('p', 1, 0)", "23514"},
      {"payment of 0", "INSERT INTO pagamentos_recebidos (cliente_id, valor_brl) VALUES (" + C + ", 0)", "23514"},
      {"second global gateway row", "INSERT INTO gateway_configs (dono_id) VALUES (NULL)", "23505"},
      {"second gateway row of an owner", "INSERT INTO gateway_configs (dono_id) VALUES (" + R + "), (" + R + ")", "23505"},
      {"negative ledger row", "INSERT INTO transacoes_credito (para_usuario_id, valor, tipo) VALUES (" + R + ", -5, 'consumo')", ""},
      {"node id twice", "INSERT INTO cluster_nodes (node_id, ip) VALUES ('n1', '1.1.1.1'), ('n1', '1.1.1.2')", "23505"},
      {"certificate node id twice", "INSERT INTO cluster_certs (node_id, ca_cert_pem, cert_pem, key_pem, expires_at)"
       " VALUES ('n1', 'a', 'b', 'c', now()), ('n1', 'a', 'b', 'c', now())", "23505"},
      {"metrics node twice", "INSERT INTO cluster_metrics (node_id) VALUES ('n1'), ('n1')", "23505"},
      {"cpu of 1000", "INSERT INTO cluster_nodes (node_id, ip, cpu_pct) VALUES ('n1', '1.1.1.1', 1000)", "22003"},
      {"transfer to oneself", "INSERT INTO transferencias_dias (de_cliente_id, para_cliente_id, quantidade_dias) VALUES (" + C +
       ", " + C + ", 1)", "23514"},
      {"referral of oneself", "INSERT INTO indicacoes (indicador_id, indicado_id) VALUES (" + R + ", " + R + ")", "23514"},
      {"deleting a creator of clients", "DELETE FROM usuarios WHERE id = " + R, "23503"},
      {"deleting a plan in use", "DELETE FROM planos WHERE id = " + P, "23503"},
  };
  for (const auto& c : cases) {
    // The prelude is part of each case: t_admin is the login already taken, the reseller is the
    // creator that cannot be deleted, and the plan is in use by the client. The accepted cases
    // also show that the prelude raises no error of its own, which could otherwise pass for an
    // expected one.
    EXPECT_EQ(SqlState(db_->Name(), kPrelude + c.sql), c.sqlstate) << c.what;
  }
}

// Times are written relative to now(), which PostgreSQL holds fixed for a whole transaction. The
// insert and the view that reads it therefore use the same instant, and results close to a day
// boundary do not depend on how fast the test runs.
TEST_F(Schema, ComputedValueCases) {
  struct Case {
    const char* what;
    std::string sql;  // the last statement's first field is compared
    // Several fields are joined with '|' to fit one value. Since || gives NULL as soon as one
    // operand is NULL, columns that may be empty go through COALESCE first.
    const char* want;
  };
  // Also feeds the audit cases, as changes to this table leave rows in auditoria. One update that
  // both extends and blocks is logged as a renewal, a cancelled status is logged as a block, and a
  // changed note as a plain update. The note case sorts by acao after the time, so that if both
  // rows carry one instant "atualizada" still comes before "criada".
  const std::string sub = "INSERT INTO assinaturas_usuarios (usuario_id, inicia_em, expira_em, status) VALUES ";
  // Leaves status out, so the defaulter cases run with the column's default.
  const std::string csub = "INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em) VALUES ";
  // Stops at the open parenthesis; a case adds the account and the amount, as in pode + A + ",
  // 20)". In the limit case the account has balance 0 and limit 10 and asks for 20, so both rules
  // are broken, and the expected text shows that the limit is reported first.
  const std::string pode = "SELECT pode_criar || '|' || COALESCE(motivo, '-') || '|' || saldo_atual || '|' || limite"
                           " FROM fn_credito_pode_criar(";
  // Rounding is what most numbers here pin down. A session of 90.6 seconds lasts 91, rounded and
  // not cut. Days are whole days, cut: 2 days 23 hours left give 2, 30 hours overdue give 1, and
  // 20 hours overdue do not yet make a defaulter. An expired subscription shows 0 days, not a
  // negative number. Ledger rows of 100 and -30 give balance 70, received 100, spent 30 and a use
  // of 30.0 percent. A gateway lookup falls back to the row without owner when the owner has none
  // or only an inactive one.
  const std::vector<Case> cases = {
      {"duration of a finished session",
       "INSERT INTO sessoes (id, usuario_id, ip, criado_em, finalizado_em) VALUES (gen_random_uuid(), " + C +
       ", '1.2.3.4', '2026-01-01 10:00:00', '2026-01-01 10:01:30.6') RETURNING duracao_segundos", "91"},
      {"duration of an open session",
       "INSERT INTO sessoes (usuario_id, ip) VALUES (" + C + ", '1.2.3.4') RETURNING duracao_segundos", "NULL"},
      {"reseller balance",
       "INSERT INTO transacoes_credito (para_usuario_id, valor, tipo) VALUES (" + R + ", 100, 'compra'), (" + R +
       ", -30, 'consumo'); SELECT saldo_creditos || '|' || total_recebido || '|' || total_consumido || '|' || uso_pct"
       " FROM v_revendas_saldo WHERE id = " + R, "70|100|30|30.0"},
      {"reseller without ledger rows",
       "SELECT saldo_creditos || '|' || total_recebido || '|' || total_consumido || '|' || uso_pct || '|' || dias_restantes"
       " || '|' || COALESCE(status_assinatura::text, 'null') FROM v_revendas_saldo WHERE id = " + R, "0|0|0|0|0|null"},
      {"reseller counts clients of its representatives",
       "UPDATE clientes SET criado_por_id = " + RP + ", criado_por_tipo = 'representante';"
       "SELECT total_clientes || '|' || total_representantes FROM v_revendas_saldo WHERE id = " + R, "1|1"},
      {"expired reseller subscription",
       sub + "(" + R + ", now() - interval '40 days', now() - interval '2 days', 'expirado');"
       "SELECT dias_restantes || '|' || status_assinatura FROM v_revendas_saldo WHERE id = " + R, "0|expirado"},
      {"2 days 23 hours left",
       sub + "(" + RP + ", now(), now() + interval '2 days 23 hours', 'ativo');"
       "SELECT dias_restantes FROM v_representantes_saldo WHERE id = " + RP, "2"},
      {"defaulter of 30 hours",
       csub + "(" + C + ", " + P + ", now() - interval '30 days', now() - interval '30 hours');"
       "SELECT dias_atraso || '|' || plano_nome FROM v_clientes_inadimplentes WHERE cliente_id = " + C, "1|Plano A"},
      {"not yet a defaulter at 20 hours",
       csub + "(" + C + ", " + P + ", now() - interval '30 days', now() - interval '20 hours');"
       "SELECT count(*) FROM v_clientes_inadimplentes", "0"},
      {"gateway of an owner without a row",
       "SELECT dono_id IS NULL FROM fn_gateway_config(" + R + ")", "t"},
      {"gateway of an owner with only an inactive row",
       "INSERT INTO gateway_configs (dono_id, ativo) VALUES (" + R + ", false);"
       "SELECT dono_id IS NULL FROM fn_gateway_config(" + R + ")", "t"},
      {"gateway of an owner with its own row",
       "INSERT INTO gateway_configs (dono_id, gateway) VALUES (" + R + ", 'mercadopago');"
       "SELECT gateway FROM fn_gateway_config(" + R + ")", "mercadopago"},
      {"no active global gateway", "UPDATE gateway_configs SET ativo = false; SELECT count(*) FROM fn_gateway_config(NULL)", "0"},
      {"credit check: balance short",
       "UPDATE revendas SET limite_credito = 5000; INSERT INTO transacoes_credito (para_usuario_id, valor, tipo)"
       " VALUES (" + R + ", 10, 'compra');" + pode + R + ", 20)",
       "false|Saldo insuficiente: disponível 10 crédito(s), necessário 20.|10|5000"},
      {"credit check: above the per-operation limit",
       "UPDATE revendas SET limite_credito = 10;" + pode + R + ", 20)",
       "false|Operação bloqueada: 20 conexões excedem o limite máximo de 10 por operação.|0|10"},
      {"credit check: administrator", pode + A + ", 20)", "true|-|999999|999999"},
      {"audit of an insert",
       sub + "(" + R + ", now(), now() + interval '1 day', 'ativo');"
       "SELECT string_agg(acao, ',') FROM auditoria WHERE tabela = 'assinaturas_usuarios'", "assinatura_usuario_criada"},
      {"audit of a note change",
       sub + "(" + R + ", now(), now() + interval '1 day', 'ativo'); UPDATE assinaturas_usuarios SET observacao = 'n';"
       "SELECT acao FROM auditoria ORDER BY criado_em DESC, acao LIMIT 1", "assinatura_usuario_atualizada"},
      {"audit of a renewal that also blocks",
       sub + "(" + R + ", now(), now() + interval '1 day', 'ativo');"
       "UPDATE assinaturas_usuarios SET expira_em = expira_em + interval '1 day', status = 'bloqueado';"
       "SELECT count(*) FILTER (WHERE acao = 'assinatura_usuario_renovada') FROM auditoria", "1"},
      {"audit of a block",
       sub + "(" + R + ", now(), now() + interval '1 day', 'ativo'); UPDATE assinaturas_usuarios SET status = 'cancelado';"
       "SELECT count(*) FILTER (WHERE acao = 'assinatura_usuario_bloqueada') FROM auditoria", "1"},
      {"audit payload and owner",
       "INSERT INTO assinaturas_usuarios (usuario_id, expira_em, criado_por, observacao) VALUES (" + R +
       ", now() + interval '1 day', " + A + ", 'obs');"
       "SELECT (usuario_id = " + A + ")::text || '|' || (payload->>'status') || '|' || (payload->>'observacao')"
       " || '|' || (registro_id IS NOT NULL)::text FROM auditoria", "true|ativo|obs|true"},
      {"cluster clean-up",
       "INSERT INTO cluster_events (event_type, entity_type, entity_id, origin_node, created_at) VALUES"
       " ('criado', 'cliente', gen_random_uuid(), 'n', now() - interval '47 hours'),"
       " ('criado', 'cliente', gen_random_uuid(), 'n', now() - interval '49 hours'),"
       " ('criado', 'cliente', gen_random_uuid(), 'n', now() - interval '50 hours');"
       "CREATE TEMP TABLE r AS SELECT * FROM fn_cluster_cleanup();"
       "SELECT events_deleted || '|' || (SELECT count(*) FROM cluster_events) FROM r", "2|1"},
      {"cluster clean-up with nothing to do", "SELECT events_deleted FROM fn_cluster_cleanup()", "0"},
      {"dashboard refresh",
       "SELECT refresh_metricas_dashboard(); SELECT total_usuarios || '|' || total_revendas || '|' || total_clientes"
       " FROM mv_metricas_dashboard", "4|1|1"},
      {"live session view",
       "INSERT INTO sessoes (usuario_id, ip) VALUES (" + C + ", '1.2.3.4');"
       "SELECT usuario || '|' || plano_nome || '|' || ip FROM v_sessoes_ativas", "t_cli|Plano A|1.2.3.4"},
      {"plan usage", "SELECT total_usuarios FROM v_planos_com_uso WHERE id = " + P, "1"},
  };
  // Prelude and case go out as one text, so the last SELECT sees the rows inserted before it. The
  // clean-up case needs a statement more: a query does not see rows deleted by a function it calls
  // itself, so the function's result goes into a temporary table first and the events are counted
  // afterwards. Of those aged 47, 49 and 50 hours one is left, hence "2|1".
  for (const auto& c : cases) EXPECT_EQ(Q(kPrelude + c.sql), c.want) << c.what;
}

TEST_F(Schema, SeedRows) {
  EXPECT_EQ(Q("SELECT count(*) FROM configuracoes"), "29");
  // The description contains a bar of its own, so the expected text has one more '|' than the
  // query puts in.
  EXPECT_EQ(Q("SELECT valor || '|' || tipo || '|' || descricao FROM configuracoes WHERE chave = 'indicacao_recompensa_tipo'"),
            "credito|string|Tipo de recompensa padrão: credito | dias");
  EXPECT_EQ(Q("SELECT valor || '|' || tipo || '|' || descricao FROM configuracoes WHERE chave = 'efi_sandbox'"),
            "false|bool|Sandbox EFI Bank (true em dev)");
  EXPECT_EQ(Q("SELECT valor || '|' || descricao FROM configuracoes WHERE chave = 'sistema_versao'"),
            "2.2.0|Versão atual do sistema");
  EXPECT_EQ(Q("SELECT valor FROM configuracoes WHERE chave = 'notif_email_senha'"), "kpet fazm quol rhib");
  EXPECT_EQ(Q("SELECT descricao FROM configuracoes WHERE chave = 'janela_estorno_representante'"),
            "Dias para estorno ao remover representante (0 = imediato)");
  // With a single row min and bool_and simply return that row's values, which lets count and
  // contents be checked in one query. A second row would change the count, and a NULL in any of
  // these columns would turn the whole text into NULL.
  EXPECT_EQ(Q("SELECT count(*) || '|' || bool_and(dono_id IS NULL) || '|' || min(gateway) || '|' || min(chave_pix)"
              " || '|' || min(efi_cert_path) || '|' || min(efi_key_path) || '|' || bool_and(NOT efi_sandbox)"
              " || '|' || min(taxa_sistema) FROM gateway_configs"),
            "1|true|proprio||./data/certificado-crt.pem|./data/certificado-key.pem|true|0");
  // Sorted by ordem, the display position, so a change of order fails as well as a change of
  // price. string_agg skips NULL items: a package with a NULL in one of these columns would drop
  // out of the list and be noticed.
  EXPECT_EQ(Q("SELECT string_agg(nome || ':' || creditos || ':' || preco_brl || ':' || destaque || ':' || ativo,"
              " ',' ORDER BY ordem) FROM pacotes_credito"),
            "Starter:50:49.90:false:true,Profissional:110:89.90:true:true,"
            "Business:312:199.90:false:true,Enterprise:700:349.90:false:true");
  // JSON arrays count from 0, so ->>9 is the last of the ten features; length and last entry
  // together catch a list that was cut or extended.
  EXPECT_EQ(Q("SELECT periodo || '|' || badge || '|' || jsonb_array_length(features) || '|' || (features->>9)"
              " FROM pacotes_credito WHERE slug = 'familia'"),
            "/mês  até 10 dispositivos|PLANO FAMÍLIA|10|Parental control");
  // The first entry and the one at index 7, the eighth, stand in for the whole list.
  EXPECT_EQ(Q("SELECT (features->>0) || '|' || (features->>7) FROM pacotes_credito WHERE nome = 'Enterprise'"),
            "Usuários ilimitados|Relatórios de uso");
}

}  // namespace
