// Concurrency: election messages against the follower watch, and Stop while
// heartbeats and an account copy are in flight (also run under
// ThreadSanitizer by scripts/tsan-cluster.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cluster_helpers.hpp"
#include "support/process.hpp"
#include "support/sql.hpp"

namespace {

using namespace clustertest;
using namespace std::chrono_literals;

TEST(ClusterManagerRaces, ElectionMessagesAgainstTheWatchLoop) {
  auto ca = cluster::GenerateCA();
  ASSERT_TRUE(ca.ok());
  auto kc = cluster::GenerateNodeCert(ca->key_pem, ca->cert_pem, "self", {"127.0.0.1"});
  ASSERT_TRUE(kc.ok());
  auto client = std::make_shared<cluster::Client>(cluster::CertBundle{ca->cert_pem, "", kc->cert_pem, kc->key_pem},
                                                  cluster::Ms(200));
  // Two peers that nobody answers: every election fails and is retried.
  std::vector<cluster::NodeInfo> table = {
      {"self", "127.0.0.1", 1, "node", "online"},
      {"p1", "127.0.0.1", testsupport::FreePort(), "node", "online"},
      {"p2", "127.0.0.1", testsupport::FreePort(), "node", "online"},
  };
  cluster::Timings t = cluster::Timings{}.Scaled(40);  // silence 200 ms
  cluster::ElectionModule e("self", [&] { return table; }, [&] { return client; }, t);
  std::atomic<int> became{0};
  e.SetCallbacks([&] { became++; }, [](const std::string&) {});
  std::stop_source stop;
  e.Start(stop.get_token(), false);

  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      int64_t last = 0;
      for (int i = 0; i < 300 && !done; ++i) {
        const char* types[] = {"heartbeat", "vote_request", "leader", "vote"};
        cluster::ElectionMessage m{types[(i + s) % 4], i / 10, s % 2 ? "p1" : "p2", "", false};
        e.Process(m);
        int64_t now = e.Term();
        EXPECT_GE(now, last);  // a term never goes down
        last = now;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& th : senders) th.join();
  done = true;
  e.Stop();
  EXPECT_EQ(became.load(), 0);  // nobody ever voted for it
  EXPECT_GE(e.Term(), 29);
}

TEST(ClusterManagerRaces, StopDuringHeartbeatsAndAnAccountCopy) {
  auto master = StartMaster();
  // Enough accounts for several batches of the copy.
  master->db->Exec(
      "INSERT INTO usuarios (nome, usuario, email, senha_hash, perfil) "
      "SELECT 'U' || g, 'u' || g, NULL, 'h', 'cliente' FROM generate_series(1, 2500) g");
  ASSERT_TRUE(master->mgr->AddNode(utils::Deadline::In(5s), cluster::NodeInfo{"n1", "127.0.0.1", 1, "node"}).ok());
  auto node = std::make_unique<Server>();
  node->db = testsupport::MigratedDatabase();
  node->dir = testsupport::TempDir("cluster-node");
  cluster::Config cfg;
  cfg.NodeID = "n1";
  cfg.IP = "127.0.0.1";
  cfg.Port = FreePortPair();
  cfg.Role = "node";
  cfg.Secret = "s3cret";
  cfg.CertDir = node->dir + "/certs";
  cfg.MasterAddr = "127.0.0.1:" + std::to_string(master->mgr->Cfg().Port);
  cfg.SyncUsuariosOnJoin = true;
  node->mgr = std::make_shared<cluster::ClusterManager>(node->db->Pool(), cfg,
                                                        cluster::DefaultEventHandler(node->db->Pool()), FastTimings());
  ASSERT_TRUE(node->mgr->Start(node->stop.get_token()).ok());
  // Stop both while the copy and the heartbeats run; each Stop waits for its
  // own tasks and returns.
  std::this_thread::sleep_for(150ms);
  auto start = std::chrono::steady_clock::now();
  std::thread a([&] { EXPECT_TRUE(master->mgr->Stop().ok()); });
  std::thread b([&] { EXPECT_TRUE(node->mgr->Stop().ok()); });
  a.join();
  b.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2min);  // a hang guard
  EXPECT_EQ(testsupport::Scalar(master->db->Name(), "SELECT status FROM cluster_nodes WHERE node_id = 'm1'"), "offline");
}

}  // namespace
