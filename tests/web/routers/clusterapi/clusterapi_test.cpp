// The cluster API of the real program over PostgreSQL, without a running
// cluster, driven with curl.
#include <gtest/gtest.h>

#include <thread>

#include "clusterapi_helpers.hpp"
#include "support/panel_server.hpp"
#include "support/sql.hpp"

namespace {

using namespace clusterapitest;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Compared with the answers as a whole, so it must match the program's text byte for byte.
const char kNoCluster[] =
    "cluster não iniciado — use POST /api/cluster/init/master ou /init/node e reinicie o serviço";

// Gives each test its own panel server, database and recording systemctl, plus a client already
// logged in as administrator. systemctl_ is declared before panel_ and is therefore destroyed
// after it, so the directory named in the server's PATH exists for as long as the server object
// does.
class ClusterAPI : public ::testing::Test {
 protected:
  // The order matters: the server's database must exist before the account is inserted, and the
  // account before the login. The fake systemctl comes first in PATH, so a restart asked for by
  // the panel ends up in its log and not at the real service manager.
  void SetUp() override {
    panel_ = std::make_unique<testsupport::PanelServer>(
        std::map<std::string, std::string>{{"LUMO_TRUSTED_PROXIES", "127.0.0.1"}, {"PATH", systemctl_.Path()}});
    AddAccount(panel_->Database(), "admin1", "admin");
    admin_ = std::make_unique<Client>("http://127.0.0.1:" + std::to_string(panel_->Port()));
    ASSERT_TRUE(admin_->Login("admin1"));
  }
  std::string Q(const std::string& sql) { return testsupport::Scalar(panel_->Database().Name(), sql); }
  void Exec(const std::string& sql) { panel_->Database().Exec(sql); }
  // "valor|tipo|descricao" of a setting, "" when absent.
  std::string Setting(const std::string& key) {
    // In SQL, joining text with NULL gives NULL, so without COALESCE a row without a description
    // would lose its value and type as well.
    return Q("SELECT valor || '|' || tipo || '|' || COALESCE(descricao, '') FROM configuracoes WHERE chave = '" + key +
             "'");
  }

