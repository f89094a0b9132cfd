// Benchmark of the management side at an operator's scale (run by hand, not
// a test), through the real program over a scratch database:
//  1. seeds by SQL (generate_series) 1,000 resellers, 300 representatives,
//     100,000 clients with subscriptions, 1,000,000 ledger rows (half on the
//     reseller "rev1") and 2,000,000 finished tunnel sessions (3,000 today,
//     200 live rows);
//  2. asks each route of the scale table CALLS times (default 7) with and
//     without "Accept-Encoding: gzip": p50, p99 and bytes on the wire; beside
//     each, the route's own SQL timed by psql (median of 5) in the same run,
//     and the dashboard's statements by `pgbench -n -f` with one client;
//  3. polling: one admin page (sessions + dashboard every 5 s) and one
//     reseller page (sessions + dashboard every 10 s) for POLL_S seconds
//     each: the server's CPU time over that time, as a share of one core.
//
// Uses the PostgreSQL server named by DB_HOST/DB_PORT/DB_USER/DB_PASSWORD
// (DB_NAME is only used to create and drop the scratch database), the
// program given as the first argument (default build/src/lumo-vpn), CALLS as
// the second and POLL_S as the third (default 30). PGBENCH names pgbench
// (default: PostgreSQL 15's).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "bench_support.hpp"
#include "internal/migrations/schema_sql.hpp"
#include "internal/utils/spawn.hpp"
#include "middleware/password.hpp"

namespace {

using namespace bench;  // the shared bench helpers
using nlohmann::json;

// Used twice by main: handed to the program through LUMO_ADMIN_INITIAL_PASSWORD before it starts,
// then sent by the admin login. Both must stay the same value.
const char* kAdminSenha = "bench-admin-1";
// The seed stores 'x' as every account's hash; main then writes the hash of this password for rev1
// alone. A database kept from an earlier run still holds the hash made then, so after changing
// this value rev1 can no longer log in there.
const char* kRevSenha = "bench-senha-1";
// The same id is written out literally in kSeed, where the plan row is inserted; change both
// together, or the POST route names a plan that does not exist.
const char* kPlano = "d0000000-0000-4000-8000-000000000001";

// Ids are md5 of a short name cast to uuid, so later statements compute a parent's id instead of
// looking it up. With triggers and foreign-key checks off, only matching formulas keep the rows
// joined: client 20 belongs to rep3 (20 / 10 % 300 + 1), client 21 to rev22 (21 % 1000 + 1). In
// the ledger every even g goes to rev1, 499,500 rows, and none of them is a 'consumo', so rev1
// holds a positive balance. greatest(1, ...) avoids a modulo by zero in the first second after
// midnight.
const char* kSeed = R"sql(
SET session_replication_role = replica;
INSERT INTO planos (id, nome, maximo_conexoes, download_mbps, upload_mbps)
VALUES ('d0000000-0000-4000-8000-000000000001', 'Premium', 4, 10, 10);
INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, ativo)
SELECT md5('rev' || g)::uuid, 'Revenda ' || g, 'rev' || g, 'x', 'revenda', g = 1 OR g % 23 <> 0
  FROM generate_series(1, 1000) g;
INSERT INTO revendas (id, limite_credito) SELECT md5('rev' || g)::uuid, 100 + g FROM generate_series(1, 1000) g;
UPDATE usuarios SET deletado_em = now() WHERE id = md5('rev999')::uuid;
INSERT INTO assinaturas_usuarios (usuario_id, inicia_em, expira_em, status)
SELECT md5('rev' || g)::uuid, now() - interval '40 days', now() + ((g % 50) - 10) * interval '1 day' + interval '1 hour',
       CASE WHEN g % 7 = 0 THEN 'bloqueado' ELSE 'ativo' END::status_assinatura
  FROM generate_series(2, 1000) g WHERE g % 11 <> 0;
