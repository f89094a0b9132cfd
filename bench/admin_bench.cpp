// Benchmark of the administrator's account routes (run by hand, not a test):
//  1. GET /api/admin/clientes over 100k clients and GET /api/admin/revendas
//     over 2k resellers holding 1M ledger rows, through the admin handler
//     (query, status words, JSON): p50/p99 and answer bytes, next to the
//     same SQL run by psql in the same run;
//  2. client creations per second at the default Argon2id cost, next to the
//     bare HashPassword rate at the same concurrency;
//  3. approvals per second with 32 approvers over 10k top-up orders, each
//     order asked twice: every order must be approved exactly once.
//
// Uses the server named by DB_HOST/DB_PORT/DB_USER/DB_PASSWORD; creates and
// drops a scratch database (DB_NAME is only used to connect for that).

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "database/pool.hpp"
#include "internal/contas/contas.hpp"
#include "middleware/auth.hpp"
#include "middleware/password.hpp"
#include "web/routers/admin/handler.hpp"

namespace {

using namespace bench;  // the shared bench helpers

// Wall time in ms of fn(i) for i in [0, n) on `threads` threads.
template <class F>
double WallMs(int threads, int n, F fn) {
  // The per-call latencies are dropped here; the wall time kept includes starting and joining the
  // threads.
  return bench::RunConcurrent(threads, n, fn).second;
}

// The SQL the two lists run (kept in step with internal/contas by hand).
const char* kSQLClientes =
    "SELECT u.id::text, u.nome, u.usuario, COALESCE(u.email, ''), u.ativo, "
    "(EXTRACT(EPOCH FROM (u.criado_em)::timestamptz) * 1000000)::bigint, COALESCE(p.nome, ''), "
    "COALESCE(p.id::text, ''), (EXTRACT(EPOCH FROM (a.expira_em)::timestamptz) * 1000000)::bigint, "
    "c.limite_conexoes FROM usuarios u JOIN clientes c ON c.id = u.id "
    "LEFT JOIN planos p ON p.id = c.plano_id AND p.deletado_em IS NULL "
    "LEFT JOIN LATERAL (SELECT s.expira_em FROM assinaturas_clientes s WHERE s.cliente_id = c.id AND s.ativo "
    "ORDER BY s.expira_em DESC LIMIT 1) a ON true "
    "WHERE u.perfil = 'cliente' AND u.deletado_em IS NULL ORDER BY u.criado_em DESC, u.id";
// The client count is grouped once for the whole list and then joined, instead of being asked per
// reseller. A client made by a representative counts for that representative's revenda_id, one
// made by the reseller itself for criado_por_id. A reseller without clients has no row in cc, so
// COALESCE turns its count into 0.
const char* kSQLRevendas =
    "SELECT v.id::text, v.nome, v.usuario, COALESCE(v.email, ''), v.ativo, to_char(v.criado_em, 'DD/MM/YYYY'), "
    "v.saldo_creditos::bigint, v.total_recebido::bigint, v.total_consumido::bigint, v.limite_credito::bigint, "
    "v.dias_bonus, trunc(v.uso_pct)::int, v.assinatura_id::text, to_char(v.assinatura_inicia_em, 'DD/MM/YYYY'), "
    "to_char(v.assinatura_expira_em, 'DD/MM/YYYY'), v.status_assinatura::text, v.dias_restantes, "
    "COALESCE(cc.n, 0), v.total_representantes FROM v_revendas_saldo v "
    "LEFT JOIN (SELECT COALESCE(rp.revenda_id, c.criado_por_id) AS dono, count(*) AS n "
    "FROM clientes c JOIN usuarios cu ON cu.id = c.id LEFT JOIN representantes rp ON rp.id = c.criado_por_id "
    "WHERE c.ativo AND cu.deletado_em IS NULL GROUP BY 1) cc ON cc.dono = v.id ORDER BY v.criado_em DESC, v.id";
// The schema view's own count, for the record (one client scan per reseller).
const char* kSQLRevendasView =
    "SELECT v.id, v.total_clientes FROM v_revendas_saldo v ORDER BY v.criado_em DESC, v.id";

// Calls the handler method m directly, with no socket or router in between, so path only fills the
// request and labels errors; m decides what is measured. The n handler calls finish before psql
// starts, so the two never compete for the server. With n = 15, p50 is the eighth fastest call and
// p99 is simply the slowest, since 15 * 0.99 truncates to index 14.
void BenchList(admin::Handler& h, const database::Config& cfg, const char* nome, const char* path,
               httpx::Response (admin::Handler::*m)(httpx::Request&), const char* sql, int n) {
  std::vector<double> lat;
  size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    auto req = httpx::Request::Make("GET", path);
    auto s = Clock::now();
    auto resp = (h.*m)(req);
    lat.push_back(Ms(Clock::now() - s));
    bytes = resp.body.size();
    // An answer with another status is reported but its time stays in the figures, so a run that
    // printed such a line should not be compared with others.
    if (resp.status != 200) std::fprintf(stderr, "%s: status %d\n", path, resp.status);
  }
  double ref = bench::PsqlMedianOneSession(cfg, sql, n);
  double p50 = Pct(lat, 0.5);
  // ref is 0 when psql gave no timing at all; the ratio is then printed as 0 instead of dividing
  // by zero.
  std::printf("%-28s p50 %8.1f ms  p99 %8.1f ms  %9zu bytes | psql same SQL p50 %8.1f ms | ratio %.2f\n", nome, p50,
              Pct(lat, 0.99), bytes, ref, ref > 0 ? p50 / ref : 0);
}