  FakeSystemctl systemctl_;
  std::unique_ptr<testsupport::PanelServer> panel_;
  std::unique_ptr<Client> admin_;
};

TEST_F(ClusterAPI, WithoutAClusterTheClusterRoutesAnswer503AndTheNodeListComesFromTheTable) {
  for (auto [method, path] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/api/cluster/status"}, {"GET", "/api/cluster/metrics"}, {"POST", "/api/admin/maquinas"}}) {
    // The POST carries a complete body, so the 503 can only come from the missing cluster and not
    // from a failed check of the fields.
    auto j = admin_->Json(method, path, method == std::string("POST") ? R"({"nome":"n1","ip":"10.0.0.1"})" : "", 503);
    EXPECT_EQ(j, json({{"erro", kNoCluster}})) << path;
  }
  // The refused POST must not have left a node behind.
  EXPECT_EQ(Q("SELECT count(*) FROM cluster_nodes"), "0");
  // An empty table is answered with an empty array, not null, and a total of zero.
  EXPECT_EQ(admin_->Json("GET", "/api/admin/maquinas"), json({{"nodes", json::array()}, {"total", 0}}));

  // Row b goes in before row a, although a is expected first below, so plain insertion order would
  // fail the test. Row b also holds the awkward values: a NULL version, which must come out as an
  // empty string, and a last_seen with half a second, which must come out as .5 without padding.
  Exec("INSERT INTO cluster_nodes (node_id, ip, port, role, status, carga_limite, version, term, joined_at, last_seen) "
       "VALUES ('b', '10.0.0.2', 9000, 'node', 'offline', 50, NULL, 3, '2026-01-02T00:00:00Z', "
       "'2026-01-03T10:00:00.5Z'), "
       "('a', '10.0.0.1', 9443, 'master', 'online', 100, '1.2.0', 4, '2026-01-01T00:00:00Z', now())");
  for (const char* path : {"/api/admin/maquinas", "/api/cluster/nodes"}) {
    auto j = admin_->Json("GET", path);
    ASSERT_EQ(j["total"], 2) << j;
    EXPECT_EQ(j["nodes"][0]["id"], "a");
    // Comparing whole objects also catches a missing or an extra field, which checks of single
    // keys would let through.
    EXPECT_EQ(j["nodes"][1],
              json({{"id", "b"}, {"ip", "10.0.0.2"}, {"port", 9000}, {"role", "node"}, {"status", "offline"},
                    {"carga_limite", 50}, {"version", ""}, {"term", 3}, {"joined_at", "2026-01-02T00:00:00Z"},
                    {"last_seen", "2026-01-03T10:00:00.5Z"}}));
    // Row a has now() as last_seen and cannot be compared with a fixed text, so only its number of
    // fields is checked.
    EXPECT_EQ(j["nodes"][0].size(), 10u);
  }
}

// A cluster start that failed is told by the routes that need a cluster:
// their fixed refusal, and the failure as the start's log line gives it, so
// that the Máquinas screen can say why no cluster runs. (Without a start
// tried, the refusal carries the fixed text alone: see above.)
TEST(ClusterAPIStart, AFailedStartIsToldByTheRoutesThatNeedACluster) {
  struct Case {
    const char* name;
    std::string role, master_addr;
    bool with_address;
    std::string failure;  // the whole text, or its start when `exact` is false
    bool exact;
  };
  // The first failure text is known in full. The second ends in the connection error, whose
  // wording is left open, so only its start is given and exact is false.
  const std::vector<Case> cases = {
      {"master without an announced address", "master", "", false,
       "cluster: campo IP não configurado — defina 'cluster_ip' na tabela configuracoes ou via TUI", true},
      // Nothing listens on the master's port: the join fails.
      {"node whose master does not answer", "node", "127.0.0.1:" + std::to_string(testsupport::FreePort()), true,
       "cluster/node: join master: POST join: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewMember("m1", "127.0.0.1", c.role, c.master_addr);
    // Done between NewMember and Launch, so the program already finds the address missing when it
    // starts.
    if (!c.with_address) m->db->Exec("DELETE FROM configuracoes WHERE chave = 'cluster_ip'");
    AddAccount(*m->db, "admin1", "admin");
    m->Launch();
    // The failure must be logged before the routes are asked, because falha_inicio is expected in
    // the very first answer. Waiting for the panel port afterwards shows that a failed cluster
    // start does not stop the panel itself.
    ASSERT_TRUE(m->p->WaitForStderr("[cluster] falha ao iniciar: " + c.failure, 2min)) << m->p->Stderr();
    ASSERT_TRUE(testsupport::WaitForPort(m->panel_port, 2min));
    Client admin(m->PanelUrl());
    ASSERT_TRUE(admin.Login("admin1"));
    for (auto [method, path] : std::vector<std::pair<const char*, const char*>>{
             {"GET", "/api/cluster/status"}, {"GET", "/api/cluster/metrics"}, {"POST", "/api/admin/maquinas"}}) {
      auto j = admin.Json(method, path, method == std::string("POST") ? R"({"nome":"n1","ip":"10.0.0.1"})" : "", 503);
      EXPECT_EQ(j["erro"], kNoCluster) << path;
      // Exactly two keys: the fixed refusal in erro and the reason in falha_inicio.
      EXPECT_EQ(j.size(), 2u) << j;
      ASSERT_TRUE(j["falha_inicio"].is_string()) << j;
      const std::string failure = j["falha_inicio"];
      if (c.exact) EXPECT_EQ(failure, c.failure) << path;
      else EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
      // The newline after the text ties the answer to the end of the log line, so a reason that
      // was cut short in the answer would not be found.
      EXPECT_NE(m->p->Stderr().find("[cluster] falha ao iniciar: " + failure + "\n"), std::string::npos) << failure;
    }
    // The routes that work on the database alone are not refused.
    EXPECT_EQ(admin.Json("GET", "/api/admin/maquinas")["total"], 0);
  }
}

TEST_F(ClusterAPI, EventLogIsTheFiftyNewestFilteredByEntityAndOrigin) {
  // 60 events a minute apart: even ones of "usuario" from m1, odd ones of "cliente" from n2.
  Exec("INSERT INTO cluster_events (event_type, entity_type, entity_id, origin_node, applied_nodes, retry_count, "
       "created_at) SELECT 'criado', CASE WHEN i % 2 = 0 THEN 'usuario' ELSE 'cliente' END, gen_random_uuid(), "
       "CASE WHEN i % 2 = 0 THEN 'm1' ELSE 'n2' END, ARRAY['n2', 'n3'], i, "
       "'2026-05-01T00:00:00Z'::timestamptz + i * interval '1 minute' FROM generate_series(1, 60) i");
  // The limit and tipo parameters have no effect here: 50 events come back although limit asks for
  // 5 and no event has the type join.
  auto all = admin_->Json("GET", "/api/admin/maquinas/eventos?limit=5&tipo=join");
  ASSERT_EQ(all["total"], 50);
  ASSERT_EQ(all["events"].size(), 50u);
  // retry_count was filled with i, so it identifies the row. The newest is i = 60, one hour after
  // midnight, and the last of 50 is 60 - 49 = 11.
  EXPECT_EQ(all["events"][0]["retry_count"], 60);
  EXPECT_EQ(all["events"][0]["created_at"], "2026-05-01T01:00:00Z");
  EXPECT_EQ(all["events"][49]["retry_count"], 11);
  EXPECT_EQ(all["events"][0]["applied_nodes"], json({"n2", "n3"}));
  EXPECT_EQ(all["events"][0].size(), 8u);

  // Each half of the 60 events has 30 rows, the even half ending at 60 and the odd half at 59. Two
  // filters must both match: usuario events come only from m1, so usuario with n2 finds none. An
  // empty parameter counts as no filter.
  struct Case {
    std::string query;
    int total;
    int newest;
  } cases[] = {{"?entity=usuario", 30, 60},         {"?origin=n2", 30, 59},
               {"?entity=usuario&origin=n2", 0, 0}, {"?entity=cliente&origin=n2", 30, 59},
               {"?entity=&origin=", 50, 60}};
  for (const auto& c : cases) {
    auto j = admin_->Json("GET", "/api/cluster/events" + c.query);
    EXPECT_EQ(j["total"], c.total) << c.query;
    // With no matching event there is no first element to look at, so newest is not used for that
    // case.
    if (c.total > 0) EXPECT_EQ(j["events"][0]["retry_count"], c.newest) << c.query;
  }
  // An empty SQL array must be answered as an empty JSON array, not as null.
  Exec("UPDATE cluster_events SET applied_nodes = '{}'");
  EXPECT_EQ(admin_->Json("GET", "/api/cluster/events")["events"][0]["applied_nodes"], json::array());
}

TEST_F(ClusterAPI, InitialisationsWriteTheirSettingsAndRestartOnceTwoSecondsLater) {
  // Requests that must be refused without any effect: broken or wrongly typed JSON, missing fields
  // and values out of range. Several sit right at a limit: port 65536 is one above the highest,
  // the pin of 63 a's and a g has the right length but is not hexadecimal, and onze-chars! has 11
  // characters where 12 are needed. The secret made of ç is longer than 12 bytes in UTF-8 yet
  // still refused, so characters are counted, not bytes.
  struct Bad {
    const char* path;
    std::string body;
    int status;
    // Null means that the answer's body is not compared, as for the oversized request.
    const char* erro;
  } bad[] = {
      {"/api/admin/maquinas/init", "{", 400, "payload inválido"},
      {"/api/admin/maquinas/init", "[1]", 400, "payload inválido"},
      {"/api/cluster/init/master", R"({"nome":"c","secret":"s","porta":"9443"})", 400, "payload inválido"},
      {"/api/cluster/init/master", R"({"nome":"c","secret":"s","tls":1})", 400, "payload inválido"},
      {"/api/cluster/init/master", R"({"secret":"s"})", 400, "informe o nome do cluster"},
      {"/api/cluster/init/master", R"({"nome":"c","secret":""})", 400, "informe o secret token"},
      {"/api/cluster/init/master", R"({"nome":"c","secret":"s","porta":65536})", 400, "porta inválida"},
      {"/api/cluster/init/master", R"({"nome":"c","secret":"s","porta":-1})", 400, "porta inválida"},
      {"/api/cluster/init/node", "null", 400, "payload inválido"},
      {"/api/cluster/init/node", R"({"master_ip":"1.2.3.4","secret":"s","carga_limite":1.5})", 400,
       "payload inválido"},
      {"/api/cluster/init/node", R"({"secret":"s"})", 400, "informe o IP da master"},
      {"/api/cluster/init/node", R"({"master_ip":"1.2.3.4"})", 400, "informe o secret token"},
      {"/api/cluster/init/node", R"({"master_ip":"1.2.3.4","secret":"s","master_port":99999})", 400,
       "porta inválida"},
      {"/api/cluster/init/node", R"({"master_ip":"1.2.3.4","secret":"s","master_ca_sha256":"abc"})", 400,
       "master_ca_sha256 inválido"},
      {"/api/cluster/init/node",
       R"({"master_ip":"1.2.3.4","secret":"s","master_ca_sha256":")" + std::string(63, 'a') + "g\"}", 400,
       "master_ca_sha256 inválido"},
      {"/api/cluster/init/master", R"({"nome":"c","secret":"onze-chars!"})", 400,
       "o secret token deve ter no mínimo 12 caracteres"},
      {"/api/admin/maquinas/init", R"({"nome":"c","secret":"ççççççççççç"})", 400,
       "o secret token deve ter no mínimo 12 caracteres"},
      {"/api/cluster/init/node", R"({"master_ip":"1.2.3.4","secret":"onze-chars!"})", 400,
       "o secret token deve ter no mínimo 12 caracteres"},
      {"/api/admin/maquinas/init", "{\"nome\":\"" + std::string(1100000, 'x') + "\"}", 413, nullptr},
  };
  for (const auto& b : bad) {
    auto r = admin_->Call("POST", b.path, b.body);
    // The body is cut to 80 characters in the message, since one of them is over a megabyte long.
    EXPECT_EQ(r.status, b.status) << b.path << " " << b.body.substr(0, 80) << ": " << r.body;
    if (b.erro) EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"erro", b.erro}})) << b.body.substr(0, 80);
  }
  // Checked before the first valid request, so any cluster row found here would come from a
  // refused one.
  EXPECT_EQ(Q("SELECT count(*) FROM configuracoes WHERE chave LIKE 'cluster%'"), "0");

  // An existing row keeps its type and description; absent keys are stored as zero values.
  Exec("INSERT INTO configuracoes (chave, valor, tipo, descricao) VALUES ('cluster_port', '7000', 'string', 'minha')");
  // Taken before the request is sent, so the measured delay includes the request itself and cannot
  // come out shorter than the real wait, apart from clock changes.
  int64_t sent = EpochMillis();
  auto j = admin_->Json("POST", "/api/admin/maquinas/init", R"({"nome":"Cluster <1>","secret":"abcdefghijkl"})");
  EXPECT_EQ(j, json({{"mensagem",
                      "Configuração de master salva. O serviço será reiniciado automaticamente em alguns segundos."}}));
  EXPECT_EQ(Setting("cluster_role"), "master|string|Papel deste node no cluster");
  EXPECT_EQ(Setting("cluster_nome"), "Cluster <1>|string|Nome do cluster");
  // The request names no port, so the value 7000 becomes 0, while the type string and the
  // description minha stay.
  EXPECT_EQ(Setting("cluster_port"), "0|string|minha");
  EXPECT_EQ(Setting("cluster_bind_addr"), "|string|Endereço de bind");
  EXPECT_EQ(Setting("cluster_secret"), "abcdefghijkl|string|Secret token de autenticação");
  EXPECT_EQ(Setting("cluster_sync_auto"), "false|bool|Sincronização automática");
  EXPECT_EQ(Setting("cluster_tls"), "false|bool|TLS intra-cluster");
  // Seven is the number of keys checked above, so no other cluster setting was written along with
  // them.
  EXPECT_EQ(Q("SELECT count(*) FROM configuracoes WHERE chave LIKE 'cluster%' AND atualizado_em > now() - "
              "interval '1 minute'"),
            "7");
  ASSERT_TRUE(Eventually([&] { return !systemctl_.Lines().empty(); }, 2min));
  // After the first call is seen, half a second more is allowed so that a second restart for the
  // same request would show up in the count below.
  std::this_thread::sleep_for(500ms);
  auto lines = systemctl_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // A log line is the time in milliseconds, a space and the arguments, so the text is split at the
  // first space.
  int64_t at = std::stoll(lines[0].substr(0, lines[0].find(' ')));
  EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1), "restart lumo-vpn");
  // The restart is due after two seconds; the bound is 100 ms lower to tolerate small timing
  // differences.
  EXPECT_GE(at - sent, 1900);
  EXPECT_LE(at - sent, 60000);  // a hang guard: spawning takes longer on a loaded machine

  // Node initialisation with defaults, then with every value and a pin.
  j = admin_->Json("POST", "/api/cluster/init/node", R"({"master_ip":"10.1.1.1","secret":"tttttttttttt"})");
  // Without master_port and carga_limite in the request, 9443 and 100 are filled in, and the
  // answer reports the values that were stored.
  EXPECT_EQ(j, json({{"mensagem",
                      "Configuração de node salva. O serviço será reiniciado automaticamente em alguns segundos."},
                     {"master_addr", "10.1.1.1:9443"},
                     {"carga_limite", 100},
                     {"sync_users", false}}));
  // The same row said master a moment ago, so a later initialisation replaces the role.
  EXPECT_EQ(Setting("cluster_role"), "node|string|Papel deste node no cluster");
  EXPECT_EQ(Setting("cluster_master_addr"), "10.1.1.1:9443|string|Endereço da master ip:porta");
  EXPECT_EQ(Setting("cluster_carga_limite"), "100|int|Limite de conexões simultâneas");
  EXPECT_EQ(Setting("cluster_sync_on_join"), "false|bool|Sincronizar usuários ao entrar");
  EXPECT_EQ(Setting("cluster_node_id"), "|string|Nome do node no cluster");
  EXPECT_EQ(Setting("cluster_secret"), "tttttttttttt|string|Secret token de autenticação");
  // 64 hexadecimal digits with capital letters. The pin is accepted and must be stored in lower
  // case, as the query further down shows.
  std::string pin = std::string(32, 'A') + std::string(32, '0');
  j = admin_->Json("POST", "/api/cluster/init/node",
                   R"({"node_id":"n7","master_ip":"10.1.1.1","master_port":9000,"carga_limite":0,"sync_users":true,)"
                   R"("secret":"tttttttttttt","master_ca_sha256":")" + pin + "\"}");
  EXPECT_EQ(j["master_addr"], "10.1.1.1:9000");
  // The request sent 0, which is treated like an absent limit and becomes 100.
  EXPECT_EQ(j["carga_limite"], 100);
  EXPECT_EQ(j["sync_users"], true);
  EXPECT_EQ(Setting("cluster_node_id"), "n7|string|Nome do node no cluster");
  EXPECT_EQ(Setting("cluster_sync_on_join"), "true|bool|Sincronizar usuários ao entrar");
  EXPECT_EQ(Q("SELECT valor FROM configuracoes WHERE chave = 'cluster_master_ca_sha256'"), std::string(32, 'a') + std::string(32, '0'));
  // One restart from the master initialisation and one from each of the two node initialisations.
  // The refused requests add none.
  EXPECT_TRUE(Eventually([&] { return systemctl_.Lines().size() == 3; }, 2min));
}

