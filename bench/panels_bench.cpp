// Benchmark of the reseller panel's API (run by hand, not a test), on the
// real program over a scratch database:
//  1. one reseller with 50,000 clients (half subscribed, 500 live sessoes
//     rows), 500,000 ledger rows and 10 representatives, loaded by SQL; the
//     dashboard, the client list, one client (GetCliente) and the balance
//     (GetSaldo) at 1 and 8 callers: p50, p99 and bytes per answer, beside
//     psql's own time for the list query in the same run;
//  2. client creations by 32 callers on one reseller, then by 32 callers on
//     32 resellers: creations per second and their ratio;
//  3. rows held elsewhere (FOR UPDATE from another connection): one
//     reseller's row with 64 of its creations sent at once, then 32
//     resellers' rows with 10 creations each; beside them, one call after
//     another until those creations end: panel logins, a free reseller's
//     balance and creation, the administrator's dashboard (status counts
//     and p50/p99), and how the locked accounts' creations were answered.
// Requests come from many 127.x.y.z source addresses, so the per-address
// rate limiter never refuses them.
//
// Uses the PostgreSQL server named by DB_HOST/DB_PORT/DB_USER/DB_PASSWORD
// (DB_NAME is only used to create and drop the scratch database) and the
// program given as the first argument (default build/src/lumo-vpn).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "bench_support.hpp"
#include "middleware/password.hpp"

