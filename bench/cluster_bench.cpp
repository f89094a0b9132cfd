// Replication throughput and lag between a master and a node (in one
// process, each on its own scratch database, speaking mutual TLS over
// loopback), next to the same account upserts by one plain libpq connection.
//
//   DB_HOST=... DB_PORT=... DB_USER=... DB_NAME=postgres build/bench/cluster_bench [events]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "bench_support.hpp"
#include "internal/cluster/manager.hpp"
#include "internal/migrations/migrations.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using json = nlohmann::json;
using bench::Pct;

// Counts ports up from a start derived from the pid, without asking the system whether they are
// free. For pid 1234 the first call gives 21236 and the second 21238.
int FreePort() {
  static int next = 20000 + (getpid() % 20000);
  return next += 2;
}

// Builds a fixed id from its two numbers, so the same pair gives the same id and different pairs
// differ. Kind 0xe0000002 with i = 255 gives e0000002-0000-4000-8000-0000000000ff.
std::string Uuid(int kind, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", kind, i);
  return buf;
}

// Makes the creation event for user i of one measure. The kind (1 to 4) keeps the measures apart
// in ids and in user names such as u2_17, which the LIKE patterns below count by. Event ids start
// with e and user ids with a, so the two never meet.
cluster::SyncEvent UserEvent(int kind, int i) {
  cluster::SyncEvent e;
  e.ID = Uuid(0xe0000000 + kind, i);
  e.Type = "criado";
  e.Entity = "usuario";
  e.EntityID = Uuid(0xa0000000 + kind, i);
  e.Payload = json{{"nome", "U"}, {"usuario", "u" + std::to_string(kind) + "_" + std::to_string(i)}, {"email", ""},
                   {"senha_hash", "h"}, {"perfil", "cliente"}, {"ativo", true}};
  return e;
}

long Count(database::Pool& p, const std::string& sql) {
  auto r = p.Run(utils::Deadline::In(10s), [&](pqxx::nontransaction& t) { return t.exec(sql)[0][0].as<long>(); });
  // A failed query gives -1, which is below any count waited for, so WaitCount simply tries again.
  return r.ok() ? *r : -1;
}