TEST_F(ClusterAPI, RemovalLoadLimitAndRenameWorkOnTheRows) {
  // n1 is the node that gets edited and renamed. n2 holds the name that a rename must not take,
  // and is later the one removed.
  Exec("INSERT INTO cluster_nodes (node_id, ip, port, role, status, version) VALUES "
       "('n1', '10.0.0.1', 9443, 'node', 'online', '1.0'), ('n2', '10.0.0.2', 9443, 'node', 'online', '1.0')");
  // Both nodes get a certificate row: the one of n1 shows what a rename leaves alone, the one of
  // n2 what a removal takes along.
  Exec("INSERT INTO cluster_certs (node_id, ca_cert_pem, cert_pem, key_pem, expires_at) VALUES "
       "('n1', 'ca', 'c', 'k', now() + interval '1 day'), ('n2', 'ca', 'c', 'k', now() + interval '1 day')");
  Exec("INSERT INTO cluster_metrics (node_id) VALUES ('n1')");

  // Load limit: unknown ids answer 200; bad values 400 without a write.
  EXPECT_EQ(admin_->Json("PUT", "/api/admin/maquinas/zz/carga", R"({"carga_limite":5})"),
            json({{"mensagem", "carga atualizada"}, {"carga_limite", 5}}));
  // In order: broken JSON, zero, a number given as text, a missing key and a fraction. All of them
  // get the same message.
  for (std::string body : {"{", R"({"carga_limite":0})", R"({"carga_limite":"7"})", R"({})", R"({"carga_limite":2.5})"})
    EXPECT_EQ(admin_->Json("PUT", "/api/cluster/nodes/n1/carga", body, 400), json({{"erro", "carga_limite inválido"}}))
        << body;
  admin_->Json("PUT", "/api/cluster/nodes/n1/carga", R"({"carga_limite":250})");
  EXPECT_EQ(Q("SELECT carga_limite FROM cluster_nodes WHERE node_id = 'n1'"), "250");

  // Rename: refusals first, then the rename keeps the other tables' rows under the old id.
  struct Bad {
    // The cases run from unreadable JSON through missing fields to values that are too long or
    // unknown. The 65-character name is one over the limit, since 64 characters are accepted
    // further down. Only the name already held by n2 is answered with 409 instead of 400.
    std::string body;
    int status;
    const char* erro;
  } bad[] = {
      {"x", 400, "payload inválido"},
      {R"({"ip":"10.9.9.9"})", 400, "nome obrigatório"},
      {R"({"nome":"n1b"})", 400, "IP obrigatório"},
      {R"({"nome":"n1b","ip":"10.9.9.9","porta":70000})", 400, "porta inválida"},
      {R"({"nome":")" + std::string(65, 'n') + R"(","ip":"10.9.9.9"})", 400, "payload inválido"},
      {R"({"nome":"n1b","ip":")" + std::string(46, '1') + "\"}", 400, "payload inválido"},
      {R"({"nome":"n1b","ip":"10.9.9.9","role":"coordinator"})", 400, "payload inválido"},
      {R"({"nome":"n1b","ip":"10.9.9.9","versao":")" + std::string(21, '1') + "\"}", 400, "payload inválido"},
      {R"({"nome":"n2","ip":"10.9.9.9"})", 409, "node já existe"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(admin_->Json("PUT", "/api/admin/maquinas/n1", b.body, b.status), json({{"erro", b.erro}})) << b.body;
  // The address, port and version are still the original ones, so none of the refused requests was
  // applied even in part.
  EXPECT_EQ(Q("SELECT ip || ' ' || port || ' ' || version FROM cluster_nodes WHERE node_id = 'n1'"),
            "10.0.0.1 9443 1.0");
  // A 64-character name in accented letters fits.
  std::string accented;
  // ç takes two bytes in UTF-8, so this name is 128 bytes long. Its acceptance shows that the
  // limit of 64 counts characters.
  for (int i = 0; i < 64; ++i) accented += "ç";
  EXPECT_EQ(admin_->Json("PUT", "/api/cluster/nodes/n1", R"({"nome":")" + accented + R"(","ip":"10.9.9.9"})"),
            json({{"mensagem", "node atualizado"}}));
  EXPECT_EQ(Q("SELECT count(*) FROM cluster_nodes WHERE node_id = '" + accented + "'"), "1");
  // The id is changed directly in the table to a plain one, so the next request can put it in the
  // URL path without percent encoding. The row is found by its address, which the rename has just
  // set.
  Exec("UPDATE cluster_nodes SET node_id = 'n1x' WHERE ip = '10.9.9.9'");
  // A port of 0 and an empty role are accepted and the row still reads 9443 and node afterwards.
  // The version is not part of the request and stays 1.0.
  EXPECT_EQ(admin_->Json("PUT", "/api/admin/maquinas/n1x", R"({"nome":"n1b","ip":"10.9.9.8","porta":0,"role":""})"),
            json({{"mensagem", "node atualizado"}}));
  EXPECT_EQ(Q("SELECT ip || ' ' || port || ' ' || role || ' ' || version FROM cluster_nodes WHERE node_id = 'n1b'"),
            "10.9.9.8 9443 node 1.0");
  EXPECT_EQ(Q("SELECT count(*) FROM cluster_certs WHERE node_id = 'n1'"), "1");
  EXPECT_EQ(Q("SELECT count(*) FROM cluster_metrics WHERE node_id = 'n1'"), "1");

  // Sync answers without touching anything.
  auto s = admin_->Json("POST", "/api/admin/maquinas/n2/sync", "{}");
  EXPECT_EQ(s["mensagem"], "sincronização solicitada — o retryLoop cobrirá eventos pendentes");
  EXPECT_EQ(s["node_id"], "n2");
  // 20 characters is the length of a UTC time in whole seconds, such as 2026-01-02T00:00:00Z, so
  // the answer carries no fraction.
  EXPECT_EQ(s["synced_at"].get<std::string>().size(), 20u);

  // Removal: 404 for an unknown id; the node's certificate row goes with it.
  Exec("INSERT INTO cluster_certs (node_id, ca_cert_pem, cert_pem, key_pem, expires_at) VALUES "
       "('zz', 'ca', 'c', 'k', now() + interval '1 day')");
  EXPECT_EQ(admin_->Json("DELETE", "/api/admin/maquinas/zz", "", 404), json({{"erro", "node não encontrado"}}));
  EXPECT_EQ(Q("SELECT count(*) FROM cluster_certs WHERE node_id = 'zz'"), "1");  // a 404 writes nothing
  EXPECT_EQ(admin_->Json("DELETE", "/api/admin/maquinas/n2"), json({{"mensagem", "node removido do cluster"}}));
  // The two counts are joined as text, so 00 means that neither the node nor its certificate is
  // left.
  EXPECT_EQ(Q("SELECT count(*) FROM cluster_nodes WHERE node_id = 'n2'") + Q("SELECT count(*) FROM cluster_certs WHERE "
                                                                             "node_id = 'n2'"),
            "00");
  // The same removal through the other path, with POST and no body. n1b is the last node, so the
  // table is empty afterwards.
  EXPECT_EQ(admin_->Json("POST", "/api/cluster/nodes/n1b/remove", "", 200)["mensagem"], "node removido do cluster");
  EXPECT_EQ(Q("SELECT count(*) FROM cluster_nodes"), "0");
}

