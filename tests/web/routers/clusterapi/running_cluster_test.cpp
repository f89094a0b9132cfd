// The cluster API of a real master process (timers scaled), with a node
// process on 127.0.0.2 that joins after its pre-registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "clusterapi_helpers.hpp"
#include "support/sql.hpp"

namespace {

using namespace clusterapitest;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The result is the certificate's SHA-256 digest as bare lower-case hex: "AB:CD" becomes "abcd",
// and a full 32-byte digest gives 64 digits.
std::string OpenSSLFingerprint(const std::string& pem_path) {
  testsupport::Subprocess p({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem_path});
  EXPECT_EQ(p.Wait(2min), 0);
  std::string out = p.Stdout();  // "sha256 Fingerprint=AB:CD:..."
  // The label has to go before the filter runs, because letters and digits such as the "a256" in
  // "sha256" are hex digits too and would end up in the result. With no '=' in the output, find
  // gives npos, npos + 1 wraps to 0 and the whole text is kept.
  out = out.substr(out.find('=') + 1);
  std::string hex;
  for (char c : out)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  return hex;
}

// The returned pointer refers into the list passed in, so callers keep that JSON in a named
// variable for as long as they use it. The key is a parameter because metrics rows carry their id
// under "node_id" and node rows under "id"; an entry without the key compares as "".
const json* FindNode(const json& list, const std::string& key, const std::string& id) {
  for (const auto& n : list)
    if (n.value(key, "") == id) return &n;
  return nullptr;
}

TEST(ClusterAPIRunning, MasterStatusListsMetricsAndAPreRegisteredNodeJoinsUntilRemoved) {
  auto m = NewMember("m", "127.0.0.1", "master");
  AddAccount(*m->db, "admin1", "admin");
  // Both rows are stored before the process starts: 777 is a marker that must be gone from m's own
  // entry later, while 'ghost' has no process behind it and can only come from the table.
  m->db->Exec("INSERT INTO cluster_metrics (node_id, cpu_pct, usuarios_online) VALUES ('m', 99.5, 777), "
              "('ghost', 12.5, 3)");
  m->Launch();
  ASSERT_TRUE(m->p->WaitForStderr("[cluster] MASTER online ✓", 2min)) << m->p->Stderr();
  ASSERT_TRUE(testsupport::WaitForPort(m->panel_port, 2min));
  Client admin(m->PanelUrl());
  ASSERT_TRUE(admin.Login("admin1"));

  auto st = admin.Json("GET", "/api/cluster/status");
  EXPECT_EQ(st["is_leader"], true) << st;
  EXPECT_EQ(st["role"], "master");
  EXPECT_EQ(st["local_node"]["id"], "m");
  EXPECT_EQ(st["status"]["leader_id"], "m");
  EXPECT_EQ(st["overloaded"].is_boolean(), true);

  // The local snapshot replaces the master's stored row; other rows stay.
  auto mt = admin.Json("GET", "/api/cluster/metrics");
  // Two entries mean that m's live snapshot took the place of its stored row and was not added
  // next to it.
  ASSERT_EQ(mt["total"], 2) << mt;
  const json* own = FindNode(mt["metrics"], "node_id", "m");
  ASSERT_NE(own, nullptr);
  EXPECT_NE((*own)["usuarios_online"], 777);
  ASSERT_NE(FindNode(mt["metrics"], "node_id", "ghost"), nullptr);

  // Pre-registration: an offline row, a table entry, the CA fingerprint and no secret.
  for (auto [body, erro] : std::vector<std::pair<std::string, std::string>>{
           {R"({"ip":"127.0.0.2"})", "nome obrigatório"},
           {R"({"nome":"a"})", "IP obrigatório"},
           {R"({"nome":"a","ip":"127.0.0.2","porta":65536})", "porta inválida"},
           {R"({"nome":"a","ip":"127.0.0.2","versao":")" + std::string(21, 'v') + "\"}", "payload inválido"},
           {R"({"nome":"a","ip":7})", "payload inválido"}})
    EXPECT_EQ(admin.Json("POST", "/api/admin/maquinas", body, 400), json({{"erro", erro}})) << body;
  // The member is created here but launched only further down: its port goes into the
  // registration, and its database must hold the CA fingerprint before the process starts.
  auto a = NewMember("a", "127.0.0.2", "node", m->Addr());
  auto add = admin.Json("POST", "/api/admin/maquinas",
                        R"({"nome":"a","ip":"127.0.0.2","porta":)" + std::to_string(a->port) + R"(,"versao":"9.9"})");
  EXPECT_EQ(add["mensagem"], "Node 'a' adicionado. Configure cluster_node_id='a' no node remoto antes de iniciá-lo.");
  EXPECT_FALSE(add.contains("secret"));
  // The expected value comes from the openssl tool reading the master's CA file, so the program's
  // own hashing is checked against an independent result.
  std::string fp = OpenSSLFingerprint(m->etc + "/cluster/certs/cluster-ca.crt");
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(add["ca_sha256"], fp);
  // Joining the columns checks them with one query; a NULL in one of them would make the whole
  // string NULL. The request sent no load limit, so the 100 is filled in by the master.
  EXPECT_EQ(testsupport::Scalar(m->db->Name(),
                                "SELECT status || ' ' || role || ' ' || carga_limite || ' ' || version FROM cluster_nodes "
                                "WHERE node_id = 'a'"),
            "offline node 100 9.9");
  auto nodes = admin.Json("GET", "/api/admin/maquinas");
  ASSERT_NE(FindNode(nodes["nodes"], "id", "a"), nullptr) << nodes;
  ASSERT_NE(FindNode(nodes["nodes"], "id", "m"), nullptr) << nodes;
  EXPECT_EQ(nodes["total"], nodes["nodes"].size());

