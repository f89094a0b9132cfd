// Concurrency of the credit rule on the real program: parallel spending,
// the row lock seen from outside, a lowering racing a removal, and a
// randomized mixed load checked against the ledger's conservation law.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include <pqxx/pqxx>

#include "painel_helpers.hpp"
#include "support/pg.hpp"

namespace {

using namespace paineltest;
using namespace std::chrono_literals;

class PainelConcorrencia : public ::testing::Test {
 protected:
  Panels p;
  std::string ConnInfo() { return testsupport::PgServer::Get().ConnInfo(p.DbName()); }

  // Runs fn(i) for i in [0, k) on k threads at once; returns the statuses.
  std::vector<int> Parallel(int k, const std::function<int(int)>& fn) {
    std::vector<std::future<int>> fs;
    for (int i = 0; i < k; ++i) fs.push_back(std::async(std::launch::async, fn, i));
    std::vector<int> out;
    for (auto& f : fs) out.push_back(f.get());
    return out;
  }
  static int Count(const std::vector<int>& v, int s) { return static_cast<int>(std::count(v.begin(), v.end(), s)); }
};

TEST_F(PainelConcorrencia, ParallelCreationsAndTransfersSpendEachCreditOnce) {
  // 8 creations of 3 connections on a balance of 10: exactly 3 pass.
  p.Credit(kRev, 10);
  auto st = Parallel(8, [&](int i) {
    return p.Call("POST", "/api/revenda/clientes", p.sid["rev"],
                  json{{"nome", "K"}, {"usuario", "k" + std::to_string(i)}, {"senha", "123456"},
                       {"limite_conexoes", 3}})
        .status;
  });
  EXPECT_EQ(Count(st, 201), 3);
  EXPECT_EQ(Count(st, 402), 5);
  EXPECT_EQ(p.Saldo(kRev), 1);
  EXPECT_EQ(p.Q("SELECT count(*) FROM clientes"), "3");

  // 8 transfers of 4 to the representative on a balance of 13: exactly 3.
  p.Credit(kRev, 12);
  st = Parallel(8, [&](int) {
    return p.Call("PUT", "/api/revenda/representantes/" + kRep, p.sid["rev"], json{{"ajuste_creditos", 4}}).status;
  });
  EXPECT_EQ(Count(st, 200), 3);
  EXPECT_EQ(Count(st, 402), 5);
  EXPECT_EQ(p.Saldo(kRev), 1);
  EXPECT_EQ(p.Saldo(kRep), 12);
  // And back: 8 returns of 5 from a balance of 12: exactly 2.
  st = Parallel(8, [&](int) {
    return p.Call("PUT", "/api/revenda/representantes/" + kRep, p.sid["rev"], json{{"ajuste_creditos", -5}}).status;
  });
  EXPECT_EQ(Count(st, 200), 2);
  EXPECT_EQ(p.Saldo(kRep), 2);
  EXPECT_EQ(p.Saldo(kRev), 11);
}

TEST_F(PainelConcorrencia, AHeldAccountRowMakesSpendingWaitButNotReferences) {
  pqxx::connection holder(ConnInfo());
  pqxx::work hold(holder);
  hold.exec("SELECT 1 FROM usuarios WHERE id = '" + kRev + "' FOR NO KEY UPDATE");

  auto creation = std::async(std::launch::async, [&] {
    return p.Call("POST", "/api/revenda/clientes", p.sid["rev"],
                  json{{"nome", "W"}, {"usuario", "espera"}, {"senha", "123456"}, {"limite_conexoes", 5}});
  });
  EXPECT_EQ(creation.wait_for(1500ms), std::future_status::timeout) << "the creation did not wait for the lock";
  // A row referring to the held account goes through meanwhile: the credits
  // the waiting creation needs.
  auto t0 = std::chrono::steady_clock::now();
  p.Credit(kRev, 5);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // not held until the commit
  EXPECT_EQ(creation.wait_for(300ms), std::future_status::timeout);
  hold.commit();
  auto r = creation.get();
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.j["saldo_restante"], 0);  // the balance was read after the lock
}

