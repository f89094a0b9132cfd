// A node joins an in-process master (separate databases): certificates,
// the copy of the accounts, heartbeats, replication and its retries.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cluster_helpers.hpp"
#include "support/process.hpp"
#include "support/sql.hpp"

namespace {

using namespace clustertest;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Polls every 50 ms. The extra call after the deadline catches a condition that came true during
// the last sleep, and makes f run at least once even with a limit of zero.
bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 2min) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// Builds a node with its own database, directory and ports but does not start it, so a test can
// still swap parts or expect Start to fail. The secret must equal the one in StartMaster; the pin
// goes into the config unchanged.
std::unique_ptr<Server> NewNode(const std::string& id, int master_port, const std::string& pin = "") {
  auto s = std::make_unique<Server>();
  s->db = testsupport::MigratedDatabase();
  s->dir = testsupport::TempDir("cluster-node");
  cluster::Config cfg;
  cfg.NodeID = id;
  cfg.IP = "127.0.0.1";
  cfg.Port = FreePortPair();
  cfg.Role = "node";
  cfg.Secret = "s3cret";
  cfg.CargaLimite = 20;
  cfg.Version = "1.1.26";
  cfg.CertDir = s->dir + "/certs";
  cfg.MasterAddr = "127.0.0.1:" + std::to_string(master_port);
  cfg.SyncUsuariosOnJoin = true;
  cfg.MasterCASHA256 = pin;
  s->mgr = std::make_shared<cluster::ClusterManager>(s->db->Pool(), cfg, cluster::DefaultEventHandler(s->db->Pool()),
                                                     FastTimings());
  return s;
}