  // The node, pinned to that fingerprint, joins.
  a->db->Exec("INSERT INTO configuracoes (chave, valor, tipo) VALUES ('cluster_master_ca_sha256', '" +
              add["ca_sha256"].get<std::string>() + "', 'string')");
  a->Launch();
  ASSERT_TRUE(a->p->WaitForStderr("[cluster] NODE online ✓", 2min)) << a->p->Stderr() << m->p->Stderr();
  // The node's log line only shows its own view, and the master's list may follow a little later,
  // hence the polling. The pointer n refers into l, so it is used before the lambda returns.
  ASSERT_TRUE(Eventually([&] {
    auto l = admin.Json("GET", "/api/cluster/nodes");
    const json* n = FindNode(l["nodes"], "id", "a");
    return n != nullptr && (*n)["status"] == "online";
  })) << m->p->Stderr();

  // Removed through the panel, its heartbeats are refused from then on.
  std::string certs = a->etc + "/cluster/certs/";
  // Calls the master with the certificate, key and CA files from the node's own directory, which
  // makes the request count as the node's. It can be used only once the node has joined and those
  // files exist.
  auto as_node = [&](const std::string& method, const std::string& path, const std::string& body) {
    std::vector<std::string> args = {"-X", method, "--cert", certs + "cluster-node.crt", "--key",
                                     certs + "cluster-node.key", "--cacert", certs + "cluster-ca.crt"};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    return testsupport::Curl(args, "https://" + m->Addr() + path).status;
  };
  // The identical heartbeat is sent before and after the removal, so the change from 200 to 403
  // can only come from the removal.
  const std::string beat = R"({"node_id":"a","term":1,"role":"node","metrics":{"node_id":"a"}})";
  EXPECT_EQ(as_node("POST", "/internal/cluster/heartbeat", beat), 200);
  EXPECT_EQ(admin.Json("DELETE", "/api/admin/maquinas/a"), json({{"mensagem", "node removido do cluster"}}));
  // The removal takes the certificate rows along with the node, and the 403 answers below are
  // given to a client that still holds its old files.
  EXPECT_EQ(testsupport::Scalar(m->db->Name(), "SELECT count(*) FROM cluster_certs WHERE node_id = 'a'"), "0");
  EXPECT_EQ(as_node("POST", "/internal/cluster/heartbeat", beat), 403);
  EXPECT_EQ(as_node("GET", "/internal/cluster/metrics", ""), 403);
  // The node process is still running and has not been told to stop. If one of its later
  // heartbeats were accepted and wrote its row again, the count below would be 1.
  std::this_thread::sleep_for(1s);  // several scaled heartbeat rounds
  EXPECT_EQ(testsupport::Scalar(m->db->Name(), "SELECT count(*) FROM cluster_nodes WHERE node_id = 'a'"), "0");
}

}  // namespace