// Fills every table the measures read. The administrator must exist before this runs, because each
// client takes the admin's id as its creator from a subquery.
void Seed(database::Pool& pool) {
  std::printf("seeding 100k clients, 2k resellers, 1M ledger rows, 10k orders...\n");
  // The order of the statements matters: plan and users come before the clients that refer to
  // them, and resellers before their ledger rows and orders. Client g was created g seconds ago,
  // so the lists have distinct dates to sort by. Subscriptions end between 20 days ago and 40 days
  // ahead, plus an hour, so about a third have ended. Each reseller gets 500 ledger rows, 334 of
  // +2 and 166 of -1, which sum to 502. ANALYZE comes last so that the planner knows the final
  // sizes.
  Scalar(pool,
         "INSERT INTO planos (id, nome, maximo_conexoes, maximo_dias) VALUES "
         "('00000000-0000-4000-8000-00000000b001', 'Ouro', 2, 30);"
         "INSERT INTO usuarios (nome, usuario, senha_hash, perfil, criado_em) "
         "SELECT 'Cliente ' || g, 'cli' || g, 'h', 'cliente', now() - make_interval(secs => g) "
         "FROM generate_series(1, 100000) g;"
         "INSERT INTO clientes (id, plano_id, limite_conexoes, criado_por_id, criado_por_tipo) "
         "SELECT u.id, '00000000-0000-4000-8000-00000000b001', 1, "
         "(SELECT id FROM usuarios WHERE perfil = 'admin' LIMIT 1), 'admin' FROM usuarios u WHERE perfil = 'cliente';"
         "INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em) "
         "SELECT id, plano_id, e - interval '30 days', e FROM (SELECT id, plano_id, now()::timestamp + "
         "make_interval(days => (random() * 60)::int - 20, hours => 1) AS e FROM clientes) x;"
         "INSERT INTO usuarios (nome, usuario, senha_hash, perfil) "
         "SELECT 'Revenda ' || g, 'rev' || g, 'h', 'revenda' FROM generate_series(1, 2000) g;"
         "INSERT INTO revendas (id) SELECT id FROM usuarios WHERE perfil = 'revenda';"
         "INSERT INTO assinaturas_usuarios (usuario_id, expira_em) "
         "SELECT id, now()::timestamp + interval '30 days' FROM revendas;"
         "INSERT INTO transacoes_credito (para_usuario_id, valor, tipo) "
         "SELECT r.id, CASE WHEN g % 3 = 0 THEN -1 ELSE 2 END, "
         "(CASE WHEN g % 3 = 0 THEN 'consumo' ELSE 'manual' END)::tipo_transacao "
         "FROM revendas r, generate_series(1, 500) g;"
         "INSERT INTO pedidos_recarga (usuario_id, creditos, valor_brl) "
         "SELECT (SELECT id FROM revendas LIMIT 1), 10, 5 FROM generate_series(1, 10000);"
         "ANALYZE");
}