// Returns true as soon as at least want rows are there and false at the limit. The 20-ms pause
// means a measured time can be about that much too long, which matters little over runs of
// seconds.
bool WaitCount(database::Pool& p, const std::string& sql, long want, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (Count(p, sql) >= want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  database::Config cfg = database::ConfigFromEnv();
  std::string tag = std::to_string(getpid());
  // The order is used by index below: pools[0] is the master's database, pools[1] the node's and
  // pools[2] the one for the reference inserts.
  std::vector<std::string> dbs = {"lumo_cb_m_" + tag, "lumo_cb_n_" + tag, "lumo_cb_r_" + tag};
  {
    database::Config c = cfg;
    // This connection is closed at the end of the block, before the pools are opened.
    pqxx::connection admin(database::DSN(c));
    for (const auto& d : dbs) pqxx::nontransaction(admin).exec("CREATE DATABASE " + d);
  }
  std::vector<std::shared_ptr<database::Pool>> pools;
  for (const auto& d : dbs) {
    database::Config c = cfg;
    c.name = d;
    auto p = database::Pool::New(c, utils::Deadline::In(10s));
    if (!p.ok() || !migrations::RunAll(**p).ok()) {
      std::fprintf(stderr, "cannot prepare %s\n", d.c_str());
      return 1;
    }
    pools.push_back(*p);
  }
  auto dir = "/tmp/lumo-cluster-bench-" + tag;
  cluster::Timings t;  // production periods, except the retry run (see below)
  // Both managers get this same short period, so the third measure spends little time waiting
  // between runs.
  t.retry_period = 20ms;
  cluster::Config mc;
  mc.NodeID = "m1";
  mc.IP = "127.0.0.1";
  mc.Port = FreePort();
  mc.Role = "master";
  mc.Secret = "bench";
  mc.CertDir = dir + "/m";
  auto master = std::make_shared<cluster::ClusterManager>(pools[0], mc, cluster::DefaultEventHandler(pools[0]), t);
  std::stop_source stop;
  if (auto st = master->Start(stop.get_token()); !st.ok()) {
    std::fprintf(stderr, "master: %s\n", st.error().message.c_str());
    return 1;
  }
  (void)master->AddNode(utils::Deadline::In(5s), cluster::NodeInfo{"n1", "127.0.0.1", 1, "node"});
  // The copy keeps the shared secret and the IP address. Name, role, port and certificate folder
  // must differ, since both managers live in one process on one host.
  cluster::Config nc = mc;
  nc.NodeID = "n1";
  nc.Role = "node";
  nc.Port = FreePort();
  nc.CertDir = dir + "/n";
  // The node has to know the port picked for the master, so mc must be complete by now.
  nc.MasterAddr = "127.0.0.1:" + std::to_string(mc.Port);
  auto node = std::make_shared<cluster::ClusterManager>(pools[1], nc, cluster::DefaultEventHandler(pools[1]), t);
  if (auto st = node->Start(stop.get_token()); !st.ok()) {
    std::fprintf(stderr, "node: %s\n", st.error().message.c_str());
    return 1;
  }
  // Leaves both managers a moment to get going, so that their start does not fall into the first
  // timing.
  std::this_thread::sleep_for(300ms);

  // 1. Reference: the same upserts by one libpq connection.
  {
    auto start = Clock::now();
    // Without a surrounding transaction each upsert commits by itself, so the reference pays for
    // one commit per account.
    auto st = pools[2]->Run(utils::Deadline::Never(), [&](pqxx::nontransaction& tx) {
      for (int i = 0; i < n; ++i) {
        // The event is built here too, so the reference carries the same preparation cost as the
        // publishing loop.
        auto e = UserEvent(1, i);
        tx.exec_params("INSERT INTO usuarios (id, nome, usuario, email, senha_hash, perfil, ativo) "
                       "VALUES ($1::uuid, 'U', $2, NULL, 'h', 'cliente', true) ON CONFLICT (id) DO UPDATE "
                       "SET nome = EXCLUDED.nome, atualizado_em = now()",
                       e.EntityID, (*e.Payload)["usuario"].get<std::string>());
      }
    });
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("reference, one libpq connection: %d upserts in %.2f s = %.0f/s%s\n", n, s, n / s,
                st.ok() ? "" : " (failed)");
  }
  // 2. PublishEvent, one event per batch, as fast as the queue takes them.
  {
    auto start = Clock::now();
    // An event that is not accepted is offered again after 1 ms, so none is skipped and the loop
    // slows to the pace of the queue.
    for (int i = 0; i < n; ++i) {
      while (!master->PublishEvent(UserEvent(2, i)).ok()) std::this_thread::sleep_for(1ms);
    }
    // The clock stops when the node's own table holds the accounts, not when publishing ends. The
    // backslash makes the underscore literal instead of a wildcard for any character.
    bool done = WaitCount(*pools[1], "SELECT count(*) FROM usuarios WHERE usuario LIKE 'u2\\_%'", n, 600s);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("PublishEvent (1 per batch): %d events applied on the node in %.2f s = %.0f/s%s\n", n, s, n / s,
                done ? "" : " (incomplete)");
  }
  // 3. The retry path: recorded events sent 100 per batch.
  {
    (void)pools[0]->Run(utils::Deadline::Never(), [&](pqxx::nontransaction& tx) {
      // Writes the events straight into the master's table without calling PublishEvent, so they
      // can reach the node only by being picked up from there. The origin must be the master's own
      // NodeID, m1.
      for (int i = 0; i < n; ++i) {
        auto e = UserEvent(3, i);
        tx.exec_params("INSERT INTO cluster_events (id, event_type, entity_type, entity_id, payload, origin_node) "
                       "VALUES ($1::uuid, 'criado', 'usuario', $2::uuid, $3::jsonb, 'm1')",
                       e.ID, e.EntityID, e.Payload->dump());
      }
    });
    auto start = Clock::now();
    bool done = WaitCount(*pools[1], "SELECT count(*) FROM usuarios WHERE usuario LIKE 'u3\\_%'", n, 600s);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("retry path (100 per batch, 20-ms runs): %d events applied in %.2f s = %.0f/s%s\n", n, s, n / s,
                done ? "" : " (incomplete)");
  }
  // 4. Lag at 1,000 events/s: publish to the node's cluster_events row.
  {
    // At most 5,000 events, which at one per millisecond keeps this part to about 5 seconds of
    // sending.
    int m = std::min(n, 5000);
    std::map<std::string, double> sent;
    auto start = Clock::now();
    for (int i = 0; i < m; ++i) {
      // Each event is due at a fixed point after the start, so event 2,500 goes out at 2.5 s. A
      // late one does not push back those after it, which a plain 1-ms sleep would do.
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
      auto e = UserEvent(4, i);
      // Wall-clock seconds since the epoch, because the value is compared with a time stored by
      // the database; the lag is meaningful only if both clocks agree.
      sent[e.ID] = std::chrono::duration<double>(cluster::SysClock::now().time_since_epoch()).count();
      (void)master->PublishEvent(e);
    }
    // The result is not checked: the lag is taken over the rows that did arrive, and the count
    // printed with it shows how many those were.
    WaitCount(*pools[1], "SELECT count(*) FROM usuarios WHERE usuario LIKE 'u4\\_%'", m, 120s);
    auto rows = pools[1]->Run(utils::Deadline::In(30s), [&](pqxx::nontransaction& tx) {
      std::vector<double> lag;
      for (const auto& r : tx.exec("SELECT id::text, extract(epoch FROM created_at)::float8 FROM cluster_events")) {
        // The node's table also holds events of the earlier measures; only ids sent in this part
        // are used.
        auto it = sent.find(r[0].c_str());
        // Both times are in seconds, so the factor turns the difference into ms.
        if (it != sent.end()) lag.push_back((r[1].as<double>() - it->second) * 1000);
      }
      return lag;
    });
    if (rows.ok()) {
      std::printf("lag at 1,000 events/s (%zu events): p50 %.1f ms, p99 %.1f ms\n", rows->size(), Pct(*rows, 0.5),
                  Pct(*rows, 0.99));
    }
  }
  // Read before the master is released. A number far below the event count shows that connections
  // were reused.
  std::printf("TLS handshakes by the master's client: %ld\n", master->GetTransport().GetClient()->Handshakes());
  (void)node->Stop();
  (void)master->Stop();
  // The managers were given the pools, so they are stopped and released before the pools close.
  node.reset();
  master.reset();
  for (auto& p : pools) p->Close();
  pools.clear();
  // Connects to the configured database again, since a session cannot drop the database it is
  // connected to.
  pqxx::connection admin(database::DSN(cfg));
  for (const auto& d : dbs) pqxx::nontransaction(admin).exec("DROP DATABASE IF EXISTS " + d + " WITH (FORCE)");
  std::filesystem::remove_all(dir);
  return 0;
}
