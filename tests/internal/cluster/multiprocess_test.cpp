// Real `lumo-vpn server` processes on 127.0.0.1/.2/.3, each with its own
// database, certificate directory and ports, timers divided by
// LUMO_CLUSTER_TIME_SCALE.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cluster_helpers.hpp"
#include "support/process.hpp"
#include "support/sql.hpp"

namespace {

using namespace clustertest;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Hang guard of every wait below: each ends as soon as its condition holds.
constexpr std::chrono::milliseconds kHang = std::chrono::minutes(2);

// The limit is checked only between calls, so a slow f, such as one that runs curl, can overrun it
// by its own duration.
bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = kHang) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// One server process with what it needs to be restarted. The database, directory and cluster port
// stay the same over all launches, while p and the other ports are replaced by each one; p is null
// until the first launch.
struct Proc {
  std::string id, ip;
  // First of a pair: the cluster's TLS routes answer on port, the plain HTTP health route on port
  // + 1.
  int port = 0;
  int panel_port = 0;
  std::unique_ptr<testsupport::TestDatabase> db;
  std::string etc;
  std::unique_ptr<testsupport::Subprocess> p;

  std::string Addr() const { return ip + ":" + std::to_string(port); }
  // Gives a null value if the status is not 200 and a discarded one if the body does not parse,
  // without throwing; callers test is_object() for both. curl takes the last --max-time given, so
  // 10 s replaces the 60 s set in CurlCall.
  json Health() const {
    auto c = CurlCall("http://" + ip + ":" + std::to_string(port + 1) + "/health", {"--max-time", "10"});
    if (c.status != 200) return json();
    return json::parse(c.body, nullptr, false);
  }
  // An unreachable server gives "", which equals no node id, so polling for a leader simply goes
  // on.
  std::string Leader() const {
    auto h = Health();
    return h.is_object() ? h.value("leader_id", "") : "";
  }
  void Launch() {
    auto cfg = db->Config();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server starts and reads it.
    std::ofstream(etc + "/config.json") << "{\"proxy_ports\": [" << testsupport::FreePort() << "], \"udpgw_ports\": ["
                                        << testsupport::FreePort() << "]}";
    panel_port = testsupport::FreePort();
    p = std::make_unique<testsupport::Subprocess>(
        std::vector<std::string>{testsupport::BinaryPath(), "server"},
        std::map<std::string, std::string>{{"LUMO_ETC_DIR", etc},
                                           {"LUMO_PANEL_ADDR", ip + ":" + std::to_string(panel_port)},
                                           {"LUMO_TLS_PORT", std::to_string(testsupport::FreePort())},
                                           {"LUMO_CLUSTER_TIME_SCALE", "4"},
                                           {"DB_HOST", cfg.host},
                                           {"DB_PORT", cfg.port},
                                           {"DB_USER", cfg.user},
                                           {"DB_NAME", cfg.name}});
  }
  // Without curl's fail option any HTTP status gives exit code 0, so this asks only whether
  // something answers, not whether the login page is right.
  bool PanelAnswers() const {
    return CurlCall("http://" + ip + ":" + std::to_string(panel_port) + "/login", {"--max-time", "5"}).rc == 0;
  }
  // Launches and waits for the line and the panel (the last part of the
  // start-up); a start that lost one of its ports to a parallel test (the
  // panel's bind fails and the server exits) is repeated with new ports.
  bool Up(const std::string& line) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      Launch();
      bool up = false;
      // Ends on success, when the process exits or after two minutes, so a server that dies early
      // costs no full wait before the next attempt.
      for (auto until = std::chrono::steady_clock::now() + kHang;
           !up && p->Running() && std::chrono::steady_clock::now() < until;) {
        // The log is searched first, so curl is not started until the line is there.
        up = p->Stderr().find(line) != std::string::npos && PanelAnswers();
        if (!up) std::this_thread::sleep_for(100ms);
      }
      // The answer may have come from a parallel test's server that holds the same panel port, so
      // the log must also be free of a failed bind.
      if (up && p->Running() && p->Stderr().find("address already in use") == std::string::npos) return true;
      // Killed and waited for, so the old process has let go of the fixed cluster ports before the
      // next launch needs them.
      p->Signal(SIGKILL);
      (void)p->Wait(kHang);
    }
    return false;
  }
  ~Proc() {
    // A test that fails between SIGSTOP and SIGCONT leaves the process frozen, and a frozen
    // process does not act on a polite termination signal.
    if (p) p->Signal(SIGCONT);
    p.reset();
    if (!etc.empty()) std::filesystem::remove_all(etc);
  }
};