INSERT INTO assinaturas_usuarios (usuario_id, inicia_em, expira_em, status)
VALUES (md5('rev1')::uuid, now() - interval '1 day', now() + interval '300 days', 'ativo');
INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, ativo)
SELECT md5('rep' || g)::uuid, 'Rep ' || g, 'rep' || g, 'x', 'representante', g % 13 <> 0 FROM generate_series(1, 300) g;
INSERT INTO representantes (id, revenda_id, ativo)
SELECT md5('rep' || g)::uuid, md5('rev' || (g % 1000 + 1))::uuid, g % 9 <> 0 FROM generate_series(1, 300) g;
INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, ativo, criado_em, deletado_em)
SELECT md5('cli' || g)::uuid, 'Cliente ' || g, 'cli' || g, 'x', 'cliente', g % 17 <> 0,
       now() - (g % 30) * interval '1 day' - g * interval '1 second', CASE WHEN g % 101 = 0 THEN now() END
  FROM generate_series(1, 100000) g;
INSERT INTO clientes (id, plano_id, limite_conexoes, criado_por_id, criado_por_tipo, ativo)
SELECT md5('cli' || g)::uuid, CASE WHEN g % 5 <> 0 THEN 'd0000000-0000-4000-8000-000000000001'::uuid END, 1 + g % 3,
       CASE WHEN g % 10 = 0 THEN md5('rep' || (g / 10 % 300 + 1))::uuid ELSE md5('rev' || (g % 1000 + 1))::uuid END,
       CASE WHEN g % 10 = 0 THEN 'representante' ELSE 'revenda' END::perfil_usuario, g % 29 <> 0
  FROM generate_series(1, 100000) g;
INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em, status, ativo)
SELECT md5('cli' || g)::uuid, 'd0000000-0000-4000-8000-000000000001', now() - interval '30 days',
       now() + ((g % 60) - 20) * interval '1 day' + interval '1 minute',
       CASE WHEN g % 31 = 0 THEN 'bloqueado' ELSE 'ativo' END::status_assinatura, g % 37 <> 0
  FROM generate_series(1, 100000) g WHERE g % 13 <> 0;
INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em, ativo)
SELECT md5('cli' || g)::uuid, 'd0000000-0000-4000-8000-000000000001', now() - interval '90 days',
       now() - interval '60 days', g % 2 = 0
  FROM generate_series(1, 100000, 4) g;
INSERT INTO transacoes_credito (para_usuario_id, valor, tipo, criado_em)
SELECT CASE WHEN g % 2 = 0 THEN md5('rev1')::uuid ELSE md5('rev' || (g % 1000 + 1))::uuid END,
       CASE WHEN g % 4 = 1 THEN -(g % 7) - 1 ELSE g % 50 + 1 END,
       CASE WHEN g % 4 = 1 THEN 'consumo'::tipo_transacao ELSE 'compra'::tipo_transacao END,
       now() - g * interval '2 seconds'
  FROM generate_series(1, 999000) g;
INSERT INTO transacoes_credito (para_usuario_id, valor, tipo)
SELECT md5('rep' || (g % 300 + 1))::uuid, CASE WHEN g % 3 = 0 THEN -2 ELSE 5 END, 'compra'
  FROM generate_series(1, 1000) g;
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
SET session_replication_role = origin;
)sql";

// The dashboard's statements, as the floor runs them (one script per call).
const char* kDashboardScript = R"sql(
SELECT total_clientes, total_revendas, total_representantes, clientes_ativos_validos, sessoes_ativas, calculado_em FROM mv_metricas_dashboard LIMIT 1;
SELECT count(*) FILTER (WHERE NOT u.ativo OR v.cliente_id IS NULL), count(*) FILTER (WHERE u.criado_em >= current_date AND u.criado_em < current_date + 1) FROM usuarios u JOIN clientes c ON c.id = u.id LEFT JOIN (SELECT DISTINCT ac.cliente_id FROM assinaturas_clientes ac WHERE ac.status = 'ativo' AND ac.ativo AND ac.expira_em > now()) v ON v.cliente_id = c.id WHERE u.deletado_em IS NULL;
SELECT count(*) FROM usuarios WHERE perfil = 'revenda' AND ativo AND deletado_em IS NULL;
SELECT count(*) FROM usuarios WHERE perfil = 'cliente' AND deletado_em IS NULL;
SELECT trim_scale(COALESCE(sum(recebido), 0))::text FROM saldos_credito;
SELECT count(*) FROM sessoes WHERE NOT ativa AND finalizado_em >= now() - interval '2 hours';
SELECT COALESCE(sum(bytes_down), 0)::text, COALESCE(sum(bytes_up), 0)::text FROM sessoes WHERE criado_em >= current_date AND criado_em < current_date + 1;
SELECT to_char(date_trunc('hour', criado_em), 'HH24"h"MI'), count(*) FROM sessoes WHERE criado_em >= current_date AND criado_em < current_date + 1 GROUP BY date_trunc('hour', criado_em) ORDER BY 2 DESC LIMIT 1;
SELECT id::text, nome, usuario, COALESCE(plano, 'Sem plano'), expira_em, ativo, limite_conexoes, conexoes_ativas FROM v_clientes_ativos ORDER BY criado_em DESC;
SELECT id::text, nome, ativo, saldo_creditos::bigint, limite_credito::bigint, total_clientes, total_representantes, uso_pct::integer FROM v_revendas_saldo ORDER BY saldo_creditos DESC;
SELECT to_char(date_trunc('hour', criado_em), 'HH24:MI'), count(*) FROM sessoes WHERE criado_em >= now() - interval '24 hours' GROUP BY date_trunc('hour', criado_em) ORDER BY date_trunc('hour', criado_em);
)sql";

