// A master serving its internal routes: certificate rule, join, heartbeat,
// health, and the sync route with a certificate it signed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <pqxx/pqxx>
#include <thread>

#include "cluster_helpers.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"
#include "support/sql.hpp"

namespace {

using namespace clustertest;
using json = nlohmann::json;

// A client identity signed by the master's CA, as files for curl.
struct Identity {
  // Directory that holds the three PEM files named by the other fields. The struct does not remove
  // it, so whoever calls Sign has to delete it.
  std::string dir, cert, key, ca;
  // With --cacert curl verifies the server against this CA, unlike the calls below that pass -k
  // and accept any server certificate.
  std::vector<std::string> Args() const { return {"--cert", cert, "--key", key, "--cacert", ca}; }
};

// Has the master's own transport sign a certificate for the id and writes it, its key and the CA
// to a new directory. The tag only names that directory. Signing does not register the node: an id
// without a cluster_nodes row still gets a valid certificate, which the 403 test relies on.
Identity Sign(cluster::ClusterManager& m, const std::string& id, const std::string& tag) {
  Identity idn;
  idn.dir = testsupport::TempDir("cluster-id-" + tag);
  auto kc = m.GetTransport().SignNodeCert(id, {"127.0.0.1"});
  EXPECT_TRUE(kc.ok());
  idn.cert = idn.dir + "/c.crt";
  idn.key = idn.dir + "/c.key";
  idn.ca = idn.dir + "/ca.crt";
  WriteText(idn.cert, kc->cert_pem);
  WriteText(idn.key, kc->key_pem);
  WriteText(idn.ca, m.GetTransport().CACertPEM());
  return idn;
}

// One master and its database serve the whole suite, so rows written by one test are still there
// in the next. Tests therefore use event ids and account ids of their own, and the join of n1 can
// succeed only once per suite.
class MasterRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The raw static pointer takes over ownership, and TearDownTestSuite deletes the server
    // explicitly.
    srv_ = StartMaster().release();
    // The row for n1 must exist before any request: the certificate routes look the sender up, and
    // a join is accepted only for a node already added.
    auto st = srv_->mgr->AddNode(utils::Deadline::In(std::chrono::seconds(5)),
                                 cluster::NodeInfo{"n1", "127.0.0.1", 1, "node", "", 20, "1.1.26"});
    ASSERT_TRUE(st.ok());
    // This identity is signed directly, without a join, so the certificate routes can be tested
    // whether or not the Join test has run.
    n1_ = new Identity(Sign(*srv_->mgr, "n1", "n1"));
  }
  static void TearDownTestSuite() {
    // The path lives inside n1_, so the directory goes first.
    std::filesystem::remove_all(n1_->dir);
    delete n1_;
    delete srv_;
  }
  // Address on the TLS port. The plain HTTP health port is the next number up, and tests build
  // that address themselves.
  static std::string Url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(srv_->mgr->Cfg().Port) + path;
  }
  static std::string DB() { return srv_->db->Name(); }
  // Posts the body to the sync route with the given identity. The master compares sender_node in
  // the body with the certificate, so the two have to name the same node unless a refusal is
  // wanted.
  static Curl Sync(const json& body, const Identity& id) {
    std::string b = body.dump();
    return CurlCall(Url("/internal/cluster/sync"), id.Args(), &b);
  }
  // Builds one sync event. The origin m9 is neither the sender n1 nor the master, so the accepted
  // events also show that a node may pass on events that began elsewhere. Events without data,
  // such as deletado, pass nullptr, which becomes a JSON null.
  static json Event(const std::string& id, const std::string& type, const std::string& entity,
                    const std::string& entity_id, json payload) {
    return json{{"id", id},           {"type", type},           {"entity", entity}, {"entity_id", entity_id},
                {"payload", payload}, {"origin_node", "m9"}, {"timestamp", "2026-12-17T06:00:00.5Z"}};
  }
  static inline Server* srv_ = nullptr;
  static inline Identity* n1_ = nullptr;
};