// Prepares a server without launching it. Its cluster settings are rows in its own database, so
// they survive a restart, and the shared secret lets the processes accept each other. The
// arguments are pasted into the SQL and must not contain quotes.
std::unique_ptr<Proc> NewProc(const std::string& id, const std::string& ip, const std::string& role,
                              const std::string& master_addr = "") {
  auto pr = std::make_unique<Proc>();
  pr->id = id;
  pr->ip = ip;
  pr->port = FreePortPair();
  pr->db = testsupport::MigratedDatabase();
  pr->etc = testsupport::TempDir("cluster-etc");
  pr->db->Exec("INSERT INTO configuracoes (chave, valor, tipo) VALUES "
               "('cluster_role', '" + role + "', 'string'), ('cluster_node_id', '" + id + "', 'string'), "
               "('cluster_ip', '" + ip + "', 'string'), ('cluster_port', '" + std::to_string(pr->port) + "', 'int'), "
               "('cluster_secret', 'team-secret', 'string'), ('cluster_sync_on_join', 'true', 'bool'), "
               "('cluster_master_addr', '" + master_addr + "', 'string')");
  return pr;
}

// Makes the node known to the master and has to run before the node's Up. The row starts as
// offline, so a later "online" proves that the master has heard from the node.
void Register(Proc& master, const Proc& node) {
  master.db->Exec("INSERT INTO cluster_nodes (node_id, ip, port, role, status) VALUES ('" + node.id + "', '" + node.ip +
                  "', " + std::to_string(node.port) + ", 'node', 'offline')");
}

// The master's view of a server, read from the master's database; the node's own table may differ.
std::string Status(const Proc& master, const std::string& id) {
  return testsupport::Scalar(master.db->Name(), "SELECT status FROM cluster_nodes WHERE node_id = '" + id + "'");
}

// Takes one cluster through a silent node, a silent master, the master's return and its restart;
// each stage starts from the state the one before has reached.
TEST(ClusterProcesses, ThreeServersFailOverAndTheOldMasterFollows) {
  auto m = NewProc("m", "127.0.0.1", "master");
  m->db->Exec("INSERT INTO usuarios (nome, usuario, email, senha_hash, perfil) VALUES "
              "('Ana', 'ana', 'ana@x', 'h', 'cliente'), ('Bia', 'bia', NULL, 'h', 'cliente')");
  ASSERT_TRUE(m->Up("[cluster] MASTER online ✓")) << m->p->Stderr();
  auto a = NewProc("a", "127.0.0.2", "node", m->Addr());
  auto b = NewProc("b", "127.0.0.3", "node", m->Addr());
  Register(*m, *a);
  Register(*m, *b);
  ASSERT_TRUE(a->Up("[cluster] NODE online ✓")) << a->p->Stderr();
  ASSERT_TRUE(b->Up("[cluster] NODE online ✓")) << b->p->Stderr();
  // The join copied the accounts (the one without e-mail included).
  ASSERT_TRUE(Eventually([&] {
    return testsupport::Scalar(a->db->Name(), "SELECT count(*) FROM usuarios WHERE usuario IN ('ana','bia')") == "2";
  })) << a->p->Stderr() << m->p->Stderr();
  EXPECT_EQ(a->Leader(), "m");
  EXPECT_EQ(b->Leader(), "m");
  // Both nodes must be seen online before anything is frozen, or the "offline" awaited next could
  // be the value from registration.
  ASSERT_TRUE(Eventually([&] { return Status(*m, "a") == "online" && Status(*m, "b") == "online"; }));

  // A silent node goes offline on the master, and back online.
  a->p->Signal(SIGSTOP);
  EXPECT_TRUE(Eventually([&] { return Status(*m, "a") == "offline"; })) << m->p->Stderr();
  a->p->Signal(SIGCONT);
  EXPECT_TRUE(Eventually([&] { return Status(*m, "a") == "online"; }));

  // The master falls silent: exactly one new leader, the same on both nodes.
  m->p->Signal(SIGSTOP);
  // Kept outside the lambda so that the last answers are there for the failure message and for
  // reading the leader afterwards.
  json ha, hb;
  ASSERT_TRUE(Eventually([&] {
    ha = a->Health();
    hb = b->Health();
    // The object checks come first because indexing a null value would turn it into an object and
    // indexing a discarded one throws. Equal terms show that both nodes mean the same election,
    // not just the same name.
    return ha.is_object() && hb.is_object() && ha["leader_id"] != "m" && ha["leader_id"] == hb["leader_id"] &&
           ha["term"] == hb["term"];
  })) << ha << hb << a->p->Stderr() << b->p->Stderr();
  std::string leader = ha["leader_id"];
  EXPECT_TRUE(leader == "a" || leader == "b") << leader;
  // The old master comes back at term 0 and follows the new leader.
  m->p->Signal(SIGCONT);
  EXPECT_TRUE(Eventually([&] { return m->Leader() == leader; })) << m->p->Stderr();
  // Read once, without polling: the old master's return must not have moved the nodes to another
  // leader.
  EXPECT_EQ(a->Leader(), leader);
  EXPECT_EQ(b->Leader(), leader);

  // Restarted from its stored certificates, the master keeps its CA and follows.
  std::string ca = testsupport::ReadFile(m->etc + "/cluster/certs/cluster-ca.crt");
  m->p->Signal(SIGKILL);
  (void)m->p->Wait(kHang);
  // The cluster port is stored in the database and Up renews only the other ports, so both of the
  // pair must be free before the restart.
  ASSERT_TRUE(Eventually([&] { return PortFree(m->port) && PortFree(m->port + 1); }));

  ASSERT_TRUE(m->Up("[cluster] MASTER online ✓")) << m->p->Stderr();
  // "gerando CA" in the new process's log would mean a fresh CA, which would not match the
  // certificates the nodes already hold.
  EXPECT_EQ(m->p->Stderr().find("gerando CA"), std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(m->etc + "/cluster/certs/cluster-ca.crt"), ca);
  EXPECT_TRUE(Eventually([&] { return m->Leader() == leader; })) << m->p->Stderr();
  // The role comes from the stored settings and stays "master" even while this server follows
  // another leader.
  EXPECT_EQ(m->Health()["role"], "master");
}

