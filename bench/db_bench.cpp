// Benchmark of the tunnel's database path (run by hand, not a test):
//  1. the tunnel login check (AutenticarUsuario with a default-cost hash) at
//     1, 8 and 32 concurrent callers: logins per second, p99 and peak memory,
//     next to a bare Argon2id hash of the same cost as reference;
//  2. the pool under 500 concurrent session create/finish cycles: throughput,
//     p99 and time-outs, next to the same cycles on one plain connection.
//
// Uses the server named by DB_HOST/DB_PORT/DB_USER/DB_PASSWORD; creates and
// drops a scratch database (DB_NAME is only used to connect for that).
#include <argon2.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "database/argon2.hpp"
#include "database/db.hpp"

namespace {

using bench::Clock;
using bench::Ms;
using bench::RunConcurrent;

double P99(std::vector<double> v) { return bench::Pct(std::move(v), 0.99); }

long PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

void BenchLogin(database::DB& db) {
  std::printf("\n== tunnel login (AutenticarUsuario, m=65536 KiB t=3 p=2) ==\n");
  // Reference: the bare hash of the same cost, one at a time.
  std::string out(32, '\0');
  std::vector<double> ref;
  for (int i = 0; i < 5; ++i) {
    auto s = Clock::now();
    argon2id_hash_raw(3, 65536, 2, "senha", 5, "saltsaltsaltsalt", 16, out.data(), out.size());
    ref.push_back(Ms(Clock::now() - s));
  }
  std::printf("reference: bare argon2id hash %.1f ms (%.1f/s on one thread), %u cores\n",
              ref.back(), 1000.0 / ref.back(), std::thread::hardware_concurrency());
  for (int callers : {1, 8, 32}) {
    int n = callers == 1 ? 10 : callers * 3;
    std::atomic<int> failures{0};
    auto [lat, wall] = RunConcurrent(callers, n, [&](int) {
      if (!db.AutenticarUsuario("bench", "senha").ok()) ++failures;
    });
    std::printf(
        "callers=%2d logins=%3d  %.1f accepted logins/s  p99 %.1f ms  refused at the 5-s deadline %d"
        "  peak RSS %ld MiB\n",
        callers, n, (n - failures.load()) * 1000.0 / wall, P99(lat), failures.load(), PeakRssMiB());
  }
}

void BenchSessions(database::DB& db, const database::Config& cfg, const std::string& user_id) {
  constexpr int kCycles = 500;
  std::printf("\n== pool: %d concurrent session create/finish cycles (max %d connections) ==\n",
              kCycles, cfg.max_conns);
  // Reference: the same statements, one after the other, on one connection.
  {
    pqxx::connection c(database::DSN(cfg));
    auto s = Clock::now();
    for (int i = 0; i < kCycles; ++i) {
      pqxx::nontransaction t(c);
      auto id = t.exec("SELECT gen_random_uuid()")[0][0].as<std::string>();
      t.exec_params("INSERT INTO sessoes (id, usuario_id, ip) VALUES ($1, $2, '1.2.3.4') ON CONFLICT (id) DO NOTHING", id, user_id);
      t.exec_params("UPDATE sessoes SET ativa = false, bytes_down = 1, bytes_up = 1, finalizado_em = now() WHERE id = $1", id);
    }
    double wall = Ms(Clock::now() - s);
    std::printf("reference: one connection, sequential: %.0f cycles/s\n", kCycles * 1000.0 / wall);
  }
  std::vector<std::string> ids(kCycles);
  {
    pqxx::connection c(database::DSN(cfg));
    pqxx::nontransaction t(c);
    auto r = t.exec("SELECT gen_random_uuid()::text FROM generate_series(1, " + std::to_string(kCycles) + ")");
    for (int i = 0; i < kCycles; ++i) ids[i] = r[i][0].c_str();
  }
  std::atomic<int> timeouts{0}, errors{0};
  auto [lat, wall] = RunConcurrent(kCycles, kCycles, [&](int i) {
    for (auto st : {db.CriarSessao(ids[i], user_id, "203.0.113.9:4000", "", ""),
                    db.FinalizarSessao(ids[i], 10, 20, 0, 0, "")}) {
      if (st.ok()) continue;
      bool timeout = st.error().code == "57014" || st.error().message.find("deadline") != std::string::npos;
      ++(timeout ? timeouts : errors);
    }
  });
  std::printf("pool: %.0f cycles/s  p99 %.1f ms  time-outs %d  other errors %d\n",
              kCycles * 1000.0 / wall, P99(lat), timeouts.load(), errors.load());
}

// One account with a default-cost hash, then both measures.
bench::Outcome Run(const database::Config& scratch_cfg, const std::shared_ptr<database::Pool>& pool) {
  auto hash = database::seedHashPassword("senha");
  auto user_id = pool->Run(utils::Deadline::Never(), [&](pqxx::nontransaction& t) {
    return std::string(t.exec_params(
        "INSERT INTO usuarios (nome, usuario, senha_hash, perfil) "
        "VALUES ('B', 'bench', $1, 'cliente') RETURNING id::text", *hash)[0][0].c_str());
  });
  if (!user_id.ok()) {
    std::fprintf(stderr, "cannot insert the account: %s\n", user_id.error().message.c_str());
    return {1, false};
  }
  database::DB db(pool);
  BenchLogin(db);
  BenchSessions(db, scratch_cfg, *user_id);
  return {};
}

}  // namespace

int main() { return bench::OnScratchDatabase("lumo_bench", 0, Run); }
