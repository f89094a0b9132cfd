// Benchmark of the administrator's dashboard (run by hand, not a test):
//  1. seeds a scratch database with generate_series (100k clients with
//     subscriptions, 1,000 resellers and 300 representatives, 1M ledger rows,
//     2M tunnel-session rows over 30 days of which 3k today and 200 active)
//     and registers 500 live sessions in the process's registry;
//  2. times refresh_metricas_dashboard();
//  3. calls DashboardAPI in-process 200 times (or argv[1]): p50, p99 and answer bytes,
//     next to the floor: the same statements run by `pgbench -n -f` with one
//     client on one connection.
//
// Uses the server named by DB_HOST/DB_PORT/DB_USER/DB_PASSWORD; creates and
// drops a scratch database. PGBENCH names pgbench (default: PostgreSQL 15's).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/migrations/migrations.hpp"
#include "internal/sessions/manager.hpp"
#include "internal/utils/spawn.hpp"
#include "web/routers/admin/handler.hpp"
#include "web/routers/admin/servicos.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * p))];
}

const char* kSeed = R"sql(
INSERT INTO planos (id, nome) VALUES ('d0000000-0000-4000-8000-000000000001', 'Premium');
INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil)
SELECT md5('rev' || g)::uuid, 'Revenda ' || g, 'rev' || g, 'x', 'revenda' FROM generate_series(1, 1000) g;
INSERT INTO revendas (id) SELECT md5('rev' || g)::uuid FROM generate_series(1, 1000) g;
INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil)
SELECT md5('rep' || g)::uuid, 'Rep ' || g, 'rep' || g, 'x', 'representante' FROM generate_series(1, 300) g;
INSERT INTO representantes (id, revenda_id) SELECT md5('rep' || g)::uuid, md5('rev' || (g % 1000 + 1))::uuid
  FROM generate_series(1, 300) g;
INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, ativo, criado_em)
SELECT md5('cli' || g)::uuid, 'Cliente ' || g, 'cli' || g, 'x', 'cliente', g % 17 <> 0,
       now() - (g % 30) * interval '1 day' FROM generate_series(1, 100000) g;
INSERT INTO clientes (id, plano_id, limite_conexoes, criado_por_id, criado_por_tipo)
SELECT md5('cli' || g)::uuid, 'd0000000-0000-4000-8000-000000000001', 1 + g % 3, md5('rev' || (g % 1000 + 1))::uuid,
       'revenda' FROM generate_series(1, 100000) g;
INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em)
SELECT md5('cli' || g)::uuid, 'd0000000-0000-4000-8000-000000000001', now() - interval '30 days',
       now() + ((g % 60) - 20) * interval '1 day' + interval '1 minute' FROM generate_series(1, 100000) g;
INSERT INTO transacoes_credito (para_usuario_id, valor, tipo)
SELECT md5('rev' || (g % 1000 + 1))::uuid, CASE WHEN g % 4 = 0 THEN -(g % 7) - 1 ELSE g % 50 + 1 END,
       CASE WHEN g % 4 = 0 THEN 'consumo'::tipo_transacao ELSE 'compra'::tipo_transacao END
  FROM generate_series(1, 1000000) g;
INSERT INTO sessoes (usuario_id, ip, ativa, bytes_down, bytes_up, criado_em, finalizado_em)
SELECT md5('cli' || (g % 100000 + 1))::uuid, '10.0.0.1', false, g % 100000, g % 10000,
       current_date - interval '1 second' - (g % (29 * 86400)) * interval '1 second',
       current_date - (g % (29 * 86400)) * interval '1 second' + interval '10 minutes'
  FROM generate_series(1, 1997000) g;
INSERT INTO sessoes (usuario_id, ip, ativa, bytes_down, bytes_up, criado_em, finalizado_em)
SELECT md5('cli' || (g % 100000 + 1))::uuid, '10.0.0.2', g <= 200, g * 1000, g * 100,
       current_date + (g % greatest(1, extract(epoch FROM now() - current_date)::int)) * interval '1 second',
       CASE WHEN g <= 200 THEN NULL ELSE now() END
  FROM generate_series(1, 3000) g;
)sql";