// The steps build on each other: the accounts must be in the master's table before the node joins,
// and the later events act on the rows that the join copied.
TEST(ClusterJoin, NodeJoinsCopiesAccountsHeartbeatsAndReplicates) {
  auto master = StartMaster();
  auto mdb = master->db->Name();
  master->db->Exec(
      "INSERT INTO usuarios (id, nome, usuario, email, senha_hash, perfil, deletado_em) VALUES "
      "('a0000000-0000-4000-8000-000000000001', 'Ana', 'ana', 'ana@x', 'h1', 'cliente', NULL),"
      "('a0000000-0000-4000-8000-000000000002', 'Bia', 'bia', NULL, 'h2', 'revenda', NULL),"
      "('a0000000-0000-4000-8000-000000000003', 'Cid', 'cid', 'cid@x', 'h3', 'cliente', now())");
  // Port 1 is not the port NewNode picks, so the pushes further down can arrive only if the master
  // has learned the node's real port by then.
  ASSERT_TRUE(master->mgr->AddNode(utils::Deadline::In(5s), cluster::NodeInfo{"n1", "127.0.0.1", 1, "node"}).ok());
  int mport = master->mgr->Cfg().Port;

  // A wrong pin: the join sends nothing and fails.
  {
    // 64 characters is the length of a SHA-256 digest in hex, so this pin has the right form and
    // fails only on comparison with the master's CA.
    auto wrong = NewNode("n1", mport, std::string(64, 'a'));
    auto st = wrong->mgr->Start(wrong->stop.get_token());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message.rfind("cluster/node: join master: POST join: ", 0), 0u) << st.error().message;
    // No certificate row for n1 means the refused attempt left nothing behind on the master, and
    // the second join under the same id starts afresh.
    EXPECT_EQ(testsupport::Scalar(mdb, "SELECT count(*) FROM cluster_certs WHERE node_id = 'n1'"), "0");
    // With mgr empty, the destructor of Server skips Stop for this node that never came up.
    wrong->mgr.reset();
  }
  auto pin = cluster::CertSHA256(master->mgr->GetTransport().CACertPEM());
  ASSERT_TRUE(pin.ok());
  auto node = NewNode("n1", mport, *pin);
  auto st = node->mgr->Start(node->stop.get_token());
  ASSERT_TRUE(st.ok()) << st.error().message;
  auto ndb = node->db->Name();
  EXPECT_EQ(node->mgr->LeaderID(), "m1");
  EXPECT_FALSE(node->mgr->IsLeader());
  EXPECT_TRUE(master->mgr->IsLeader());
  // The CA's private key must stay with the master; the node gets only the public certificate,
  // compared byte for byte on the next line.
  EXPECT_FALSE(std::filesystem::exists(node->dir + "/certs/cluster-ca.key"));
  EXPECT_EQ(testsupport::ReadFile(node->dir + "/certs/cluster-ca.crt"), master->mgr->GetTransport().CACertPEM());

  // The account copy (retried until the node listens): the account without
  // e-mail included, the deleted one left out.
  ASSERT_TRUE(Eventually([&] { return testsupport::Scalar(ndb, "SELECT count(*) FROM usuarios") == "2"; }))
      << testsupport::Scalar(ndb, "SELECT count(*) FROM usuarios");
  // COALESCE is needed because || with a NULL operand gives NULL and string_agg skips NULLs:
  // without it bia would vanish from the result instead of showing up as "bia:null:revenda".
  EXPECT_EQ(testsupport::Scalar(ndb, "SELECT string_agg(usuario || ':' || COALESCE(email, 'null') || ':' || perfil, ',' "
                                     "ORDER BY usuario) FROM usuarios"),
            "ana:ana@x:cliente,bia:null:revenda");

  // Heartbeats reach the master: its row for n1 goes online, the node's own row too.
  ASSERT_TRUE(Eventually([&] {
    return testsupport::Scalar(mdb, "SELECT status FROM cluster_nodes WHERE node_id = 'n1'") == "online";
  }));
  EXPECT_EQ(testsupport::Scalar(ndb, "SELECT status || ' ' || role FROM cluster_nodes WHERE node_id = 'n1'"),
            "online node");

  // Publishing on the master reaches the node and is confirmed.
  cluster::SyncEvent e;
  // The id ends in 9, unlike the three inserted accounts, so the event has to create a row on the
  // node and cannot pass by matching a copied one.
  e.Type = "criado";
  e.Entity = "usuario";
  e.EntityID = "a0000000-0000-4000-8000-000000000009";
  e.Payload = json{{"nome", "Dan"}, {"usuario", "dan"}, {"email", "dan@x"}, {"senha_hash", "h9"},
                   {"perfil", "cliente"}, {"ativo", true}};
  ASSERT_TRUE(master->mgr->PublishEvent(e).ok());
  ASSERT_TRUE(Eventually([&] { return testsupport::Scalar(ndb, "SELECT count(*) FROM usuarios WHERE usuario = 'dan'") == "1"; }));
  // PostgreSQL prints a text array with one element as {n1}, so the exact comparison also rules
  // out a second confirming node.
  ASSERT_TRUE(Eventually([&] {
    return testsupport::Scalar(mdb, "SELECT applied_nodes::text FROM cluster_events WHERE origin_node = 'm1'") == "{n1}";
  }));

  // Retries: an event recorded but never pushed is re-sent until confirmed.
  master->db->Exec(
      "INSERT INTO cluster_events (id, event_type, entity_type, entity_id, payload, origin_node) VALUES "
      "('e0000000-0000-4000-8000-000000000001', 'inativado', 'usuario', 'a0000000-0000-4000-8000-000000000001', "
      "'{}', 'm1')");
  ASSERT_TRUE(Eventually([&] {
    return testsupport::Scalar(mdb, "SELECT applied_nodes::text FROM cluster_events WHERE id = "
                                    "'e0000000-0000-4000-8000-000000000001'") == "{n1}";
  }));
  // "f" is PostgreSQL's text for false. One read is enough, since the confirmation awaited above
  // is expected only after the node has applied the event.
  EXPECT_EQ(testsupport::Scalar(ndb, "SELECT ativo FROM usuarios WHERE usuario = 'ana'"), "f");

  // Stop marks the own row offline.
  ASSERT_TRUE(node->mgr->Stop().ok());
  // Read once without polling: the row must already be changed when Stop returns. The master hears
  // nothing of it here, so its own row is polled below.
  EXPECT_EQ(testsupport::Scalar(ndb, "SELECT status FROM cluster_nodes WHERE node_id = 'n1'"), "offline");
  // The master's sweep notices the silence.
  ASSERT_TRUE(Eventually([&] {
    return testsupport::Scalar(mdb, "SELECT status FROM cluster_nodes WHERE node_id = 'n1'") == "offline";
  }));
}