// Runs the bare hash first and the full creation second, with the same threads and the same n, so
// their ratio shows how much of a creation's cost is the password hash: near 1 means that the rest
// costs little.
void BenchCreations(admin::Handler& h, const std::string& admin_id, int threads, int n) {
  std::atomic<int> falhas{0};
  double ref_ms = WallMs(threads, n, [&](int) {
    if (!middleware::HashPassword("senha-de-bench").ok()) ++falhas;
  });
  middleware::User admin{admin_id, "admin", "admin", std::nullopt};
  std::atomic<int> criados{0};
  double ms = WallMs(threads, n, [&](int i) {
    // The index makes each user name different, so no creation can be refused as a duplicate of
    // another one in this run.
    auto req = httpx::Request::Make("POST", "/api/admin/clientes",
                                    "{\"nome\":\"B\",\"usuario\":\"bench" + std::to_string(i) +
                                        "\",\"senha\":\"senha-de-bench\",\"plano_id\":"
                                        "\"00000000-0000-4000-8000-00000000b001\",\"dias\":30}");
    // The handler is called without the layers in front of it, so the signed-in administrator is
    // placed in the request by hand.
    req.values[middleware::kUserKey] = admin;
    if (h.CreateCliente(req).status == 201) ++criados;
  });
  // The creation rate counts only answers with status 201, while the hash rate counts all n calls;
  // refused creations therefore lower the ratio.
  double ref = n * 1000.0 / ref_ms, rate = criados * 1000.0 / ms;
  std::printf("client creations, %d threads: %.2f/s (%d of %d created) | bare HashPassword %.2f/s | ratio %.2f\n",
              threads, rate, criados.load(), n, ref, ref > 0 ? rate / ref : 0);
}

// Sends each pending order's approval twice from 32 threads and then checks the result in two
// places: the answers given and the rows in the ledger.
void BenchApprovals(admin::Handler& h, database::Pool& pool) {
  std::vector<std::string> ids;
  auto r = pool.Run(utils::Deadline::Never(), [&](pqxx::nontransaction& t) {
    for (const auto& row : t.exec("SELECT id::text FROM pedidos_recarga WHERE status = 'pendente'"))
      ids.emplace_back(row[0].c_str());
  });
  // The queue holds each id twice, so 10,000 orders make 20,000 requests.
  std::vector<std::string> fila = ids;
  fila.insert(fila.end(), ids.begin(), ids.end());
  // Shuffling mixes first and second requests, so the two for one order can meet at any distance,
  // even at the same moment. The fixed seed repeats the same permutation of positions in each run
  // of one build.
  std::shuffle(fila.begin(), fila.end(), std::mt19937(7));
  std::atomic<int> ok{0}, nao{0}, outro{0};
  double ms = WallMs(32, static_cast<int>(fila.size()), [&](int i) {
    auto req = httpx::Request::Make("PUT", "/api/admin/pedidos/" + fila[i] + "/aprovar");
    // No router parses the path here, so the id the handler reads has to be set separately.
    req.path_values["id"] = fila[i];
    int st = h.AprovarPedido(req).status;
    (st == 200 ? ok : st == 404 ? nao : outro)++;
  });
  // Seed writes only 'consumo' and 'manual' rows, so the 'compra' rows counted here stem from the
  // approvals.
  std::string linhas = Scalar(pool, "SELECT count(*) FROM transacoes_credito WHERE tipo = 'compra'");
  // The rate counts successful approvals, not requests. The verdict needs both the 200 answers and
  // the ledger rows to equal the number of orders: for 10,000 orders, 10,000 of each, with the
  // other 10,000 requests expected as 404.
  std::printf("approvals, 32 approvers, %zu orders asked twice: %.0f approvals/s | 200: %d, 404: %d, other: %d, "
              "ledger rows: %s (%s)\n",
              ids.size(), ok * 1000.0 / ms, ok.load(), nao.load(), outro.load(), linhas.c_str(),
              ok == static_cast<int>(ids.size()) && linhas == std::to_string(ids.size()) ? "exactly once" : "WRONG");
}