// Each route's own SQL (the statement that dominates it), for psql.
const char* kRevendasSQL =
    "SELECT v.id::text, v.nome, v.usuario, COALESCE(v.email, ''), v.ativo, to_char(v.criado_em, 'DD/MM/YYYY'), "
    "v.saldo_creditos::bigint, v.total_recebido::bigint, v.total_consumido::bigint, v.limite_credito::bigint, "
    "v.dias_bonus, trunc(v.uso_pct)::int, v.assinatura_id::text, to_char(v.assinatura_inicia_em, 'DD/MM/YYYY'), "
    "to_char(v.assinatura_expira_em, 'DD/MM/YYYY'), v.status_assinatura::text, v.dias_restantes, COALESCE(cc.n, 0), "
    "v.total_representantes FROM v_revendas_saldo v LEFT JOIN (SELECT COALESCE(rp.revenda_id, c.criado_por_id) AS "
    "dono, count(*) AS n FROM clientes c JOIN usuarios cu ON cu.id = c.id LEFT JOIN representantes rp ON rp.id = "
    "c.criado_por_id WHERE c.ativo AND cu.deletado_em IS NULL GROUP BY 1) cc ON cc.dono = v.id "
    "ORDER BY v.criado_em DESC, v.id";
// Reads every client that is not deleted, with no LIMIT, although the route asks for one page.
// DISTINCT ON keeps each client's active subscription with the latest expiry, which is why its
// ORDER BY must begin with cliente_id. A client without one stays in the result: the seed gives
// client 13 only an inactive old row, so its epoch column is NULL and its date text is ''.
const char* kClientesSQL =
    "SELECT u.id::text, u.nome, u.usuario, COALESCE(u.email, ''), u.ativo, "
    "(EXTRACT(EPOCH FROM (u.criado_em)::timestamptz) * 1000000)::bigint, COALESCE(p.nome, ''), "
    "COALESCE(p.id::text, ''), (EXTRACT(EPOCH FROM (a.expira_em)::timestamptz) * 1000000)::bigint, "
    "c.limite_conexoes, to_char(u.criado_em, 'DD/MM/YYYY'), COALESCE(to_char(a.expira_em, 'DD/MM/YYYY'), '') "
    "FROM usuarios u JOIN clientes c ON c.id = u.id LEFT JOIN planos p ON p.id = c.plano_id AND p.deletado_em IS "
    "NULL LEFT JOIN (SELECT DISTINCT ON (s.cliente_id) s.cliente_id, s.expira_em FROM assinaturas_clientes s "
    "WHERE s.ativo ORDER BY s.cliente_id, s.expira_em DESC) a ON a.cliente_id = c.id "
    "WHERE u.perfil = 'cliente' AND u.deletado_em IS NULL";
// One row of the view that kRevendasSQL lists in full, picked by the id formula the seed uses for
// rev1.
const std::string kSaldoSQL =
    "SELECT saldo_creditos, total_recebido, total_consumido, limite_credito, uso_pct, status_assinatura, "
    "assinatura_expira_em, dias_restantes FROM v_revendas_saldo WHERE id = md5('rev1')::uuid";
