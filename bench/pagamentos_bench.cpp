// Benchmark of the financial view (run by hand, not a test): GET
// /api/financeiro/carteira and /api/financeiro/inadimplentes through the
// handler (query, rows, HTML-safe JSON; no HTTP transport) for the
// administrator and one reseller, 200 requests at 4 concurrent, next to the
// same statement run alone by psql in the same run, and the plans of the
// reseller's reads.
//
// Data: 100k clients (10 % overdue), 200k payments over the administrator and
// 50 resellers, 1k open delinquency records; the measured reseller owns 2k
// clients and 4k payments.
//
// Uses the server named by DB_HOST/DB_PORT/DB_USER/DB_PASSWORD; creates and
// drops a scratch database (DB_NAME is only used to connect for that).

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "database/pool.hpp"
#include "middleware/auth.hpp"
#include "web/pagamentos/pagamentos.hpp"

namespace {

using namespace bench;  // the shared bench helpers

std::string Plan(database::Pool& pool, const std::string& sql) {
  auto r = pool.Run(utils::Deadline::Never(), [&](pqxx::nontransaction& t) {
    std::string out;
    for (const auto& row : t.exec("EXPLAIN " + sql)) out += std::string("    ") + row[0].c_str() + "\n";
    return out;
  });
  return r.ok() ? *r : r.error().message;
}

// The statement with its scope written in (NULL for the administrator).
std::string WithScope(std::string_view sql, const std::string& scope) {
  std::string s(sql), lit = scope.empty() ? "NULL" : "'" + scope + "'";
  for (size_t i; (i = s.find("$1")) != std::string::npos;) s.replace(i, 2, lit);
  return s;
}

void Bench(pagamentos::Handler& h, const database::Config& cfg, const char* nome, const char* path,
           httpx::Response (pagamentos::Handler::*m)(httpx::Request&), const middleware::User& user,
           const std::string& sql) {
  constexpr int kN = 200, kThreads = 4;
  std::atomic<size_t> bytes{0};
  auto lat = bench::RunConcurrent(kThreads, kN, [&](int) {
               auto req = httpx::Request::Make("GET", path);
               req.values[middleware::kUserKey] = user;
               auto resp = (h.*m)(req);
               bytes = resp.body.size();
               if (resp.status != 200) std::fprintf(stderr, "%s: status %d\n", path, resp.status);
             }).first;
  double ref = bench::PsqlMedianOneSession(cfg, sql, 50);
  double p50 = Pct(lat, 0.5);
  std::printf("%-40s p50 %7.2f ms  p99 %7.2f ms  %7zu bytes | statement alone p50 %7.2f ms | +%.0f %%\n", nome, p50,
              Pct(lat, 0.99), bytes.load(), ref, ref > 0 ? (p50 / ref - 1) * 100 : 0);
}

void Seed(database::Pool& pool) {
  std::printf("seeding 100k clients, 50 resellers, 200k payments, 1k open records...\n");
  Scalar(pool,
         "INSERT INTO planos (id, nome, maximo_conexoes, maximo_dias) VALUES "
         "('00000000-0000-4000-8000-00000000b001', 'Ouro', 2, 30);"
         "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) SELECT "
         "('00000000-0000-4000-8001-' || lpad(g::text, 12, '0'))::uuid, 'Revenda ' || g, 'rev' || g, 'h', 'revenda' "
         "FROM generate_series(1, 50) g;"
         "INSERT INTO revendas (id) SELECT id FROM usuarios WHERE perfil = 'revenda';"
         "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) SELECT "
         "('00000000-0000-4000-8002-' || lpad(g::text, 12, '0'))::uuid, 'Cliente ' || g, 'cli' || g, 'h', 'cliente' "
         "FROM generate_series(1, 100000) g;"
         // Clients 1..2000 belong to reseller 1; the rest to the administrator
         // (half) and resellers 2..50.
         "INSERT INTO clientes (id, plano_id, criado_por_id, criado_por_tipo) SELECT "
         "('00000000-0000-4000-8002-' || lpad(g::text, 12, '0'))::uuid, '00000000-0000-4000-8000-00000000b001', "
         "CASE WHEN g <= 2000 THEN '00000000-0000-4000-8001-000000000001'::uuid "
         "WHEN g % 2 = 0 THEN (SELECT id FROM usuarios WHERE perfil = 'admin' LIMIT 1) "
         "ELSE ('00000000-0000-4000-8001-' || lpad((2 + g % 49)::text, 12, '0'))::uuid END, "
         "CASE WHEN g > 2000 AND g % 2 = 0 THEN 'admin' ELSE 'revenda' END::perfil_usuario "
         "FROM generate_series(1, 100000) g;"
         // 10 % overdue (expired three days ago).
         "INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em) SELECT c.id, c.plano_id, "
         "e - interval '30 days', e FROM (SELECT id, plano_id, CASE WHEN row_number() OVER (ORDER BY id) % 10 = 0 "
         "THEN now()::timestamp - interval '3 days' ELSE now()::timestamp + interval '20 days' END AS e "
         "FROM clientes) c;"
         // 4k payments of reseller 1, 196k over the administrator and resellers 2..50.
         "INSERT INTO pagamentos_recebidos (dono_id, cliente_id, valor_brl, pago_em) SELECT "
         "'00000000-0000-4000-8001-000000000001', ('00000000-0000-4000-8002-' || lpad((1 + g % 2000)::text, 12, "
         "'0'))::uuid, 19.90, now() - make_interval(mins => g * 17) FROM generate_series(1, 4000) g;"
         "INSERT INTO pagamentos_recebidos (dono_id, cliente_id, valor_brl, pago_em) SELECT "
         "c.criado_por_id_or_null, c.id, 9.90, now() - make_interval(mins => g) FROM generate_series(1, 196000) g "
         "JOIN LATERAL (SELECT CASE WHEN criado_por_tipo = 'admin' THEN NULL ELSE criado_por_id END AS "
         "criado_por_id_or_null, id FROM clientes WHERE id = ('00000000-0000-4000-8002-' || lpad((2001 + g % 98000)"
         "::text, 12, '0'))::uuid) c ON true;"
         "INSERT INTO clientes_inadimplentes_hist (dono_id, cliente_id, valor_em_aberto) SELECT c.criado_por_id, c.id, "
         "19.90 FROM clientes c ORDER BY c.id LIMIT 1000 OFFSET 1500;"
         "ANALYZE");
}

// Seeds the scratch database and measures both routes for both callers.
bench::Outcome Run(const database::Config& scratch_cfg, const std::shared_ptr<database::Pool>& pool) {
  Scalar(*pool, "INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ('Admin', 'admin', 'h', 'admin')");
  Seed(*pool);
  const std::string admin_id = Scalar(*pool, "SELECT id FROM usuarios WHERE perfil = 'admin' LIMIT 1");
  const std::string rev = "00000000-0000-4000-8001-000000000001";
  std::printf("reseller 1: %s payments, %s clients, %s overdue\n",
              Scalar(*pool, "SELECT count(*) FROM pagamentos_recebidos WHERE dono_id = '" + rev + "'").c_str(),
              Scalar(*pool, "SELECT count(*) FROM clientes WHERE criado_por_id = '" + rev + "'").c_str(),
              Scalar(*pool, "SELECT count(*) FROM v_clientes_inadimplentes WHERE dono_id = '" + rev + "'").c_str());
  auto h = pagamentos::New(pool);
  middleware::User adm{admin_id, "admin", "admin", std::nullopt};
  middleware::User rv{rev, "rev1", "revenda", std::nullopt};
  Bench(*h, scratch_cfg, "carteira, administrator", "/api/financeiro/carteira", &pagamentos::Handler::Carteira, adm,
        WithScope(pagamentos::SQLCarteira(), ""));
  Bench(*h, scratch_cfg, "carteira, reseller", "/api/financeiro/carteira", &pagamentos::Handler::Carteira, rv,
        WithScope(pagamentos::SQLCarteira(), rev));
  Bench(*h, scratch_cfg, "inadimplentes, administrator", "/api/financeiro/inadimplentes",
        &pagamentos::Handler::ListInadimplentes, adm, WithScope(pagamentos::SQLInadimplentes(), ""));
  Bench(*h, scratch_cfg, "inadimplentes, reseller", "/api/financeiro/inadimplentes",
        &pagamentos::Handler::ListInadimplentes, rv, WithScope(pagamentos::SQLInadimplentes(), rev));
  std::printf("plan of the reseller's wallet:\n%s", Plan(*pool, WithScope(pagamentos::SQLCarteira(), rev)).c_str());
  std::printf("plan of the reseller's overdue list:\n%s",
              Plan(*pool, WithScope(pagamentos::SQLInadimplentes(), rev)).c_str());
  return {};
}

}  // namespace

int main() { return bench::OnScratchDatabase("lumo_pagamentos_bench", 8, Run); }