// Seeds the scratch database and runs the three measures.
bench::Outcome Run(const database::Config& scratch_cfg, const std::shared_ptr<database::Pool>& pool) {
  // Has to come before Seed, which looks this row up as the creator of the clients.
  Scalar(*pool, "INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ('Admin', 'admin', 'h', 'admin')");
  Seed(*pool);
  // Only the presence of the variable counts, so even an empty value turns it on. Returning keep =
  // true stops OnScratchDatabase from dropping the seeded database.
  if (std::getenv("LUMO_BENCH_SEED_ONLY") != nullptr) {
    std::printf("scratch database seeded: %s\n", scratch_cfg.name.c_str());
    return {0, true};
  }
  auto h = admin::New(pool);
  std::printf("%u cores, pool of %d connections\n", std::thread::hardware_concurrency(), scratch_cfg.max_conns);
  BenchList(*h, scratch_cfg, "GET /api/admin/clientes", "/api/admin/clientes", &admin::Handler::ListClientes,
            kSQLClientes, 15);
  {
    // Times the list function alone, without the handler around it, to show how much of the
    // handler's time above is spent outside this plain read.
    std::vector<double> lat;
    for (int i = 0; i < 5; ++i) {
      auto s = Clock::now();
      auto r = pool->Tx(utils::Deadline::Never(), [](pqxx::work& w) { return contas::ListarClientes(w); });
      lat.push_back(Ms(Clock::now() - s));
    }
    std::printf("  the same list read whole on one connection (contas::ListarClientes): p50 %.1f ms\n",
                Pct(lat, 0.5));
  }
  // As before: a clients-only run leaves its database behind.
  if (std::getenv("LUMO_BENCH_ONLY_CLIENTS") != nullptr) return {0, true};
  BenchList(*h, scratch_cfg, "GET /api/admin/revendas", "/api/admin/revendas", &admin::Handler::ListRevendas,
            kSQLRevendas, 15);
  // With two runs the median index is 2 * 0.5 = 1, so this prints the slower of the two.
  std::printf("schema view's own client count, psql p50 %.1f ms\n",
              bench::PsqlMedianOneSession(scratch_cfg, kSQLRevendasView, 2));
  // Uses half the cores but at least two threads: 16 cores give 8, and an unknown core count,
  // reported as 0, gives 2.
  BenchCreations(*h, Scalar(*pool, "SELECT id FROM usuarios WHERE perfil = 'admin'"),
                 static_cast<int>(std::max(2u, std::thread::hardware_concurrency() / 2)), 24);
  // Comes last because it uses up the pending orders and adds ledger rows, which would change the
  // data the reseller list is measured over.
  BenchApprovals(*h, *pool);
  if (std::getenv("LUMO_BENCH_KEEP") != nullptr) {
    std::printf("scratch database kept: %s\n", scratch_cfg.name.c_str());
    return {0, true};
  }
  return {0, false};
}

}  // namespace

// The pool gets at least 32 connections to match the 32 approver threads, so that approvals need
// not queue for a connection.
int main() { return bench::OnScratchDatabase("lumo_admin_bench", 32, Run); }