TEST_F(MasterRoutes, HealthAndMetricsWithoutCertificateOnlyOnTheHealthPort) {
  int port = srv_->mgr->Cfg().Port;
  auto h = CurlCall("http://127.0.0.1:" + std::to_string(port + 1) + "/health");
  ASSERT_EQ(h.status, 200) << h.body;
  auto j = json::parse(h.body);
  // rfind with position 0 matches only at the start, so this is a prefix test: the text up to ts
  // is fixed and the time after it varies.
  EXPECT_EQ(h.body.rfind("{\"leader_id\":\"m1\",\"node_id\":\"m1\",\"role\":\"master\",\"status\":\"ok\",\"term\":0,"
                         "\"ts\":\"",
                         0),
            0u)
      << h.body;
  EXPECT_EQ(j["ts"].get<std::string>().back(), 'Z');
  auto m = CurlCall("http://127.0.0.1:" + std::to_string(port + 1) + "/internal/cluster/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(json::parse(m.body)["node_id"], "m1");
  EXPECT_EQ(json::parse(m.body)["carga_limite"], 20);
  // The TLS port: no certificate, 401 on the certificate routes.
  for (auto [method, path] : {std::pair{"GET", "/internal/cluster/metrics"}, std::pair{"POST", "/internal/cluster/sync"},
                              std::pair{"POST", "/internal/cluster/heartbeat"},
                              std::pair{"POST", "/internal/cluster/election"}}) {
    // The -k lets the handshake finish without verifying the server, so the refusal is an HTTP
    // answer and not a TLS failure. The port has to admit clients without a certificate, since a
    // joining node does not have one yet; each route then decides for itself.
    auto c = CurlCall(Url(path), {"-k", "-X", method});
    EXPECT_EQ(c.status, 401) << path;
    EXPECT_EQ(c.body, "client certificate required") << path;
  }
  // The same route and port answer once the certificate is presented.
  auto ok = CurlCall(Url("/internal/cluster/metrics"), n1_->Args());
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(MasterRoutes, ForeignOrRemovedCertificatesAreRefused) {
  // A certificate of another CA fails the handshake.
  auto other = StartMaster("m1", "127.0.0.1");
  // The foreign certificate carries the same id, n1, so the signing CA is what differs from the
  // accepted identity.
  Identity foreign = Sign(*other->mgr, "n1", "foreign");
  foreign.ca = n1_->ca;  // the client trusts our master, presents the foreign cert
  auto c = CurlCall(Url("/internal/cluster/metrics"), foreign.Args());
  // A curl error together with status 0 means that no HTTP response arrived: the connection failed
  // before any route could answer.
  EXPECT_NE(c.rc, 0);
  EXPECT_EQ(c.status, 0);
  // A valid certificate whose node has no row on the master: 403.
  Identity gone = Sign(*srv_->mgr, "ghost", "ghost");
  // The CA is the right one here, so the handshake passes and the refusal comes from the missing
  // row.
  auto g = CurlCall(Url("/internal/cluster/metrics"), gone.Args());
  EXPECT_EQ(g.status, 403);
  std::filesystem::remove_all(foreign.dir);
  std::filesystem::remove_all(gone.dir);
}

TEST_F(MasterRoutes, Join) {
  // Joins present no client certificate and use -k: the CA and the node's own certificate are what
  // the answer delivers.
  auto join = [&](const json& body) {
    std::string b = body.dump();
    return CurlCall(Url("/internal/cluster/join"), {"-k"}, &b);
  };
  // The address and port differ from those given to AddNode, so the checks below can tell which of
  // them the master stored.
  json node{{"id", "n1"}, {"ip", "127.0.0.7"}, {"port", 9999}, {"carga_limite", 30}, {"version", "1.1.26"}};
  auto bad = join(json{{"node", node}, {"secret", "nope"}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "secret token inválido");
  json stranger = node;
  stranger["id"] = "n-unknown";
  auto unknown = join(json{{"node", stranger}, {"secret", "s3cret"}});
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.body, "node não autorizado: adicione o node no painel (Adicionar Node) antes de inicializá-lo");
  // The refusal comes before anything is signed into the table, even though the secret was right.
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT count(*) FROM cluster_certs WHERE node_id = 'n-unknown'"), "0");
  std::string nj = "{not json";
  EXPECT_EQ(CurlCall(Url("/internal/cluster/join"), {"-k"}, &nj).status, 400);
  // The successful join comes last, as n1 is then registered and another join of it would be
  // refused.
  auto r = join(json{{"node", node}, {"secret", "s3cret"}, {"sync_users", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json::parse(r.body);
  EXPECT_EQ(j["leader_id"], "m1");
  EXPECT_EQ(j["term"], 0);
  bool has_master = false, has_node = false;
  for (const auto& n : j["nodes"]) {
    has_master = has_master || n["id"] == "m1";
    // The list already shows n1 as online, so the master updates the row before it builds the
    // answer.
    has_node = has_node || (n["id"] == "n1" && n["status"] == "online");
  }
  EXPECT_TRUE(has_master);
  EXPECT_TRUE(has_node);
  auto ips = cluster::CertIPAddresses(j["node_cert"].get<std::string>());
  EXPECT_EQ(*ips, (std::vector<std::string>{"127.0.0.1", "127.0.0.7"}));
  EXPECT_EQ(*cluster::CertCommonName(j["node_cert"].get<std::string>()), "n1");
  // With this CA the node can verify the master from then on.
  EXPECT_EQ(j["ca_cert"], srv_->mgr->GetTransport().CACertPEM());
  // The row took the request's address, went online; the certificate row exists.
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT ip || ':' || port || ' ' || status FROM cluster_nodes WHERE node_id='n1'"),
            "127.0.0.7:9999 online");
  // The stored certificate is the very one handed out.
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT cert_pem FROM cluster_certs WHERE node_id = 'n1'"),
            j["node_cert"].get<std::string>());
}

TEST_F(MasterRoutes, HeartbeatUpdatesTheRowAndChecksTheSender) {
  std::string body = json{{"node_id", "n1"}, {"term", 4}, {"role", "node"},
                          {"metrics", {{"node_id", "n1"}, {"cpu_pct", 250.5}, {"ram_pct", -3}, {"usuarios_online", 7}}}}
                         .dump();
  // The certificate names n1 and so does the body; the route accepts the heartbeat only when they
  // agree.
  auto r = CurlCall(Url("/internal/cluster/heartbeat"), n1_->Args(), &body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json::parse(r.body);
  // The answer also carries the leader and the node list, so a heartbeat doubles as a refresh of
  // the node's view of the cluster.
  EXPECT_EQ(j["leader_id"], "m1");
  EXPECT_TRUE(j["nodes"].is_array());
  // Out-of-range percentages are clamped instead of failing the update.
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT status || ' ' || term || ' ' || usuarios_online || ' ' || cpu_pct || ' ' "
                                      "|| ram_pct FROM cluster_nodes WHERE node_id = 'n1'"),
            "online 4 7 100.00 0.00");
  // A valid certificate for n1 does not allow a report in the name of m1, not even with the same
  // term.
  std::string spoof = json{{"node_id", "m1"}, {"term", 4}}.dump();
  EXPECT_EQ(CurlCall(Url("/internal/cluster/heartbeat"), n1_->Args(), &spoof).status, 403);
  // A term sent as a string is refused as a malformed body instead of being converted.
  std::string mistyped = R"({"node_id":"n1","term":"4"})";
  EXPECT_EQ(CurlCall(Url("/internal/cluster/heartbeat"), n1_->Args(), &mistyped).status, 400);
  // The candidate must be the certificate's owner. By the rules of Decide, a heartbeat of term 99
  // would otherwise be adopted as the new term.
  std::string election = json{{"type", "heartbeat"}, {"term", 99}, {"candidate_id", "m1"}}.dump();
  EXPECT_EQ(CurlCall(Url("/internal/cluster/election"), n1_->Args(), &election).status, 403);
}

TEST_F(MasterRoutes, SyncAppliesEachEventOnce) {
  const std::string a = "11111111-1111-4111-8111-111111111111", b = "22222222-2222-4222-8222-222222222222",
                    c = "33333333-3333-4333-8333-333333333333";
  // This account occupies the login that the second event below wants to create under another id,
  // which makes that event fail on its own.
  srv_->db->Exec("INSERT INTO usuarios (id, nome, usuario, email, senha_hash, perfil) VALUES "
                 "('" + c + "', 'Taken', 'taken', 'taken@x', 'h', 'cliente')");
  // Complete account data for a login. The hash is derived from it, so a later check can tell
  // whose hash was kept.
  auto payload = [](const std::string& login, const std::string& email) {
    return json{{"nome", "N " + login}, {"usuario", login}, {"email", email}, {"senha_hash", "hash-" + login},
                {"perfil", "cliente"}, {"ativo", true}};
  };
  const std::string e1 = "aaaaaaaa-0000-4000-8000-000000000001", e2 = "aaaaaaaa-0000-4000-8000-000000000002",
                    e3 = "aaaaaaaa-0000-4000-8000-000000000003";
  // Both entity names, usuario and cliente, lead to a row in usuarios. The failing event sits in
  // the middle to show that the one after it is still handled.
  json batch{{"sender_node", "n1"},
             {"events",
              {Event(e1, "criado", "usuario", a, payload("alice", "")),
               Event(e2, "criado", "usuario", "44444444-4444-4444-8444-444444444444", payload("taken", "")),
               Event(e3, "criado", "cliente", b, payload("bob", ""))}}};
  auto r = Sync(batch, *n1_);
  ASSERT_EQ(r.status, 200) << r.body;
  // The clash on the login costs only its own event: two of three are applied and the request
  // still answers 200.
  EXPECT_EQ(r.body, R"({"applied":2,"total":3})");
  // Two accounts without e-mail, both stored with NULL.
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT count(*) FROM usuarios WHERE usuario IN ('alice','bob') AND email IS NULL"),
            "2");
  // The failed event does have its row in cluster_events, but m1 is not listed among the nodes
  // that applied it.
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT 'm1' = ANY(applied_nodes) FROM cluster_events WHERE id = '" + e2 + "'"),
            "f");
  // The update times of all accounts, in login order, serve as a fingerprint: an update that
  // touches atualizado_em would change the string.
  std::string before = testsupport::Scalar(
      DB(), "SELECT string_agg(atualizado_em::text, ',' ORDER BY usuario) FROM usuarios");
  std::string events_before = testsupport::Scalar(DB(), "SELECT count(*) FROM cluster_events");
  // The same batch again: the applied ones are not written again.
  json again{{"sender_node", "n1"}, {"events", {batch["events"][0], batch["events"][2]}}};
  // Only the two applied events are repeated. They count as applied although nothing is written,
  // so the number means that the master has the event, not that it has just changed a row.
  EXPECT_EQ(Sync(again, *n1_).body, R"({"applied":2,"total":2})");
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT string_agg(atualizado_em::text, ',' ORDER BY usuario) FROM usuarios"),
            before);
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT count(*) FROM cluster_events"), events_before);

  // editado with an empty hash keeps the stored one.
  json edit = payload("alice2", "alice@x");
  edit["senha_hash"] = "";
  edit["ativo"] = false;
  // A new event id is needed even for the same account, because an id that has been applied is
  // skipped whatever its payload says.
  EXPECT_EQ(Sync(json{{"sender_node", "n1"}, {"events", {Event("aaaaaaaa-0000-4000-8000-000000000004", "editado",
                                                                  "usuario", a, edit)}}},
                 *n1_)
                .body,
            R"({"applied":1,"total":1})");
  // Login, e-mail and ativo follow the event while the hash remains hash-alice. A boolean joined
  // with || reads true or false; selected alone, as in the ANY query above, it comes back as t or
  // f.
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT usuario || ' ' || email || ' ' || senha_hash || ' ' || ativo "
                                      "FROM usuarios WHERE id = '" + a + "'"),
            "alice2 alice@x hash-alice false");

  // deletado drops the web sessions and keeps ativo; inativado clears ativo.
  srv_->db->Exec("INSERT INTO sessions (id, user_id, expires_at) VALUES ('s1', '" + b + "', now() + interval '1 h')");
  EXPECT_EQ(Sync(json{{"sender_node", "n1"},
                      {"events", {Event("aaaaaaaa-0000-4000-8000-000000000005", "deletado", "usuario", b, nullptr)}}},
                 *n1_)
                .body,
            R"({"applied":1,"total":1})");
  // The deletion is a soft one: the row stays, with deletado_em set and ativo still true.
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT (deletado_em IS NOT NULL) || ' ' || ativo FROM usuarios WHERE id = '" + b + "'"),
            "true true");
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT count(*) FROM sessions WHERE user_id = '" + b + "'"), "0");
  Sync(json{{"sender_node", "n1"},
            {"events", {Event("aaaaaaaa-0000-4000-8000-000000000006", "inativado", "usuario", c, nullptr)}}},
       *n1_);
  // inativado is the mirror image: ativo is cleared and deletado_em stays empty.
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT (deletado_em IS NULL) || ' ' || ativo FROM usuarios WHERE id = '" + c + "'"),
            "true false");

  // Entity "plano": recorded and counted, no account change; empty usuario:
  // counted, nothing written.
  const std::string p = "aaaaaaaa-0000-4000-8000-000000000007", q = "aaaaaaaa-0000-4000-8000-000000000008";
  std::string users = testsupport::Scalar(DB(), "SELECT count(*) FROM usuarios");
  // Both events count as applied even though neither creates an account: the first has an entity
  // that does not map to one, the second has an empty login.
  EXPECT_EQ(Sync(json{{"sender_node", "n1"},
                      {"events", {Event(p, "criado", "plano", "55555555-5555-4555-8555-555555555555", payload("plan", "")),
                                  Event(q, "criado", "usuario", "66666666-6666-4666-8666-666666666666",
                                        payload("", ""))}}},
                 *n1_)
                .body,
            R"({"applied":2,"total":2})");
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT count(*) FROM usuarios"), users);
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT entity_type FROM cluster_events WHERE id = '" + p + "'"), "plano");
}