// Adds up the ledger of rev1 alone, about half of the million seeded rows, so its time grows with
// that reseller's history. COALESCE turns the NULL sum of an empty ledger into 0.
const std::string kSpendSQL =
    "SELECT COALESCE(SUM(valor), 0)::bigint FROM transacoes_credito WHERE para_usuario_id = md5('rev1')::uuid";

// p50 and p99 of pgbench's per-transaction log (latency in microseconds, third field).
std::pair<double, double> Pgbench(const database::Config& cfg, const std::string& script, int calls) {
  // The process id keeps two runs on one machine from reading each other's logs.
  std::string dir = std::filesystem::temp_directory_path() / ("lumo-pgbench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
  // and closed before pgbench opens it. SET jit = off is part of the script: it runs again in
  // every transaction and counts in the measured latency.
  std::ofstream(dir + "/dash.sql") << "SET jit = off;\n" << script;
  const char* env = std::getenv("PGBENCH");
  std::string pgbench = env != nullptr ? env : "/usr/lib/postgresql/15/bin/pgbench";
  // -n skips the vacuum of pgbench's own tables, which this database does not have. -l writes one
  // line per transaction to files whose names start with the given prefix. No argument carries the
  // password, so pgbench has to find it in its environment, for instance in PGPASSWORD.
  auto r = utils::RunCapture({pgbench, "-n", "-f", dir + "/dash.sql", "-c", "1", "-t", std::to_string(calls), "-l",
                              "--log-prefix=" + dir + "/log", "-h", cfg.host, "-p", cfg.port, "-U", cfg.user,
                              cfg.name});
  std::vector<double> lat;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // The directory also holds dash.sql; only names beginning with "log" are pgbench's output,
    // whatever suffix it adds.
    if (e.path().filename().string().rfind("log", 0) != 0) continue;
    std::ifstream f(e.path());
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      // The first two fields are read only to reach the third; the rest of the line is ignored.
      long long client = 0, tx = 0, us = 0;
      in >> client >> tx >> us;
      // Microseconds to milliseconds, the unit of the printed table: 12345 becomes 12.345.
      lat.push_back(us / 1000.0);
    }
  }
  // Removed before the result is checked, so a failed run leaves no directory behind and a later
  // call in this process finds no old logs.
  std::filesystem::remove_all(dir);
  // An empty log counts as a failure too, so Pct never gets an empty list from here. The caller
  // receives zeros and carries on; it prints the ratio as 0.
  if (!r.ok() || r->status != 0 || lat.empty()) {
    std::fprintf(stderr, "pgbench failed (set PGBENCH, PGPASSWORD)\n");
    return {0, 0};
  }
  return {Pct(lat, 0.5), Pct(lat, 0.99)};
}

// n calls one after the other.
Figures Measure(int n, const std::function<Answer()>& call, int want) {
  // One caller, so the latencies hold no waiting between parallel requests. The bench:: prefix is
  // needed: inside this namespace the plain name finds only the three-argument function above.
  return bench::Measure(1, n, [&](int) { return call(); }, want);
}

// CPU shares of one core, as percentages: the program's and the
// database's (every postgres process of the machine).
struct Shares {
  // Either value can pass 100, as it is a share of one core and not of the machine: 15 CPU seconds
  // spent over 10 s of wall time give 150.
  double server = 0, database = 0;
};