// The dashboard's statements, as the floor runs them (one script per call).
const char* kFloorScript = R"sql(
SELECT total_clientes, total_revendas, total_representantes, clientes_ativos_validos, sessoes_ativas, calculado_em FROM mv_metricas_dashboard LIMIT 1;
SELECT count(*) FILTER (WHERE NOT u.ativo OR NOT EXISTS (SELECT 1 FROM assinaturas_clientes ac WHERE ac.cliente_id = c.id AND ac.status = 'ativo' AND ac.ativo AND ac.expira_em > now())), count(*) FILTER (WHERE u.criado_em >= current_date AND u.criado_em < current_date + 1) FROM usuarios u JOIN clientes c ON c.id = u.id WHERE u.deletado_em IS NULL;
SELECT count(*) FROM usuarios WHERE perfil = 'revenda' AND ativo AND deletado_em IS NULL;
SELECT count(*) FROM usuarios WHERE perfil = 'cliente' AND deletado_em IS NULL;
SELECT COALESCE(sum(valor), 0)::text FROM transacoes_credito WHERE valor > 0;
SELECT count(*) FROM sessoes WHERE NOT ativa AND finalizado_em >= now() - interval '2 hours';
SELECT COALESCE(sum(bytes_down), 0)::text, COALESCE(sum(bytes_up), 0)::text FROM sessoes WHERE criado_em >= current_date AND criado_em < current_date + 1;
SELECT to_char(date_trunc('hour', criado_em), 'HH24"h"MI'), count(*) FROM sessoes WHERE criado_em >= current_date AND criado_em < current_date + 1 GROUP BY date_trunc('hour', criado_em) ORDER BY 2 DESC LIMIT 1;
SELECT id::text, nome, usuario, COALESCE(plano, 'Sem plano'), expira_em, ativo, limite_conexoes, conexoes_ativas FROM v_clientes_ativos ORDER BY criado_em DESC;
SELECT id::text, nome, ativo, saldo_creditos::bigint, limite_credito::bigint, total_clientes, total_representantes, uso_pct::integer FROM v_revendas_saldo ORDER BY saldo_creditos DESC;
SELECT to_char(date_trunc('hour', criado_em), 'HH24:MI'), count(*) FROM sessoes WHERE criado_em >= now() - interval '24 hours' GROUP BY date_trunc('hour', criado_em) ORDER BY date_trunc('hour', criado_em);
)sql";

void RegisterLive(int n) {
  for (int i = 0; i < n; ++i) {
    auto s = std::make_shared<sessions::Sessao>();
    char id[40];
    std::snprintf(id, sizeof id, "e0000000-0000-4000-8000-%012d", i);
    s->ID = id;
    s->UsuarioID = id;
    s->Usuario = "live" + std::to_string(i);
    s->RemoteAddr = "127.0.0.1:" + std::to_string(20000 + i);
    s->IniciadaEm = std::chrono::system_clock::now() - std::chrono::seconds(i * 7);
    s->AddBytes(1000u * i, 100000u * i);
    if (i % 5 == 0) s->AddUDPConn();
    sessions::GetManager().Adicionar(s);
  }
}

// p50 and p99 of pgbench's per-transaction log (latency in microseconds, third field).
std::pair<double, double> PgbenchFloor(const database::Config& cfg, int calls) {
  std::string dir = std::filesystem::temp_directory_path() / ("lumo-pgbench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/dash.sql") << kFloorScript;
  const char* env = std::getenv("PGBENCH");
  std::string pgbench = env != nullptr ? env : "/usr/lib/postgresql/15/bin/pgbench";
  auto r = utils::RunCapture({pgbench, "-n", "-f", dir + "/dash.sql", "-c", "1", "-t", std::to_string(calls), "-l",
                              "--log-prefix=" + dir + "/log", "-h", cfg.host, "-p", cfg.port, "-U", cfg.user,
                              cfg.name});
  std::vector<double> lat;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("log", 0) != 0) continue;
    std::ifstream f(e.path());
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      long long client = 0, tx = 0, us = 0;
      in >> client >> tx >> us;
      lat.push_back(us / 1000.0);
    }
  }
  std::filesystem::remove_all(dir);
  if (!r.ok() || r->status != 0 || lat.empty()) {
    std::fprintf(stderr, "pgbench failed (set PGBENCH, PGPASSWORD)\n");
    return {0, 0};
  }
  return {Pct(lat, 0.5), Pct(lat, 0.99)};
}