TEST_F(MasterRoutes, SyncRefusesAdminsSpoofedSendersAndBadBodies) {
  srv_->db->Exec("INSERT INTO usuarios (nome, usuario, email, senha_hash, perfil) "
                 "VALUES ('Admin', 'admin', 'admin@x', 'adminhash', 'admin')");
  // Any admin row will do, so its hash is read back below instead of being assumed to be the one
  // just inserted.
  std::string admin_id = testsupport::Scalar(DB(), "SELECT id FROM usuarios WHERE perfil = 'admin' LIMIT 1");
  ASSERT_FALSE(admin_id.empty());
  std::string hash = testsupport::Scalar(DB(), "SELECT senha_hash FROM usuarios WHERE id = '" + admin_id + "'");
  // For an ordinary account this payload would be acceptable; it is refused because of the row it
  // is aimed at.
  json takeover{{"nome", "x"}, {"usuario", "evil"}, {"email", ""}, {"senha_hash", "pwned"}, {"perfil", "cliente"},
                {"ativo", true}};
  // Differs from the payload above in perfil alone, so the refusal of its event can be put down to
  // the admin role.
  json mkadmin = takeover;
  mkadmin["perfil"] = "admin";
  // One reason for refusal per event: editing an admin, deleting an admin, creating an admin, and
  // an event id that is not a UUID. The batch itself is well formed and the sender is genuine.
  auto r = Sync(json{{"sender_node", "n1"},
                     {"events",
                      {Event("bbbbbbbb-0000-4000-8000-000000000001", "editado", "usuario", admin_id, takeover),
                       Event("bbbbbbbb-0000-4000-8000-000000000002", "deletado", "usuario", admin_id, nullptr),
                       Event("bbbbbbbb-0000-4000-8000-000000000003", "criado", "usuario",
                             "77777777-7777-4777-8777-777777777777", mkadmin),
                       Event("not-a-uuid", "criado", "usuario", "77777777-7777-4777-8777-777777777778", takeover)}}},
                *n1_);
  // Refused events are reported through the count and do not fail the request.
  EXPECT_EQ(r.body, R"({"applied":0,"total":4})");
  // The admin keeps both the old hash and an empty deletado_em, so neither the edit nor the
  // deletion got through.
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT senha_hash || ' ' || (deletado_em IS NULL) FROM usuarios WHERE id = '" +
                                          admin_id + "'"),
            hash + " true");
  EXPECT_EQ(testsupport::Scalar(DB(), "SELECT count(*) FROM usuarios WHERE usuario = 'evil'"), "0");

  // With an empty event list, the sender's name is the only thing left to refuse.
  auto spoof = Sync(json{{"sender_node", "m1"}, {"events", json::array()}}, *n1_);
  EXPECT_EQ(spoof.status, 403);
  std::string junk = "[1,2";
  auto bad = CurlCall(Url("/internal/cluster/sync"), n1_->Args(), &junk);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "bad request");
  // An event id of the wrong JSON type rejects the whole body, whereas the string that was no UUID
  // above cost only its own event.
  std::string mistyped = R"({"sender_node":"n1","events":[{"id":5}]})";
  EXPECT_EQ(CurlCall(Url("/internal/cluster/sync"), n1_->Args(), &mistyped).status, 400);
  // The body is valid JSON of a little over 9 MiB, 9 << 20 = 9437184 bytes of padding, so the 413
  // is due to size and not to content.
  std::string huge = R"({"sender_node":"n1","events":[],"pad":")" + std::string(9 << 20, 'x') + "\"}";
  EXPECT_EQ(CurlCall(Url("/internal/cluster/sync"), n1_->Args(), &huge).status, 413);
  // Leading spaces keep the JSON valid: 100 * 1024 of them and two braces make 102402 bytes,
  // already too much for a heartbeat.
  std::string big_hb = std::string(100 * 1024, ' ') + "{}";
  EXPECT_EQ(CurlCall(Url("/internal/cluster/heartbeat"), n1_->Args(), &big_hb).status, 413);
}

}  // namespace