TEST_F(ClusterAPI, OnlyAdministratorsReachAnyRoute) {
  AddAccount(panel_->Database(), "rev1", "revenda");
  // The reseller account also gets its row in revendas, under the same id as in usuarios.
  Exec("INSERT INTO revendas (id) SELECT id FROM usuarios WHERE usuario = 'rev1'");
  AddAccount(panel_->Database(), "cli1", "cliente");
  std::string base = "http://127.0.0.1:" + std::to_string(panel_->Port());
  // none is never logged in, so its sid stays empty and Call sends no cookie.
  Client none(base), rev(base), cli(base);
  ASSERT_TRUE(rev.Login("rev1"));
  ASSERT_TRUE(cli.Login("cli1"));
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/cluster/status"},           {"GET", "/api/cluster/nodes"},
      {"GET", "/api/cluster/metrics"},          {"GET", "/api/cluster/events"},
      {"POST", "/api/cluster/init/master"},     {"POST", "/api/cluster/init/node"},
      {"POST", "/api/cluster/nodes/x/remove"},  {"PUT", "/api/cluster/nodes/x/carga"},
      {"PUT", "/api/cluster/nodes/x"},          {"GET", "/api/admin/maquinas"},
      {"POST", "/api/admin/maquinas"},          {"GET", "/api/admin/maquinas/eventos"},
      {"POST", "/api/admin/maquinas/init"},     {"POST", "/api/admin/maquinas/x/sync"},
      {"PUT", "/api/admin/maquinas/x/carga"},   {"DELETE", "/api/admin/maquinas/x"},
      {"PUT", "/api/admin/maquinas/x"}};
  // Without a session the answer must be 401; with a session of another role it must be 403. The
  // body {} lacks the fields that the initialisations require, so even the administrator's calls
  // do not write settings.
  for (const auto& [method, path] : routes) {
    EXPECT_EQ(none.Call(method, path, "{}").status, 401) << method << " " << path;
    EXPECT_EQ(cli.Call(method, path, "{}").status, 403) << method << " " << path;
    EXPECT_EQ(rev.Call(method, path, "{}").status, 403) << method << " " << path;
    int s = admin_->Call(method, path, "{}").status;
    // The administrator's status depends on the route: a list works, an empty body is refused,
    // node x does not exist, or no cluster runs. What matters is that 401 and 403 are not among
    // the accepted ones.
    EXPECT_TRUE(s == 200 || s == 400 || s == 404 || s == 503) << method << " " << path << " " << s;
  }
  EXPECT_EQ(Q("SELECT count(*) FROM configuracoes WHERE chave LIKE 'cluster%'"), "0");
  // Longer than the two seconds between a successful initialisation and its restart, so a restart
  // scheduled by one of these calls would have reached the log by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(systemctl_.Lines().empty());
}

}  // namespace