void Bench(const std::shared_ptr<database::Pool>& pool, const database::Config& cfg, int calls) {
  std::printf("seeding...\n");
  auto t0 = Clock::now();
  auto st = pool->Run(utils::Deadline::Never(), [&](pqxx::nontransaction& t) {
    t.exec(kSeed);
    t.exec("VACUUM ANALYZE");
  });
  if (!st.ok()) {
    std::fprintf(stderr, "seed failed: %s\n", st.error().message.c_str());
    return;
  }
  std::printf("seeded in %.1f s\n", Ms(Clock::now() - t0) / 1000);

  std::vector<double> refresh;
  for (int i = 0; i < 3; ++i) {
    auto s = Clock::now();
    (void)pool->Run(utils::Deadline::Never(),
                    [](pqxx::nontransaction& t) { t.exec("SELECT refresh_metricas_dashboard()"); });
    refresh.push_back(Ms(Clock::now() - s));
  }
  std::printf("refresh_metricas_dashboard(): %.0f / %.0f / %.0f ms\n", refresh[0], refresh[1], refresh[2]);

  RegisterLive(500);
  auto handler = admin::New(pool);
  std::vector<double> lat;
  size_t bytes = 0;
  for (int i = 0; i < calls; ++i) {
    auto req = httpx::Request::Make("GET", "/api/admin/dashboard");
    req.deadline = utils::Deadline::In(std::chrono::seconds(30));
    auto s = Clock::now();
    auto resp = handler->DashboardAPI(req);
    lat.push_back(Ms(Clock::now() - s));
    bytes = resp.body.size();
    if (resp.status != 200) std::fprintf(stderr, "call %d: status %d\n", i, resp.status);
  }
  auto [floor50, floor99] = PgbenchFloor(cfg, calls);
  std::printf("DashboardAPI x%d in-process: p50 %.1f ms, p99 %.1f ms, %zu bytes\n", calls, Pct(lat, 0.5),
              Pct(lat, 0.99), bytes);
  std::printf("floor (pgbench -n -f, 1 client, same statements): p50 %.1f ms, p99 %.1f ms\n", floor50, floor99);
  if (floor50 > 0) std::printf("p50 / floor p50: %.2fx\n", Pct(lat, 0.5) / floor50);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  database::Config cfg = database::ConfigFromEnv();
  const std::string scratch = "lumo_dash_bench_" + std::to_string(::getpid());
  auto conninfo = [&](const std::string& db) {
    database::Config c = cfg;
    c.name = db;
    return database::DSN(c);
  };
  try {
    pqxx::connection admin(conninfo(cfg.name));
    pqxx::nontransaction(admin).exec("CREATE DATABASE " + scratch);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot create the scratch database: %s\n", e.what());
    return 1;
  }
  int rc = 0;
  {
    database::Config bench = cfg;
    bench.name = scratch;
    auto pool = database::Pool::New(bench, utils::Deadline::In(std::chrono::seconds(10)));
    if (!pool.ok() || !migrations::RunAll(**pool).ok()) {
      std::fprintf(stderr, "cannot prepare the scratch database\n");
      rc = 1;
    } else {
      Bench(*pool, bench, calls);
      (*pool)->Close();
    }
  }
  pqxx::connection admin(conninfo(cfg.name));
  pqxx::nontransaction(admin).exec("DROP DATABASE IF EXISTS " + scratch + " WITH (FORCE)");
  return rc;
}