// One page polling `paths` every `every` for `secs`.
Shares PollingShare(pid_t server, int port, const std::string& sid, const std::vector<std::string>& paths,
                    std::chrono::seconds every, int secs) {
  // CPU counters are cumulative, so both are read before the loop and only the difference counts.
  double cpu0 = CpuSeconds(server), db0 = bench::CpuSecondsOfAll("postgres");
  auto start = Clock::now();
  auto next = start;
  // The time is checked only before a round, and a started round sleeps its full period. With secs
  // = 12 and every = 5 s, rounds start at 0, 5 and 10 and the loop ends at 15 s. With no paths the
  // loop just sleeps, which gives the idle figure.
  while (Clock::now() - start < std::chrono::seconds(secs)) {
    for (const auto& p : paths) Http(port, "GET", p, sid, "", true);
    // Adding to a fixed schedule, rather than sleeping a full period after the requests, keeps the
    // rate steady: requests that take 0.4 s of a 5 s period leave 4.6 s of sleep. After a late
    // round sleep_until returns at once until the schedule is caught up.
    next += every;
    std::this_thread::sleep_until(next);
  }
  // Shares are divided by the time that really passed, as the loop may run longer than secs.
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {(CpuSeconds(server) - cpu0) / wall * 100, (bench::CpuSecondsOfAll("postgres") - db0) / wall * 100};
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as soon as its line is complete, even when the output goes to
  // a file or a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string binary = argc > 1 ? argv[1] : "build/src/lumo-vpn";
  // atoi gives 0 for text that is not a number, which max raises to 1, so there is always a sample
  // to take percentiles from.
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  // The floor of 5 s is one full period of the admin page.
  const int poll_s = argc > 3 ? std::max(5, std::atoi(argv[3])) : 30;
  database::Config cfg = database::ConfigFromEnv();
  // LUMO_BENCH_DB names a database seeded by an earlier run kept with
  // LUMO_BENCH_KEEP=1: the seed is skipped.
  const char* reuse = std::getenv("LUMO_BENCH_DB");
  // Naming a database to reuse implies keeping it, so a run never drops one it did not create.
  const bool keep = reuse != nullptr || std::getenv("LUMO_BENCH_KEEP") != nullptr;
  const std::string scratch = reuse != nullptr ? reuse : "lumo_scale_bench_" + std::to_string(getpid());
  if (reuse == nullptr && !bench::CreateScratch(cfg, scratch)) return 1;

  // Set before StartProgram, because a child process can inherit only the environment that exists
  // when it is started. The last argument, 1, replaces a value already set in the shell.
  setenv("LUMO_ADMIN_INITIAL_PASSWORD", kAdminSenha, 1);
  setenv("DB_MAX_CONNS", "20", 1);
  auto program = bench::StartProgram(binary, scratch, "lumo-scale-bench");
  if (!program) return 1;
  const int port = program->port;
  const pid_t pid = program->pid;

  // cfg keeps naming DB_NAME, which the final drop needs; this copy points at the scratch database
  // for the seed, psql and pgbench.
  database::Config db_cfg = cfg;
  db_cfg.name = scratch;
  if (reuse == nullptr) {
    // The connection lives only in this block, so it is closed before any route is measured.
    pqxx::connection conn(database::DSN(db_cfg));
    // No surrounding transaction: VACUUM cannot run inside one.
    pqxx::nontransaction t(conn);
    auto t0 = Clock::now();
    // Sent as one string, the statements run as a single implicit transaction: now() is the same
    // in all of them, and an error undoes the whole seed and throws.
    t.exec(kSeed);
    // The seed skipped the triggers (and foreign-key checks) for speed: the
    // running ledger totals are filled the way the schema script fills them.
    t.exec(std::string(migrations::sql::kRunningBalances));
    // Must come before the login as rev1 below, since 'x' is no usable hash. The other seeded
    // accounts keep it and are not logged in here.
    t.exec_params("UPDATE usuarios SET senha_hash = $1 WHERE usuario = 'rev1'", *middleware::HashPassword(kRevSenha));
    // Needs an exec call of its own, as VACUUM is refused in a string of several statements.
    // Without fresh statistics after such a bulk load, the planner could choose poor plans and
    // distort the timings.
    t.exec("VACUUM ANALYZE");
    // Runs after the seed, so that the metrics are computed from the seeded rows.
    t.exec("SELECT refresh_metricas_dashboard()");
    std::printf("seeded 1,000 resellers, 300 representatives, 100,000 clients, 1,000,000 ledger rows, "
                "2,000,000 sessions in %.1f s\n\n",
                Ms(Clock::now() - t0) / 1000);
  }
  // Both sessions are opened once and shared by the route table and the polling.
  const std::string adm = Login(port, "admin", kAdminSenha);
  const std::string rev = Login(port, "rev1", kRevSenha);

  // 1. Routes, plain and gzip, beside their SQL.
  std::atomic<int> serial{0};
  // Each call needs a user name not yet taken: the counter separates calls and the process id
  // separates runs on a kept database, as in novo4242_0, novo4242_1. The route stands last in the
  // table, so the clients it adds do not change the data under the read routes.
  auto create = [&](bool gzip) {
    return Http(port, "POST", "/api/revenda/clientes", rev,
                json{{"nome", "Novo"}, {"usuario", "novo" + std::to_string(getpid()) + "_" + std::to_string(serial++)}, {"senha", "123456"},
                     {"plano_id", kPlano}, {"limite_conexoes", 1}}
                    .dump(),
                gzip);
  };
  struct Route {
    const char* name;
    // The argument says whether the request accepts gzip.
    std::function<Answer(bool)> call;
    // The expected HTTP status, 201 for the route that creates a client and 200 for the others.
    int want;
    std::string sql;  // "" = the dashboard (pgbench)
  };
  // The lambdas hold port and the two session ids by reference, so the table must not outlive
  // main's locals.
  const std::vector<Route> routes = {
      {"GET /api/admin/dashboard", [&](bool g) { return Http(port, "GET", "/api/admin/dashboard", adm, "", g); }, 200,
       ""},
      {"GET /api/admin/revendas", [&](bool g) { return Http(port, "GET", "/api/admin/revendas", adm, "", g); }, 200,
       kRevendasSQL},
      {"GET /api/admin/clientes?page=1",
       [&](bool g) { return Http(port, "GET", "/api/admin/clientes?page=1", adm, "", g); }, 200, kClientesSQL},
      {"GET /api/revenda/saldo", [&](bool g) { return Http(port, "GET", "/api/revenda/saldo", rev, "", g); }, 200,
       kSaldoSQL},
      {"POST /api/revenda/clientes", create, 201, kSpendSQL},
  };
  std::printf("%-32s %-5s %9s %9s %12s %12s %10s %7s\n", "route", "gzip", "p50 ms", "p99 ms", "wire bytes",
              "body bytes", "SQL ms", "p50/SQL");
  for (const auto& r : routes) {
    double sql = 0;
    if (r.sql.empty()) {
      auto [p50, p99] = Pgbench(db_cfg, kDashboardScript, calls);
      std::printf("%-32s %-5s %9.1f %9.1f   (the dashboard's 11 statements, one after the other, pgbench)\n",
                  "  reference", "", p50, p99);
      // The median for all the statements together serves as this route's SQL time.
      sql = p50;
    } else {
      // JIT is off here as in the pgbench script, so the references of all routes are taken under
      // the same setting.
      sql = bench::PsqlMs(db_cfg, r.sql, 5, {"SET jit = off"});
    }
    // Both rows are compared with the same SQL figure, measured once before them.
    for (bool gzip : {false, true}) {
      Figures f = Measure(calls, [&] { return r.call(gzip); }, r.want);
      // A p50 of 30 ms over 20 ms of SQL prints 1.50, meaning that a third of the time is spent
      // outside the statement. A missing reference (0) prints 0 instead of dividing by zero.
      std::printf("%-32s %-5s %9.1f %9.1f %12zu %12zu %10.1f %7.2f%s\n", r.name, gzip ? "yes" : "no", f.p50, f.p99,
                  f.wire, f.body, sql, sql > 0 ? f.p50 / sql : 0, f.errors ? "  (errors)" : "");
    }
  }

  // 2. Polling cost of one open page.
  std::printf("\npolling, %d s each, gzip accepted, CPU as a share of one core:\n", poll_s);
  auto print = [](const char* what, Shares s) {
    std::printf("  %-52s server %5.2f%%   database %5.2f%%\n", what, s.server, s.database);
  };
  // A baseline with no requests, against which to read the two pages below; it is cut to 10 s at
  // most.
  print("idle server", PollingShare(pid, port, adm, {}, std::chrono::seconds(5), std::min(poll_s, 10)));
  print("admin page (sessions + dashboard every 5 s)",
        PollingShare(pid, port, adm, {"/api/admin/sessoes", "/api/admin/dashboard"}, std::chrono::seconds(5), poll_s));
  print("reseller page (sessions + dashboard every 10 s)",
        PollingShare(pid, port, rev, {"/api/revenda/sessoes", "/api/revenda/dashboard"}, std::chrono::seconds(10),
                     poll_s));

  // Stopped before the drop, since PostgreSQL refuses a plain DROP DATABASE while sessions are
  // still connected to it.
  bench::StopProgram(*program);
  if (keep) {
    std::printf("kept the database %s\n", scratch.c_str());
  } else {
    // Takes cfg and not db_cfg, because a database cannot be dropped over a connection to itself.
    bench::DropScratch(cfg, scratch);
  }
  return 0;
}