namespace {

// A client that never finishes its handshake or its request head is cut off
// after the header time-out (here 500 ms).
TEST_F(MasterRoutes, UnfinishedHandshakeOrHeadIsClosed) {
  int port = srv_->mgr->Cfg().Port;
  {
    SCOPED_TRACE("handshake never started");
    // A bare socket is used because curl would begin the TLS handshake by itself.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The client gives up after 90 s. A server that never closes then shows up as a recv of -1 and
    // not as an endless test.
    timeval tv{90, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    auto start = std::chrono::steady_clock::now();
    // A return of 0 is an orderly close by the server.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed, not timed out
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    ::close(fd);
  }
  {
    SCOPED_TRACE("head never finished");
    auto start = std::chrono::steady_clock::now();
    // The request head lacks its closing blank line, and -ign_eof keeps the connection open after
    // the input ends, so it is up to the server to hang up. The echoed code is that of timeout,
    // the last command of the pipe.
    auto r = clustertest::Run({"bash", "-c",
                               "printf 'POST /internal/cluster/join HTTP/1.1\\r\\nHost: x\\r\\n' | timeout 90 openssl "
                               "s_client -quiet -ign_eof -connect 127.0.0.1:" + std::to_string(port) + "; echo rc=$?"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << r.out;
    // timeout exits with 124 when it had to stop the command itself, which would mean that the
    // server never closed the connection.
    EXPECT_EQ(r.out.find("rc=124"), std::string::npos) << r.out;
  }
}

// The join's refusals on a master of its own: its own id, an id that has
// joined, an id never registered; then wrong secrets from one address until
// it is refused without a check, and let in again once the lockout ends.
TEST(MasterJoin, RefusalsAndTheWrongSecretThrottle) {
  using namespace std::chrono_literals;
  cluster::Timings t = FastTimings();
  // The window is far longer than the test, so no wrong attempt expires while the five are being
  // counted. The lockout is short enough to wait out, yet long enough to be still running when the
  // right secret is tried.
  t.join_failure_window = std::chrono::minutes(10);
  t.join_lockout = 10s;
  auto m = StartMaster("m7", "127.0.0.1", t);
  // n1 is used up by the table of refusals, since it joins there. n2 stays unjoined for the
  // throttle part, where a 409 would hide the outcome.
  for (const char* id : {"n1", "n2"}) {
    ASSERT_TRUE(m->mgr->AddNode(utils::Deadline::In(5s), cluster::NodeInfo{id, "127.0.0.1", 1, "node"}).ok());
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(m->mgr->Cfg().Port) + "/internal/cluster/join";
  // With -i curl puts the response headers in front of the body, which is how Retry-After can be
  // checked further down.
  auto join = [&](const std::string& id, const std::string& secret) {
    std::string b = json{{"node", {{"id", id}, {"ip", "127.0.0.1"}, {"port", 9999}}}, {"secret", secret}}.dump();
    return CurlCall(url, {"-k", "-i"}, &b);
  };
  struct Case {
    std::string id, secret;
    int status;
    std::string body;
  };
  // The order matters: the same request for n1 succeeds first and is refused as already registered
  // the second time.
  const Case cases[] = {
      {"m7", "s3cret", 403, "node não autorizado: o id é o do próprio master"},
      {"n1", "s3cret", 200, ""},
      {"n1", "s3cret", 409, "node já registrado no cluster: remova-o no painel antes de um novo join"},
      {"n9", "s3cret", 403, "node não autorizado: adicione o node no painel (Adicionar Node) antes de inicializá-lo"},
  };
  for (const auto& c : cases) {
    auto r = join(c.id, c.secret);
    EXPECT_EQ(r.status, c.status) << c.id << ": " << r.body;
    // A blank line ends the headers, so searching for it together with the text checks that the
    // body starts with that text. The accepted join has no fixed body and is skipped.
    if (!c.body.empty()) EXPECT_NE(r.body.find("\r\n\r\n" + c.body), std::string::npos) << c.id << ": " << r.body;
  }
  // The one certificate belongs to the accepted join of n1; neither its repetition nor the unknown
  // n9 added another.
  EXPECT_EQ(testsupport::Scalar(m->db->Name(), "SELECT count(*) FROM cluster_certs WHERE node_id IN ('n1', 'n9')"), "1");

  // Five wrong secrets, then even the right one is refused unchecked.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(join("n2", "wrong-" + std::to_string(i)).status, 401) << i;
  auto refused = join("n2", "s3cret");
  // The status is 429 although the secret is correct, so the lockout is decided before the secret
  // counts.
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_NE(refused.body.find("Retry-After: "), std::string::npos) << refused.body;
  // The refused join left no certificate behind, so n2 can still join later.
  EXPECT_EQ(testsupport::Scalar(m->db->Name(), "SELECT count(*) FROM cluster_certs WHERE node_id = 'n2'"), "0");
  // After the lockout the right secret gets in (waited for with a hang guard).
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 2min; std::chrono::steady_clock::now() < until;) {
    status = join("n2", "s3cret").status;
    // Any other status ends the wait, and the check below then judges it. Polling can succeed only
    // if refused attempts do not prolong the lockout: renewed every 500 ms, its 10 s would never
    // run out.
    if (status != 429) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(status, 200);
}

// A join that the database cannot check (its node table locked past the
// join's wait) is answered 503 with the trouble's text, not refused as an
// unregistered node; the same join passes once the table is free.
TEST(MasterJoin, DatabaseTroubleIsNoRefusal) {
  using namespace std::chrono_literals;
  auto m = StartMaster("m8", "127.0.0.1");
  ASSERT_TRUE(m->mgr->AddNode(utils::Deadline::In(5s), cluster::NodeInfo{"n3", "127.0.0.1", 1, "node"}).ok());
  const std::string url = "https://127.0.0.1:" + std::to_string(m->mgr->Cfg().Port) + "/internal/cluster/join";
  auto join = [&] {
    std::string b = json{{"node", {{"id", "n3"}, {"ip", "127.0.0.1"}, {"port", 9999}}}, {"secret", "s3cret"}}.dump();
    return CurlCall(url, {"-k"}, &b);
  };
  {
    // The lock is held on a connection of the test's own, outside the master's pool, so the master
    // meets it as it would meet another client's.
    pqxx::connection holder(testsupport::PgServer::Get().ConnInfo(m->db->Name()));
    pqxx::work hold(holder);
    // ACCESS EXCLUSIVE is the one PostgreSQL lock mode that blocks even a plain SELECT; with a
    // weaker one the lookup of n3 would go through.
    hold.exec("LOCK TABLE cluster_nodes IN ACCESS EXCLUSIVE MODE");
    auto r = join();
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, "timeout");
    // Ending the transaction releases the lock, which the joins and queries after this block
    // depend on.
    hold.abort();
  }
  // The join that timed out stored no certificate.
  EXPECT_EQ(testsupport::Scalar(m->db->Name(), "SELECT count(*) FROM cluster_certs WHERE node_id = 'n3'"), "0");
  auto r = join();
  // n3 was registered all along, so a 403 during the lock would have been the wrong answer.
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