TEST(ClusterProcesses, TwoServersNeverFailOverAndARemovedNodeIsRefused) {
  auto m = NewProc("m", "127.0.0.1", "master");
  ASSERT_TRUE(m->Up("[cluster] MASTER online ✓")) << m->p->Stderr();
  auto a = NewProc("a", "127.0.0.2", "node", m->Addr());
  Register(*m, *a);
  ASSERT_TRUE(a->Up("[cluster] NODE online ✓")) << a->p->Stderr();
  ASSERT_TRUE(Eventually([&] { return Status(*m, "a") == "online"; }));

  // Removed from the master's table, the node's certificate no longer opens
  // the master's routes.
  std::string certs = a->etc + "/cluster/certs/";
  // Client certificate, key and CA as the node received them when joining, so curl appears to the
  // master as node a.
  std::vector<std::string> id = {"--cert", certs + "cluster-node.crt", "--key", certs + "cluster-node.key", "--cacert",
                                 certs + "cluster-ca.crt"};
  // The 200 beforehand shows that the certificate works, so the 403 below can only come from the
  // deleted row. A status at all means that the TLS handshake still succeeds and the refusal is
  // made per request.
  EXPECT_EQ(CurlCall("https://" + m->Addr() + "/internal/cluster/metrics", id).status, 200);
  m->db->Exec("DELETE FROM cluster_nodes WHERE node_id = 'a'");
  EXPECT_EQ(CurlCall("https://" + m->Addr() + "/internal/cluster/metrics", id).status, 403);

  // With two entries the node needs both votes: it never leads.
  m->p->Signal(SIGKILL);
  // A majority of two entries is 2/2 + 1 = 2, and with m dead the node has only its own vote. The
  // row was deleted in m's database alone, so a still counts two entries.
  ASSERT_TRUE(a->p->WaitForStderr("[cluster/election] term=2 votos=1/2 quorum=2", kHang)) << a->p->Stderr();
  // Without a won election the node keeps naming the dead master as leader.
  EXPECT_EQ(a->Leader(), "m");
  EXPECT_EQ(a->p->Stderr().find("eleito líder"), std::string::npos);
}

// A listening socket on 127.0.0.1:port, closed with the object (-1 when the
// port could not be taken).
struct Holder {
  int fd = -1;
  explicit Holder(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // listen matters as well as bind: on Linux a port that is only bound can still be shared by
    // sockets using SO_REUSEADDR, a listening one cannot. A failed socket() ends here too, as bind
    // rejects -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Holder() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(ClusterProcesses, AMasterWhoseClusterPortIsTakenIsNotAnnouncedOnline) {
  auto m = NewProc("m", "127.0.0.1", "master");
  // Taken before the launch, so that the server's own bind on this port is sure to fail.
  Holder busy(m->port);
  ASSERT_GE(busy.fd, 0) << "port " << m->port;
  // Launch and not Up, which would wait for the success line and retry, while this test wants the
  // failure.
  m->Launch();
  ASSERT_TRUE(m->p->WaitForStderr("[cluster] falha ao iniciar: cluster/master: servidor TLS: ", kHang))
      << m->p->Stderr();
  const std::string err = m->p->Stderr();
  EXPECT_NE(err.find("[cluster/master] FALHA: servidor TLS não abriu a porta " + std::to_string(m->port) + ": "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("MASTER online"), std::string::npos) << err;
  // The log and the table must agree: the master's own row may not claim online either.
  EXPECT_EQ(Status(*m, "m"), "offline");
  // The rest of the server keeps serving.
  EXPECT_TRUE(Eventually([&] { return m->PanelAnswers(); })) << m->p->Stderr();
}

}  // namespace
