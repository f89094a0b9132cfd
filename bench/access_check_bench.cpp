// access_check_bench: one round of the tunnel side's access check (the
// check that closes the open tunnels of accounts removed, deactivated or
// whose subscription ended) at an operator's scale: N client accounts with
// one live session each, a tenth of them expired, judged in one statement.
// Prints the median and worst round time per N, and the statement's own time
// in psql for reference. See README.md.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "database/db.hpp"
#include "internal/sessions/manager.hpp"
#include "proxy/access_check.hpp"
#include "proxy/db_accounts.hpp"

namespace {

// n client accounts (ids ...-<i>), each with a subscription; every tenth
// one ended a second ago.
void Fill(database::Pool& pool, int n) {
  bench::Scalar(pool, "TRUNCATE usuarios, planos CASCADE");
  bench::Scalar(pool,
                "INSERT INTO planos (id, nome, maximo_conexoes, maximo_dias) VALUES "
                "('b0000000-0000-4000-8000-000000000001', 'Bench', 5, 30)");
  bench::Scalar(pool,
                "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) SELECT "
                "('c0000000-0000-4000-8000-' || lpad(i::text, 12, '0'))::uuid, 'c' || i, 'c' || i, 'x', 'cliente' "
                "FROM generate_series(1, " + std::to_string(n) + ") i");
  bench::Scalar(pool,
                "INSERT INTO clientes (id, limite_conexoes, criado_por_id, criado_por_tipo) "
                "SELECT id, 1, id, 'revenda' FROM usuarios");
  bench::Scalar(pool,
                "INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em) "
                "SELECT id, 'b0000000-0000-4000-8000-000000000001', now()::timestamp - interval '1 day', "
                "CASE WHEN right(id::text, 1) = '0' THEN now()::timestamp - interval '1 second' "
                "ELSE now()::timestamp + interval '1 day' END FROM usuarios");
  bench::Scalar(pool, "ANALYZE");
}

}  // namespace

int main() {
  return bench::OnScratchDatabase("access_check_bench", 2, [](const database::Config&,
                                                              const std::shared_ptr<database::Pool>& pool) {
    auto accounts = proxy::NewDBAccounts(database::DB(pool));
    std::printf("%8s %10s %12s %12s\n", "accounts", "closed", "median ms", "worst ms");
    for (int n : {100, 1000, 10000, 50000}) {
      Fill(*pool, n);
      std::vector<double> ms;
      int closed = 0;
      for (int run = 0; run < 7; ++run) {
        sessions::Manager reg;
        for (int i = 1; i <= n; ++i) {
          auto s = std::make_shared<sessions::Sessao>();
          char id[40];
          std::snprintf(id, sizeof id, "c0000000-0000-4000-8000-%012d", i);
          s->ID = "s" + std::to_string(i);
          s->UsuarioID = id;
          s->Usuario = "c" + std::to_string(i);
          s->CloseFunc = [] {};
          reg.Adicionar(s);
        }
        proxy::AccessCheck check(accounts, std::chrono::hours(1), reg);
        auto start = bench::Clock::now();
        closed = check.Round();
        ms.push_back(bench::Ms(bench::Clock::now() - start));
      }
      std::printf("%8d %10d %12.1f %12.1f\n", n, closed, bench::Pct(ms, 0.5), bench::Pct(ms, 1.0));
    }
    return bench::Outcome{};
  });
}