namespace {

using namespace bench;  // the shared bench helpers
using nlohmann::json;

// Load writes this fixed id and ListSQL filters on it, so the panel's list and psql's list cover
// the same reseller.
const char* kRev = "aa000000-0000-4000-8000-000000000001";
const char* kPlano = "ab000000-0000-4000-8000-000000000001";
// Sent in clear by Login. The database gets its hash, made once in main and stored for benchrev,
// the benchrv accounts and benchadm.
const char* kSenha = "bench-senha-1";

std::string Login(int port, const std::string& usuario) { return bench::Login(port, usuario, kSenha); }

// The client list's statement, as the panel runs it for a reseller.
std::string ListSQL() {
  // The scope needs both halves of the OR. Load gives every tenth client to a representative, so
  // 45,000 rows match the reseller's own id and 5,000 match through representantes. The LEFT JOINs
  // keep the odd-numbered clients, which have no plan and no subscription.
  return std::string(
             "SELECT u.id::text, u.nome, u.usuario, COALESCE(u.email, ''), p.nome, "
             "(EXTRACT(EPOCH FROM (a.expira_em)::timestamptz) * 1000000)::bigint, u.ativo, "
             "(SELECT count(*) FROM sessoes s WHERE s.usuario_id = c.id AND s.ativa), c.limite_conexoes, "
             "c.criado_por_tipo::text, to_char(u.criado_em, 'DD/MM/YYYY') FROM clientes c JOIN usuarios u ON u.id = "
             "c.id LEFT JOIN planos p ON p.id = c.plano_id LEFT JOIN LATERAL (SELECT expira_em FROM "
             "assinaturas_clientes WHERE cliente_id = c.id AND ativo ORDER BY expira_em DESC LIMIT 1) a ON true "
             "WHERE u.deletado_em IS NULL AND (c.criado_por_id = '") +
         kRev + "' OR c.criado_por_id IN (SELECT rp.id FROM representantes rp WHERE rp.revenda_id = '" + kRev +
         "')) ORDER BY u.criado_em DESC";
}

// Fills the database with set-based SQL. Ids are md5 of a prefix and a number, so any later
// statement can recompute a client's or representative's id without a lookup. `hash` must be the
// hash of kSenha, or the login as benchrev fails.
void Load(pqxx::connection& c, const std::string& hash) {
  pqxx::nontransaction t(c);
  const std::string r = kRev;
  // Client g = 100 shows the pattern: it is even, so it has the plan and a subscription ending in
  // 100 % 60 - 5 = 35 days; it divides by 10, so representative 1 + 10 % 10 = 1 created it; it
  // divides by 100, so it has a session. Even numbers with g % 60 of 0, 2 or 4 get a subscription
  // that has already ended. The ledger alternates +3 and -1, and the single purchase after it
  // makes 500,001 rows adding up to 1,500,000. ANALYZE comes last so that the planner sees the
  // loaded sizes.
  t.exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('" + r + "', 'Bench', 'benchrev', '" +
         hash + "', 'revenda'); INSERT INTO revendas (id) VALUES ('" + r + "');"
         "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) SELECT md5('rep' || g)::uuid, 'Rep ' || g, "
         "'benchrep' || g, 'x', 'representante' FROM generate_series(1, 10) g;"
         "INSERT INTO representantes (id, revenda_id) SELECT md5('rep' || g)::uuid, '" + r +
         "' FROM generate_series(1, 10) g;"
         "INSERT INTO planos (id, nome, maximo_conexoes, download_mbps, upload_mbps) VALUES ('" +
         std::string(kPlano) + "', 'Bench', 2, 10, 10);"
         "INSERT INTO usuarios (id, nome, usuario, email, senha_hash, perfil, criado_em) SELECT md5('cli' || g)::uuid, "
         "'Cliente ' || g, 'benchcli' || g, 'c' || g || '@x.com', 'x', 'cliente', now() - g * interval '1 minute' "
         "FROM generate_series(1, 50000) g;"
         "INSERT INTO clientes (id, plano_id, limite_conexoes, criado_por_id, criado_por_tipo) SELECT "
         "md5('cli' || g)::uuid, CASE WHEN g % 2 = 0 THEN '" + std::string(kPlano) + "'::uuid END, 1 + g % 4, "
         "CASE WHEN g % 10 = 0 THEN md5('rep' || (1 + (g / 10) % 10))::uuid ELSE '" + r + "'::uuid END, "
         "CASE WHEN g % 10 = 0 THEN 'representante' ELSE 'revenda' END::perfil_usuario FROM generate_series(1, 50000) g;"
         "INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em) SELECT md5('cli' || g)::uuid, '" +
         std::string(kPlano) + "', now() - interval '10 days', now() + (g % 60 - 5) * interval '1 day' "
         "FROM generate_series(2, 50000, 2) g;"
         "INSERT INTO sessoes (id, usuario_id, ip) SELECT gen_random_uuid(), md5('cli' || g)::uuid, '127.0.0.1' "
         "FROM generate_series(100, 50000, 100) g;"
         "INSERT INTO transacoes_credito (de_usuario_id, para_usuario_id, valor, tipo, observacao, criado_em) SELECT "
         "CASE WHEN g % 2 = 0 THEN NULL ELSE '" + r + "'::uuid END, '" + r + "', CASE WHEN g % 2 = 0 THEN 3 ELSE -1 END, "
         "CASE WHEN g % 2 = 0 THEN 'compra' ELSE 'consumo' END::tipo_transacao, 'carga ' || g, "
         "now() - g * interval '10 seconds' FROM generate_series(1, 500000) g;"
         "INSERT INTO transacoes_credito (para_usuario_id, valor, tipo) VALUES ('" + r + "', 1000000, 'compra');"
         "ANALYZE");
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as it is printed, even when the output goes to a pipe or a
  // file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string binary = argc > 1 ? argv[1] : "build/src/lumo-vpn";
  database::Config cfg = database::ConfigFromEnv();
  // The process id in the name keeps two runs on the same server apart.
  const std::string scratch = "lumo_panels_bench_" + std::to_string(getpid());
  if (!bench::CreateScratch(cfg, scratch)) return 1;

  // The program on free ports with a scratch configuration folder.
  setenv("DB_MAX_CONNS", "20", 1);
  // DB_MAX_CONNS is set before this call because a process receives its environment when it
  // starts.
  auto program = bench::StartProgram(binary, scratch, "lumo-panels-bench");
  if (!program) return 1;
  const int port = program->port;

  database::Config db_cfg = cfg;
  db_cfg.name = scratch;
  // This connection goes straight to the scratch database for the loading, the id lookups and the
  // extra accounts. It carries one transaction object at a time, so each of them has to be gone
  // before the next is made.
  pqxx::connection conn(database::DSN(db_cfg));
  auto hash = middleware::HashPassword(kSenha);
  auto t0 = Clock::now();
  Load(conn, *hash);
  std::printf("loaded 50,000 clients, 500,001 ledger rows, 10 representatives in %.1f s\n\n",
              Ms(Clock::now() - t0) / 1000);
  // The login has to follow Load, which creates the account. This session is used for all the read
  // routes and for the first creation run.
  const std::string sid = Login(port, "benchrev");

  // 1. Reads.
  const double psql_list = bench::PsqlMs(db_cfg, ListSQL(), 5);
  std::printf("reference: psql's time for the list query: %.1f ms (median of 5)\n\n", psql_list);
  std::printf("%-28s %8s %10s %10s %12s %8s\n", "route", "callers", "p50 ms", "p99 ms", "bytes", "errors");
  // Collects 200 ids for the single-client route, so that its requests rotate over different rows.
  // Clients of representatives are skipped, which leaves those the reseller created directly; the
  // 200th is client 222, since 22 of the first 222 numbers divide by 10.
  std::vector<std::string> ids;
  for (int g = 1; g <= 50000; ++g) {
    if (g % 10 == 0) continue;
    // The temporary transaction lives until the end of this statement. That keeps the result valid
    // while its text is copied into the vector, and frees the connection for the next turn.
    ids.push_back(pqxx::nontransaction(conn).exec("SELECT md5('cli" + std::to_string(g) + "')::uuid::text")[0][0].c_str());
    if (ids.size() >= 200) break;
  }
  struct Route {
    const char* name;
    // Number of requests in the run with one caller and in the run with eight. The dashboard and
    // the list get few, the two light routes hundreds.
    int n1, n8;
    std::function<Answer(int)> call;
  };
  const std::vector<Route> routes = {
      {"GET /api/revenda/dashboard", 10, 24, [&](int) { return Http(port, "GET", "/api/revenda/dashboard", sid); }},
      {"GET /api/revenda/clientes", 10, 24, [&](int) { return Http(port, "GET", "/api/revenda/clientes", sid); }},
      {"GET /api/revenda/clientes/{id}", 300, 800,
       [&](int i) { return Http(port, "GET", "/api/revenda/clientes/" + ids[i % ids.size()], sid); }},
      {"GET /api/revenda/saldo", 300, 800, [&](int) { return Http(port, "GET", "/api/revenda/saldo", sid); }},
  };
  // Keeps the one-caller figures for the two ratios below. The lookups there must spell the route
  // name exactly as in the table, because operator[] would otherwise add an empty entry without
  // complaint.
  std::map<std::string, Figures> one;
  for (const auto& r : routes) {
    for (int callers : {1, 8}) {
      Figures f = Measure(callers, callers == 1 ? r.n1 : r.n8, r.call);
      if (callers == 1) one[r.name] = f;
      std::printf("%-28s %8d %10.1f %10.1f %12.0f %8d\n", r.name, callers, f.p50, f.p99, f.mean_body, f.errors);
    }
  }
  // With a psql time of 100 ms and a list p50 of 250 ms this prints 2.50, which is within the
  // target.
  std::printf("\nlist p50 / psql list time: %.2f (target <= 3)\n",
              one["GET /api/revenda/clientes"].p50 / psql_list);
  std::printf("GetCliente p50 / GetSaldo p50: %.2f (target <= 2)\n\n",
              one["GET /api/revenda/clientes/{id}"].p50 / one["GET /api/revenda/saldo"].p50);

  // 2. Creations: 32 callers on one reseller, then on 32 resellers.
  {
    // Adds 33 resellers with a single ledger row of 1000 credits each, and the administrator. The
    // block ends the transaction object before the connection is used again.
    pqxx::nontransaction t(conn);
    t.exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) SELECT md5('rv' || g)::uuid, 'R' || g, "
           "'benchrv' || g, '" + *hash + "', 'revenda' FROM generate_series(1, 33) g;"
           "INSERT INTO revendas (id) SELECT md5('rv' || g)::uuid FROM generate_series(1, 33) g;"
           "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES (md5('adm')::uuid, 'Adm', "
           "'benchadm', '" + *hash + "', 'admin');"
           "INSERT INTO transacoes_credito (para_usuario_id, valor, tipo) SELECT md5('rv' || g)::uuid, 1000, 'compra' "
           "FROM generate_series(1, 33) g");
  }
  std::vector<std::string> sids;
  for (int g = 1; g <= 32; ++g) sids.push_back(Login(port, "benchrv" + std::to_string(g)));
  constexpr int kPerCaller = 4;
  // Shared by all threads and by both the creation runs and the locked cases, so no two requests
  // ask for the same usuario.
  std::atomic<int> serial{0};
  auto create = [&](const std::string& s) {
    return Http(port, "POST", "/api/revenda/clientes", s,
                json{{"nome", "Novo"}, {"usuario", "novo" + std::to_string(serial++)}, {"senha", "123456"},
                     {"plano_id", kPlano}, {"limite_conexoes", 1}}
                    .dump());
  };
  // Reseller 33 is kept out of `sids`. Part 3 locks at most resellers 1 to 32, so this account
  // stays free there.
  const std::string solo = Login(port, "benchrv33");
  // The three runs send 32 * 4 = 128 creations each and expect status 201. The first two put all
  // callers on one account, with a long and a short ledger, which separates the cost of the
  // ledger's size from that of sharing an account. The third gives each of the 32 accounts four
  // creations through i % 32.
  Figures same = Measure(32, 32 * kPerCaller, [&](int) { return create(sid); }, 201);
  Figures small = Measure(32, 32 * kPerCaller, [&](int) { return create(solo); }, 201);
  Figures spread = Measure(32, 32 * kPerCaller, [&](int i) { return create(sids[i % 32]); }, 201);
  std::printf("%-36s %10s %10s %10s %8s\n", "creations, 32 callers", "per s", "p50 ms", "p99 ms", "errors");
  std::printf("%-36s %10.1f %10.1f %10.1f %8d\n", "one reseller (500k ledger rows)", same.per_s, same.p50, same.p99,
              same.errors);
  std::printf("%-36s %10.1f %10.1f %10.1f %8d\n", "one reseller (1 ledger row)", small.per_s, small.p50, small.p99,
              small.errors);
  std::printf("%-36s %10.1f %10.1f %10.1f %8d\n", "32 resellers", spread.per_s, spread.p50, spread.p99,
              spread.errors);
  // At 80 creations per second on one account against 100 over 32 accounts this prints 0.80. A
  // value near 1 means that sharing an account costs little throughput.
  std::printf("\none reseller / 32 resellers: %.2f with 500k ledger rows, %.2f with one (target >= 0.8)\n",
              same.per_s / spread.per_s, small.per_s / spread.per_s);

  // 3. Rows held elsewhere.
  const std::string admin = Login(port, "benchadm");
  // Even rounds log in as benchrv33 and odd ones as benchadm, two accounts whose rows are never
  // locked here.
  auto login_call = [&](int i) {
    return Http(port, "POST", "/login", "",
                json{{"usuario", i % 2 ? "benchadm" : "benchrv33"}, {"senha", kSenha}}.dump());
  };
  struct Beside {
    const char* name;
    std::function<Answer(int)> call;
    int want;
  };
  const std::vector<Beside> beside = {
      {"panel login", login_call, 200},
      {"free reseller's balance", [&](int) { return Http(port, "GET", "/api/revenda/saldo", solo); }, 200},
      {"free reseller's creation", [&](int) { return create(solo); }, 201},
      {"admin dashboard", [&](int) { return Http(port, "GET", "/api/admin/dashboard", admin); }, 200},
  };
  // Locks the first `accounts` resellers, sends their creations from a background thread, and
  // meanwhile times the unrelated calls one by one on this thread.
  auto locked_case = [&](int accounts, int per_account) {
    // The locks belong to a transaction on a connection of its own and last until hold.abort().
    pqxx::connection holder(database::DSN(db_cfg));
    pqxx::work hold(holder);
    for (int g = 1; g <= accounts; ++g) {
      hold.exec("SELECT 1 FROM usuarios WHERE id = md5('rv" + std::to_string(g) + "')::uuid FOR UPDATE");
    }
    const int n = accounts * per_account;
    // Each creation writes only its own element, and the vector is read after the join, so no lock
    // is needed.
    std::vector<int> status(static_cast<size_t>(n));
    std::vector<double> own;
    std::atomic<bool> done{false};
    std::thread writers([&] {
      // As many threads as creations, 64 or 320, so that all are sent at once. i % accounts picks
      // only sessions whose row is locked.
      own = RunConcurrent(n, n, [&](int i) { status[static_cast<size_t>(i)] = create(sids[i % accounts]).status; }).first;
      done = true;
    });
    std::vector<std::vector<double>> lat(beside.size());
    std::vector<int> errors(beside.size(), 0);
    // Goes on while creations are pending, and makes at least three rounds even if they end early,
    // so each percentile has some samples.
    for (int round = 0; !done || round < 3; ++round) {
      for (size_t k = 0; k < beside.size(); ++k) {
        auto t0 = Clock::now();
        Answer a = beside[k].call(round);
        lat[k].push_back(Ms(Clock::now() - t0));
        if (a.status != beside[k].want) ++errors[k];
      }
    }
    // The join must come before the abort: releasing the rows first would let waiting creations go
    // through. It also means that this returns only if the program itself gives up on the locked
    // rows.
    writers.join();
    hold.abort();
    // Splits the creations by their own duration at 5000 ms; the status is counted apart, so an
    // answer other than 503 still appears in one of the two groups.
    std::vector<double> refused_at_once, at_deadline;
    int other = 0;
    for (int i = 0; i < n; ++i) {
      if (status[static_cast<size_t>(i)] != 503) ++other;
      (own[static_cast<size_t>(i)] < 5000 ? refused_at_once : at_deadline).push_back(own[static_cast<size_t>(i)]);
    }
    std::printf("\n%d locked reseller(s) x %d creations: %zu answered within 5 s (p50 %.0f ms), %zu later (p50 %.0f "
                "ms), %d not 503\n",
                accounts, per_account, refused_at_once.size(), Pct(refused_at_once, 0.5), at_deadline.size(),
                Pct(at_deadline, 0.5), other);
    std::printf("%-28s %8s %10s %10s %8s\n", "beside them", "calls", "p50 ms", "p99 ms", "errors");
    for (size_t k = 0; k < beside.size(); ++k) {
      std::printf("%-28s %8zu %10.1f %10.1f %8d\n", beside[k].name, lat[k].size(), Pct(lat[k], 0.5),
                  Pct(lat[k], 0.99), errors[k]);
    }
  };
  // The cases run one after the other, and the first has released its row before the second locks
  // that row again with 31 more.
  locked_case(1, 64);
  locked_case(32, 10);

  // The program is stopped first so that it no longer uses the database being dropped.
  bench::StopProgram(*program);
  bench::DropScratch(cfg, scratch);
  return 0;
}