// Drives a separate Syncer by hand against a peer that cannot answer, so the number of attempts
// depends on the loop below and not on timers.
TEST(ClusterSync, RetriesStopAtFive) {
  auto master = StartMaster();
  auto mdb = master->db->Name();
  master->db->Exec(
      "INSERT INTO cluster_events (id, event_type, entity_type, entity_id, payload, origin_node) VALUES "
      "('e0000000-0000-4000-8000-000000000002', 'criado', 'usuario', 'a0000000-0000-4000-8000-000000000001', "
      "'{}', 'm1')");
  // Nothing listens on a port that was just found free, so each push to this peer fails and counts
  // as a retry.
  int dead = testsupport::FreePort();
  cluster::NodeInfo peer{"p1", "127.0.0.1", dead, "node", "online"};
  auto& tr = master->mgr->GetTransport();
  int handled = 0;
  // The lambdas capture peer, tr and handled by reference; these are declared before the Syncer
  // and so outlive it.
  cluster::Syncer s(
      master->db->Pool(), "m1", [&] { return std::vector<cluster::NodeInfo>{peer}; },
      [&] { return tr.GetClient(); },
      [&](utils::Deadline, std::stop_token, const cluster::SyncEvent&) {
        handled++;
        return utils::Status::Ok();
      },
      FastTimings());
  // Two runs more than the cap: runs 1 to 5 raise retry_count to 5, runs 6 and 7 must leave it
  // there.
  for (int i = 0; i < 7; ++i) s.RetryPending(utils::Deadline::In(5s));
  EXPECT_EQ(testsupport::Scalar(mdb, "SELECT retry_count FROM cluster_events"), "5");
  // With no peer online nothing is selected at all.
  cluster::Syncer idle(
      master->db->Pool(), "m1", [] { return std::vector<cluster::NodeInfo>{}; }, [&] { return tr.GetClient(); },
      nullptr, FastTimings());
  idle.RetryPending(utils::Deadline::In(5s));
  // The counter belongs to the first Syncer's handler: resending an event to peers must not apply
  // it locally as well.
  EXPECT_EQ(handled, 0);
}

}  // namespace

namespace {

// Master and node on one database: the copy updates the rows in place, one
// certificate row per node, the rows stay online and nothing is re-sent.
TEST(ClusterJoin, SharedDatabase) {
  auto master = StartMaster();
  auto db = master->db->Name();
  master->db->Exec("INSERT INTO usuarios (id, nome, usuario, email, senha_hash, perfil) VALUES "
                   "('a0000000-0000-4000-8000-000000000001', 'Ana', 'ana', NULL, 'h1', 'cliente')");
  ASSERT_TRUE(master->mgr->AddNode(utils::Deadline::In(5s), cluster::NodeInfo{"n1", "127.0.0.1", 1, "node"}).ok());
  // Row count and newest change time in one string. After the join it must differ, and as ana is
  // still a single row, the difference comes from an update in place.
  std::string before = testsupport::Scalar(db, "SELECT count(*) || ' ' || max(atualizado_em)::text FROM usuarios");

  // Declared after master and therefore destroyed first, so the node's manager stops while the
  // database it borrows still exists.
  auto node = NewNode("n1", master->mgr->Cfg().Port);
  node->db.reset();  // the node uses the master's database
  // A copy, because the assignment below drops the manager that holds the original.
  cluster::Config cfg = node->mgr->Cfg();
  node->mgr = std::make_shared<cluster::ClusterManager>(master->db->Pool(), cfg,
                                                        cluster::DefaultEventHandler(master->db->Pool()), FastTimings());
  ASSERT_TRUE(node->mgr->Start(node->stop.get_token()).ok());
  // The account copy travels as an event; n1 among its applied nodes shows that the copy is
  // finished and the rows can be compared.
  ASSERT_TRUE(Eventually([&] {
    return testsupport::Scalar(db, "SELECT count(*) FROM cluster_events WHERE 'n1' = ANY(applied_nodes)") == "1";
  }));
  EXPECT_EQ(testsupport::Scalar(db, "SELECT count(*) FROM usuarios WHERE usuario = 'ana'"), "1");
  EXPECT_NE(testsupport::Scalar(db, "SELECT count(*) || ' ' || max(atualizado_em)::text FROM usuarios"), before);
  EXPECT_EQ(testsupport::Scalar(db, "SELECT count(*) FROM cluster_certs WHERE node_id = 'n1'"), "1");
  // Both sides write to the same table, so the one row left must hold the certificate the node
  // really uses from its directory.
  EXPECT_EQ(testsupport::Scalar(db, "SELECT cert_pem FROM cluster_certs WHERE node_id = 'n1'"),
            testsupport::ReadFile(node->dir + "/certs/cluster-node.crt"));
  // A few sweeps and retry runs later: both rows online, nothing re-sent.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(testsupport::Scalar(db, "SELECT string_agg(node_id || '=' || status, ',' ORDER BY node_id) FROM cluster_nodes"),
            "m1=online,n1=online");
  EXPECT_EQ(testsupport::Scalar(db, "SELECT sum(retry_count) FROM cluster_events"), "0");
  // Two servers and exactly two rows after many periods: metrics do not pile up with time.
  EXPECT_EQ(testsupport::Scalar(db, "SELECT count(*) FROM cluster_metrics"), "2");
}

}  // namespace