TEST_F(PainelConcorrencia, LoweringRacingRemovalRefundsTheLimitOnce) {
  constexpr int kRounds = 50;
  std::string users, clients;
  for (int i = 0; i < kRounds; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "f0000000-0000-4000-8000-%012d", i);
    users += std::string(users.empty() ? "" : ", ") + "('" + id + "', 'R', 'race" + std::to_string(i) +
             "', 'h', 'cliente')";
    clients += std::string(clients.empty() ? "" : ", ") + "('" + id + "', 5, '" + kRep + "', 'representante')";
  }
  p.Exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES " + users +
         "; INSERT INTO clientes (id, limite_conexoes, criado_por_id, criado_por_tipo) VALUES " + clients);
  // Each client was paid for by its representative, as a panel creation books it.
  p.Credit(kRep, 5LL * kRounds);
  p.Exec("INSERT INTO transacoes_credito (de_usuario_id, para_usuario_id, valor, tipo, referencia_id, observacao) "
         "SELECT '" + kRep + "', '" + kRep + "', -5, 'consumo', c.id, 'criação' FROM clientes c");
  int lowered_first = 0, removed_first = 0;
  for (int i = 0; i < kRounds; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "f0000000-0000-4000-8000-%012d", i);
    auto lower = std::async(std::launch::async, [&, id = std::string(id)] {
      return p.Call("PUT", "/api/revenda/clientes/" + id, p.sid["rev"], json{{"limite_conexoes", 2}}).status;
    });
    auto remove = std::async(std::launch::async, [&, id = std::string(id)] {
      return p.Call("DELETE", "/api/representante/clientes/" + id, p.sid["rep"]).status;
    });
    int l = lower.get(), r = remove.get();
    EXPECT_EQ(r, 200);
    EXPECT_TRUE(l == 200 || l == 404) << l;
    (l == 200 ? lowered_first : removed_first)++;
  }
  // Whatever the order, the refunds of each client total its limit.
  EXPECT_EQ(p.Saldo(kRev) + p.Saldo(kRep), 5LL * kRounds);
  EXPECT_EQ(p.Q("SELECT count(*) FROM (SELECT referencia_id FROM transacoes_credito WHERE referencia_id IS NOT "
                "NULL GROUP BY 1 HAVING sum(valor) <> 0 OR count(*) < 2) x"),
            "0");
  std::cout << "lowered first " << lowered_first << ", removed first " << removed_first << "\n";
}

TEST_F(PainelConcorrencia, RefundsNeverExceedWhatWasBookedForTheClient) {
  // Three clients of the reseller: one no ledger row paid for (a store sale
  // of old), one paid for 2 although its limit is 5, one paid in full.
  const std::string livre = "f1000000-0000-4000-8000-000000000001";
  const std::string parcial = "f1000000-0000-4000-8000-000000000002";
  const std::string pago = "f1000000-0000-4000-8000-000000000003";
  p.Exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('" + livre +
         "', 'L', 'livre1', 'h', 'cliente'), ('" + parcial + "', 'P', 'parcial1', 'h', 'cliente'), ('" + pago +
         "', 'G', 'pago1', 'h', 'cliente');"
         "INSERT INTO clientes (id, limite_conexoes, criado_por_id, criado_por_tipo) VALUES ('" + livre + "', 5, '" +
         kRev + "', 'revenda'), ('" + parcial + "', 5, '" + kRev + "', 'revenda'), ('" + pago + "', 5, '" + kRev +
         "', 'revenda');"
         "INSERT INTO transacoes_credito (de_usuario_id, para_usuario_id, valor, tipo, referencia_id, observacao) "
         "VALUES ('" + kRev + "', '" + kRev + "', -2, 'consumo', '" + parcial + "', 'x'), ('" + kRev + "', '" + kRev +
         "', -5, 'consumo', '" + pago + "', 'x')");
  p.Credit(kRev, 7);
  struct Caso {
    std::string id;
    int novo_limite;
    long long estorno_reducao, estorno_exclusao;
  };
  for (const Caso& c : {Caso{livre, 2, 0, 0}, Caso{parcial, 4, 1, 1}, Caso{pago, 3, 2, 3}}) {
    const long long antes = p.Saldo(kRev);
    auto r = p.Call("PUT", "/api/revenda/clientes/" + c.id, p.sid["rev"], json{{"limite_conexoes", c.novo_limite}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(p.Saldo(kRev) - antes, c.estorno_reducao) << c.id;
    r = p.Call("DELETE", "/api/revenda/clientes/" + c.id, p.sid["rev"]);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(p.Saldo(kRev) - antes, c.estorno_reducao + c.estorno_exclusao) << c.id;
  }
  // No client got back more than was booked for it; the balance never grew
  // from nothing.
  EXPECT_EQ(p.Q("SELECT count(*) FROM (SELECT referencia_id FROM transacoes_credito WHERE referencia_id IS NOT "
                "NULL GROUP BY 1 HAVING sum(valor) > 0) x"),
            "0");
  EXPECT_EQ(p.Saldo(kRev), 7);
  EXPECT_EQ(p.Q("SELECT count(*) FROM transacoes_credito WHERE referencia_id = '" + livre + "'"), "0");
}

// ---------------------------------------------------------------- mixed load

struct Conta {
  std::string id, sid, role;  // role "revenda" or "representante"
  std::string revenda;        // the reseller of a representative
  bool removida = false;
  std::shared_mutex uso;  // held shared while the account acts, exclusively while it is removed
};

struct Cliente {
  std::string id;
  Conta* criador;
};

TEST_F(PainelConcorrencia, MixedLoadKeepsTheLedgerLaw) {
  const unsigned seed = std::random_device{}();
  std::cout << "seed " << seed << "\n";
  RecordProperty("seed", static_cast<int>(seed));

  // Two resellers with two representatives each.
  const std::string p12 = "b0000000-0000-4000-8000-000000000012";
  const std::string p21 = "b0000000-0000-4000-8000-000000000021";
  const std::string p22 = "b0000000-0000-4000-8000-000000000022";
  p.Exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES "
         "('" + p12 + "', 'P12', 'p12', '" + p.hash + "', 'representante'), "
         "('" + p21 + "', 'P21', 'p21', '" + p.hash + "', 'representante'), "
         "('" + p22 + "', 'P22', 'p22', '" + p.hash + "', 'representante');"
         "INSERT INTO representantes (id, revenda_id) VALUES ('" + p12 + "', '" + kRev + "'), ('" + p21 + "', '" +
         kRev2 + "'), ('" + p22 + "', '" + kRev2 + "')");
  std::vector<std::unique_ptr<Conta>> contas;
  auto add = [&](std::string id, std::string sid, std::string role, std::string revenda) {
    auto c = std::make_unique<Conta>();
    c->id = id, c->sid = sid, c->role = role, c->revenda = revenda;
    contas.push_back(std::move(c));
  };
  add(kRev, p.sid["rev"], "revenda", "");
  add(kRev2, p.sid["rev2"], "revenda", "");
  add(kRep, p.sid["rep"], "representante", kRev);
  add(p12, p.Login("p12"), "representante", kRev);
  add(p21, p.Login("p21"), "representante", kRev2);
  add(p22, p.Login("p22"), "representante", kRev2);
  for (auto& c : contas) p.Credit(c->id, 20);
  auto reseller_of = [&](const Conta& c) -> Conta& {
    for (auto& x : contas)
      if (x->id == c.revenda) return *x;
    return *contas[0];
  };

  std::mutex mu;  // guards `clientes` and the `removida` flags
  std::vector<Cliente> clientes;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, bad{0}, checks{0};
  std::mutex bad_mu;
  std::string bad_text;

  // Clients that no ledger row paid for (store sales of old, imports): a
  // third of the load's changes and removals meet them, and they must give
  // back nothing.
  for (size_t i = 0; i < contas.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      char id[40];
      std::snprintf(id, sizeof id, "e0000000-0000-4000-8000-%012zu", i * 10 + k);
      p.Exec(std::string("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('") + id +
             "', 'U', 'livre" + std::to_string(i * 10 + k) + "', 'h', 'cliente'); INSERT INTO clientes (id, "
             "limite_conexoes, criado_por_id, criado_por_tipo) VALUES ('" + id + "', " + std::to_string(1 + k * 2) +
             ", '" + contas[i]->id + "', '" + contas[i]->role + "')");
      clientes.push_back({id, contas[i].get()});
    }
  }

  // Store sales by every account: the static PIX code, confirmed by the
  // administrator; the plan gives 2 connections.
  p.Exec("UPDATE gateway_configs SET gateway = 'proprio', chave_pix = 'loja@pix.example', nome_recebedor = 'Loja', "
         "cidade = 'SP', ativo = true WHERE dono_id IS NULL");
  for (const auto& c : contas) {
    p.Exec("INSERT INTO precos_planos (plano_id, dono_id, preco) VALUES ('" + kPlano + "', '" + c->id + "', 10)");
  }
  std::atomic<int> vendas{0};

  // The law, read in one REPEATABLE READ snapshot: every credit the accounts
  // hold or have put into clients came from outside; no client was ever
  // refunded more than was booked for it; no live client holds more than its
  // limit; no balance went below 0 except by a paid store sale (a paid order
  // is never lost: its cost is booked even when the balance fell meanwhile).
  const std::string law =
      "WITH a AS (SELECT id FROM usuarios WHERE perfil IN ('revenda', 'representante')), "
      "s AS (SELECT para_usuario_id, sum(valor) v FROM transacoes_credito WHERE para_usuario_id IN (SELECT id FROM a) "
      "GROUP BY 1), "
      "k AS (SELECT c.id, c.limite_conexoes l, u.deletado_em IS NULL viva, -COALESCE((SELECT sum(t.valor) FROM "
      "transacoes_credito t WHERE t.referencia_id = c.id), 0) h FROM clientes c JOIN usuarios u ON u.id = c.id) "
      "SELECT "
      "(SELECT COALESCE(sum(valor), 0) FROM transacoes_credito WHERE de_usuario_id IS NULL AND para_usuario_id IN "
      "(SELECT id FROM a))::text, "
      "((SELECT COALESCE(sum(v), 0) FROM s) + (SELECT COALESCE(sum(h), 0) FROM k))::text, "
      "(SELECT count(*) FROM s WHERE v < 0 AND para_usuario_id NOT IN (SELECT dono_id FROM pedidos_planos_publicos "
      "WHERE status = 'pago' AND dono_id IS NOT NULL)), (SELECT count(*) FROM k WHERE h < 0), "
      "(SELECT count(*) FROM k WHERE viva AND h > l)";
  auto check = [&](std::string* why) {
    pqxx::connection c(ConnInfo());
    pqxx::transaction<pqxx::isolation_level::repeatable_read> t(c);
    auto row = t.exec(law)[0];
    bool ok = std::string(row[0].c_str()) == row[1].c_str() && row[2].as<int>() == 0 && row[3].as<int>() == 0 &&
              row[4].as<int>() == 0;
    if (!ok) {
      *why = std::string("in ") + row[0].c_str() + " held " + row[1].c_str() + " negative " + row[2].c_str() +
             " over-refunded " + row[3].c_str() + " over-held " + row[4].c_str();
    }
    return ok;
  };

  auto worker = [&](unsigned wseed) {
    std::mt19937 rng(wseed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    while (!stop) {
      int op = pick(112);  // 100 and above: store sales too
      Conta* actor = contas[pick(static_cast<int>(contas.size()))].get();
      std::shared_lock<std::shared_mutex> acting(actor->uso);
      if (actor->removida) continue;
      const bool rev = actor->role == "revenda";
      const std::string base = rev ? "/api/revenda" : "/api/representante";
      Reply r;
      std::string what;
      if (op < 30) {  // create
        json b = {{"nome", "M"}, {"usuario", "m" + std::to_string(rng())}, {"senha", "123456"},
                  {"limite_conexoes", 1 + pick(4)}};
        if (pick(2)) b["plano_id"] = kPlano, b["dias"] = 1 + pick(30);
        r = p.Call("POST", base + "/clientes", actor->sid, b);
        what = "create";
        if (r.status == 201) {
          std::lock_guard<std::mutex> g(mu);
          clientes.push_back({r.j["id"], actor});
        }
      } else if (op < 75) {  // change or remove a client of the actor's
        Cliente c;
        {
          std::lock_guard<std::mutex> g(mu);
          std::vector<Cliente> mine;
          for (const auto& x : clientes)
            if (x.criador == actor || (rev && x.criador->revenda == actor->id)) mine.push_back(x);
          if (mine.empty()) continue;
          c = mine[pick(static_cast<int>(mine.size()))];
        }
        const std::string path = base + "/clientes/" + c.id;
        if (op < 45) {
          r = p.Call("PUT", path, actor->sid, json{{"limite_conexoes", 1 + pick(6)}}), what = "limit";
        } else if (op < 55) {
          r = p.Call("PUT", path, actor->sid, json{{"dias_adicionar", 1 + pick(20)}}), what = "renew";
        } else {
          r = p.Call("DELETE", path, actor->sid), what = "remove";
        }
      } else if (op < 92) {  // transfers, by the reseller
        if (rev) continue;
        Conta& owner = reseller_of(*actor);
        acting.unlock();
        std::shared_lock<std::shared_mutex> g(owner.uso);
        int a = 1 + pick(6);
        r = p.Call("PUT", "/api/revenda/representantes/" + actor->id, owner.sid,
                   json{{"ajuste_creditos", pick(2) ? a : -a}});
        what = "transfer";
      } else if (op < 94) {  // remove a representative (its own actions wait)
        if (rev) continue;
        Conta& owner = reseller_of(*actor);
        acting.unlock();
        std::unique_lock<std::shared_mutex> excl(actor->uso);
        if (actor->removida) continue;
        std::shared_lock<std::shared_mutex> g(owner.uso);
        r = p.Call("DELETE", "/api/revenda/representantes/" + actor->id, owner.sid);
        what = "remove rep";
        if (r.status == 200) actor->removida = true;
      } else if (op < 97 || op >= 100) {  // a store sale owned by the actor, paid and confirmed
        const std::string login = "loja" + std::to_string(rng());
        r = p.Call("POST", "/api/public/comprar-plano", "",
                   json{{"plano_id", kPlano}, {"nome", "Maria Souza"}, {"usuario", login}, {"senha", "segredo123"},
                        {"email", login + "@x.com"}, {"dono_id", actor->id}});
        what = "checkout";
        if (r.status == 201) {
          r = p.Call("POST", "/api/financeiro/webhook/proprio", p.sid["admin"], json{{"pedido_id", r.j["id"]}});
          what = "confirm sale";
          if (r.status == 200) {
            ++vendas;
            std::string id = p.Q("SELECT id FROM usuarios WHERE usuario = '" + login + "'");
            std::lock_guard<std::mutex> g(mu);
            clientes.push_back({id, actor});
          } else {
            r.status = 500;  // a paid order must be confirmed
          }
        }
      } else {  // credits arriving from outside
        p.Credit(actor->id, 1 + pick(5));
        continue;
      }
      ++calls;
      if (r.status != 200 && r.status != 201 && r.status != 402 && r.status != 404) {
        ++bad;
        std::lock_guard<std::mutex> g(bad_mu);
        bad_text += what + " " + std::to_string(r.status) + " " + r.body + "\n";
      }
    }
  };

  std::vector<std::thread> ws;
  std::mt19937 master(seed);
  for (int i = 0; i < 16; ++i) ws.emplace_back(worker, master());
  std::string why;
  // At least 5 s and more than 20 calls, however slow the machine (the hang
  // guard is minutes).
  const auto until = std::chrono::steady_clock::now() + 5s;
  const auto hang = std::chrono::steady_clock::now() + 5min;
  while ((std::chrono::steady_clock::now() < until || calls.load() <= 20) && std::chrono::steady_clock::now() < hang) {
    EXPECT_TRUE(check(&why)) << "during the load: " << why << " (seed " << seed << ")";
    ++checks;
    std::this_thread::sleep_for(200ms);
  }
  stop = true;
  for (auto& w : ws) w.join();
  EXPECT_TRUE(check(&why)) << "after the load: " << why << " (seed " << seed << ")";
  // Every live account's balance, as its panel shows it, is its ledger sum.
  for (const auto& c : contas) {
    if (c->removida) continue;
    auto r = p.Call("GET", std::string(c->role == "revenda" ? "/api/revenda" : "/api/representante") + "/saldo",
                    c->sid);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.j["saldo"].get<long long>(), p.Saldo(c->id)) << c->id;
  }
  // The clients no ledger row paid for gave back no more than their raises booked.
  EXPECT_EQ(p.Q("SELECT count(*) FROM (SELECT referencia_id FROM transacoes_credito WHERE referencia_id::text LIKE "
                "'e0000000-%' GROUP BY 1 HAVING sum(valor) > 0) x"),
            "0");
  EXPECT_EQ(bad.load(), 0) << bad_text;
  EXPECT_GT(calls.load(), 20);
  std::cout << vendas.load() << " store sales, " << calls.load() << " calls, " << checks.load() << " snapshots, "
            << p.Q("SELECT count(*) FROM transacoes_credito") << " ledger rows\n";
}

}  // namespace
