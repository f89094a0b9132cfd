/*
 * Checks how cluster settings are described, validated, turned into a cluster::Config and kept in
 * the configuracoes table. Tables of cases drive the functions that need no database; the fixture
 * gives the other tests a pool, through which they save and load keys and read rows back with
 * plain SQL. Validation is strict and returns an exact message, while conversion reports no error
 * and falls back to defaults, so a value refused by the first can still pass through the second.
 */
#include "cmd/build/cluster_settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "cmd/build/cli.hpp"
#include "support/migrated_db.hpp"

namespace {

using build::validateClusterField;
using Values = std::map<std::string, std::string>;

std::string Host() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the text stays
  // terminated even when a long name is cut.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(ClusterSettings, KeysInOrderWithDefaultsAndTypes) {
  const auto& keys = build::ClusterKeys();
  ASSERT_EQ(keys.size(), 14u);
  std::vector<std::string> order;
  for (const auto& k : keys) order.push_back(k.key);
  // The whole sequence is compared, so adding, removing or moving a key in the table must be
  // matched here and in the count above.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "cluster_role", "cluster_node_id", "cluster_ip", "cluster_port", "cluster_master_addr",
                       "cluster_peer_ips", "cluster_carga_limite", "cluster_cert_dir", "cluster_sync_on_join",
                       "cluster_nome", "cluster_secret", "cluster_bind_addr", "cluster_sync_auto",
                       "cluster_tls"}));
  EXPECT_EQ(build::FindClusterKey("cluster_port")->value, "9443");
  EXPECT_EQ(build::FindClusterKey("cluster_port")->type, "int");
  EXPECT_EQ(build::FindClusterKey("cluster_tls")->type, "bool");
  EXPECT_EQ(build::FindClusterKey("cluster_sync_auto")->value, "true");
  EXPECT_EQ(build::FindClusterKey("cluster_secret")->value, "");
  // A key outside the cluster table gives a null pointer, even if it is a setting of another area.
  EXPECT_EQ(build::FindClusterKey("sistema_nome"), nullptr);
}

TEST(ClusterSettings, ValidateField) {
  const std::string port_err = "porta inválida: deve ser um número entre 1 e 65535";
  const std::string bool_err = "valor inválido: use 'true' ou 'false'";
  const std::string carga_err = "carga_limite inválido: deve ser um número positivo";
  const std::string master_err = "endereço do master deve ter formato 'ip:porta' (ex: 192.168.1.10:9443)";
  struct Case {
    std::string key, value, error;
  };
  // The secret cases fix the minimum at 12 characters, not bytes: "s3cr3t:::abc" has 6 + 3 + 3 =
  // 12 and passes, while "segredo-éé" has 10 characters that take 12 bytes in UTF-8 and is
  // refused. In the peer list, entries are trimmed before they are quoted in the message, empty
  // entries are tolerated, and a colon is refused, which rules out IPv6 addresses too.
  const std::vector<Case> cases = {
      {"cluster_port", "9443", ""},
      {"cluster_port", "1", ""},
      {"cluster_port", "65535", ""},
      {"cluster_port", "0", port_err},
      {"cluster_port", "70000", port_err},
      {"cluster_port", "-1", port_err},
      {"cluster_port", "abc", port_err},
      {"cluster_port", "94 43", port_err},
      {"cluster_port", "99999999999999999999999", port_err},
      {"cluster_role", "master", ""},
      {"cluster_role", "node", ""},
      {"cluster_role", "Master", "papel inválido: use 'master' ou 'node'"},
      {"cluster_role", "slave", "papel inválido: use 'master' ou 'node'"},
      {"cluster_peer_ips", "10.0.0.2, 10.0.0.3", ""},
      {"cluster_peer_ips", "10.0.0.2,,", ""},
      {"cluster_peer_ips", "10.0.0.1, 10.0.0.2:9443 ,10.0.0.4:1",
       "PeerIPs deve conter apenas IPs (sem porta): \"10.0.0.2:9443\" contém ':' — a porta é definida pelo "
       "campo Porta interna"},
      {"cluster_peer_ips", "fe80::1",
       "PeerIPs deve conter apenas IPs (sem porta): \"fe80::1\" contém ':' — a porta é definida pelo campo "
       "Porta interna"},
      {"cluster_master_addr", "10.0.0.1:9443", ""},
      {"cluster_master_addr", "10.0.0.1", master_err},
      {"cluster_carga_limite", "1", ""},
      {"cluster_carga_limite", "500", ""},
      {"cluster_carga_limite", "0", carga_err},
      {"cluster_carga_limite", "-5", carga_err},
      {"cluster_carga_limite", "dez", carga_err},
      {"cluster_sync_on_join", "true", ""},
      {"cluster_sync_auto", "false", ""},
      {"cluster_tls", "TRUE", bool_err},
      {"cluster_tls", "1", bool_err},
      {"cluster_sync_on_join", "yes", bool_err},
      {"cluster_nome", "qualquer: coisa", ""},
      {"cluster_secret", "s3cr3t:::abc", ""},
      {"cluster_secret", "s3cr3t:::ab", "o secret token deve ter no mínimo 12 caracteres"},
      {"cluster_secret", "segredo-éé", "o secret token deve ter no mínimo 12 caracteres"},
      {"cluster_ip", "not-an-ip", ""},
  };
  for (const auto& c : cases) {
    auto st = validateClusterField(c.key, c.value);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st.ok()) << c.key << "=" << c.value << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st.ok()) << c.key << "=" << c.value;
      EXPECT_EQ(st.error().message, c.error) << c.key << "=" << c.value;
    }
  }
}

TEST(ClusterSettings, ConfigFromValuesDefaults) {
  // A missing key and a key with an empty value must give the same defaults, so both maps go
  // through the same checks.
  for (const Values& v : {Values{}, Values{{"cluster_role", ""}, {"cluster_port", ""}, {"cluster_tls", ""}}}) {
    auto c = build::ClusterConfigFromValues(v);
    EXPECT_EQ(c.Role, "");
    // With no node id set, the machine's host name takes its place.
    EXPECT_EQ(c.NodeID, Host());
    EXPECT_EQ(c.IP, "");
    EXPECT_EQ(c.Port, 9443);
    EXPECT_EQ(c.Version, build::Version());
    EXPECT_EQ(c.CargaLimite, 20);
    EXPECT_EQ(c.CertDir, "/etc/lumo/cluster/certs");
    EXPECT_EQ(c.BindAddr, "0.0.0.0");
    EXPECT_TRUE(c.SyncAuto);
    EXPECT_FALSE(c.TLS);
    EXPECT_FALSE(c.SyncUsuariosOnJoin);
    EXPECT_TRUE(c.PeerIPs.empty());
    EXPECT_EQ(c.MasterAddr, "");
    EXPECT_EQ(c.Secret, "");
  }
}

TEST(ClusterSettings, ConfigFromValuesTable) {
  struct Case {
    const char* name;
    Values values;
    // The generic lambdas below deduce a const cluster::Config, so a check can read the result but
    // not change it.
    std::function<void(const cluster::Config&)> check;
  };
  // Conversion is looser than validation. A port of "abc" or "0" becomes 9443, yet 70000 is kept
  // as it stands, and a limit of -3 becomes 20. Booleans compare exactly, so "TRUE" counts as
  // false. Texts are copied without a check, which is why the role "Master" survives here although
  // validateClusterField refuses it.
  const std::vector<Case> cases = {
      {"port not a number", {{"cluster_port", "abc"}}, [](auto& c) { EXPECT_EQ(c.Port, 9443); }},
      {"port zero", {{"cluster_port", "0"}}, [](auto& c) { EXPECT_EQ(c.Port, 9443); }},
      {"port out of range kept", {{"cluster_port", "70000"}}, [](auto& c) { EXPECT_EQ(c.Port, 70000); }},
      {"carga negative", {{"cluster_carga_limite", "-3"}}, [](auto& c) { EXPECT_EQ(c.CargaLimite, 20); }},
      {"carga set", {{"cluster_carga_limite", "150"}}, [](auto& c) { EXPECT_EQ(c.CargaLimite, 150); }},
      {"peers trimmed, empties dropped",
       {{"cluster_peer_ips", " 10.0.0.2 , ,10.0.0.3 ,"}},
       [](auto& c) { EXPECT_EQ(c.PeerIPs, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"})); }},
      {"tls upper case is false", {{"cluster_tls", "TRUE"}}, [](auto& c) { EXPECT_FALSE(c.TLS); }},
      {"booleans", {{"cluster_tls", "true"}, {"cluster_sync_auto", "false"}, {"cluster_sync_on_join", "true"}},
       [](auto& c) {
         EXPECT_TRUE(c.TLS);
         EXPECT_FALSE(c.SyncAuto);
         EXPECT_TRUE(c.SyncUsuariosOnJoin);
       }},
      {"texts as they stand",
       {{"cluster_role", "Master"}, {"cluster_node_id", "n1"}, {"cluster_ip", "10.0.0.9"},
        {"cluster_nome", "rede"}, {"cluster_secret", "tok"}, {"cluster_master_addr", "10.0.0.1:9443"},
        {"cluster_bind_addr", "127.0.0.1"}, {"cluster_cert_dir", "/x"}},
       [](auto& c) {
         EXPECT_EQ(c.Role, "Master");
         EXPECT_EQ(c.NodeID, "n1");
         EXPECT_EQ(c.IP, "10.0.0.9");
         EXPECT_EQ(c.Nome, "rede");
         EXPECT_EQ(c.Secret, "tok");
         EXPECT_EQ(c.MasterAddr, "10.0.0.1:9443");
         EXPECT_EQ(c.BindAddr, "127.0.0.1");
         EXPECT_EQ(c.CertDir, "/x");
       }},
  };
  for (const auto& c : cases) {
    // Names the case in each failure, since the expectations inside the lambdas do not mention it.
    SCOPED_TRACE(c.name);
    c.check(build::ClusterConfigFromValues(c.values));
  }
}

class ClusterSettingsDB : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testsupport::MigratedDatabase();
    pool_ = db_->Pool();
  }
  // The row of a key: valor, tipo, descricao, atualizado_por (NULL as "<null>").
  std::vector<std::string> Row(const std::string& key) {
    // Every column arrives as non-null text: the casts cover the type and the author, and COALESCE
    // replaces NULL, which as<std::string>() would reject with an exception.
    auto r = pool_->Run(utils::Deadline::In(std::chrono::seconds(10)), [&](pqxx::nontransaction& tx) {
      return tx.exec_params(
          "SELECT valor, tipo::text, COALESCE(descricao, '<null>'), COALESCE(atualizado_por::text, '<null>') "
          "FROM configuracoes WHERE chave = $1",
          key);
    });
    EXPECT_TRUE(r.ok());
    // An absent row and a failed query both return an empty vector; only the failed query also
    // fails the expectation above.
    if (!r.ok() || r->empty()) return {};
    std::vector<std::string> out;
    for (const auto& f : (*r)[0]) out.push_back(f.as<std::string>());
    return out;
  }
  // Each call starts a new ten-second limit, so a slow step does not use up the time of the next
  // one.
  utils::Deadline Soon() { return utils::Deadline::In(std::chrono::seconds(10)); }

  // Declared before the pool because members are destroyed in reverse order: the fixture lets go
  // of its pool reference first, then of the database.
  std::unique_ptr<testsupport::TestDatabase> db_;
  std::shared_ptr<database::Pool> pool_;
};

// Depends on the migrations leaving no row that would change the settings checked here.
TEST_F(ClusterSettingsDB, NoRowsGiveDefaults) {
  auto c = build::clusterConfigFromDB(*pool_, utils::Deadline::Never());
  EXPECT_EQ(c.Role, "");
  EXPECT_EQ(c.NodeID, Host());
  EXPECT_EQ(c.Port, 9443);
  EXPECT_EQ(c.CargaLimite, 20);
  EXPECT_TRUE(c.SyncAuto);
}

TEST_F(ClusterSettingsDB, SaveInsertsWithTypeThenChangesOnlyTheValue) {
  // On insert the type comes from the cluster key table, and description and author stay NULL.
  ASSERT_TRUE(build::saveConfigKey(*pool_, Soon(), "cluster_port", "9555").ok());
  EXPECT_EQ(Row("cluster_port"), (std::vector<std::string>{"9555", "int", "<null>", "<null>"}));
  ASSERT_TRUE(build::saveConfigKey(*pool_, Soon(), "cluster_tls", "true").ok());
  EXPECT_EQ(Row("cluster_tls")[1], "bool");
  ASSERT_TRUE(build::saveConfigKey(*pool_, Soon(), "fora_da_tabela", "x").ok());
  // A key that the table does not know is still saved, with the type "string".
  EXPECT_EQ(Row("fora_da_tabela")[1], "string");

  // An existing row keeps its type, description and author.
  db_->Exec(
      "INSERT INTO usuarios (nome, usuario, email, senha_hash, perfil) "
      "VALUES ('Op', 'op', 'op@example.com', 'x', 'admin');"
      "UPDATE configuracoes SET tipo = 'string', descricao = 'porta do cluster', "
      "atualizado_em = now() - interval '1 day', "
      "atualizado_por = (SELECT id FROM usuarios WHERE usuario = 'op') WHERE chave = 'cluster_port'");
  // The row now has a type that differs from the key table, plus a description, an author and a
  // day-old timestamp. A save that rewrote the type would bring back "int" and be caught below.
  ASSERT_TRUE(build::saveConfigKey(*pool_, Soon(), "cluster_port", "9443").ok());
  auto row = Row("cluster_port");
  ASSERT_EQ(row.size(), 4u);
  EXPECT_EQ(row[0], "9443");
  EXPECT_EQ(row[1], "string");
  EXPECT_EQ(row[2], "porta do cluster");
  // The id is assigned by the database, so the test only asks that the author was not cleared.
  EXPECT_NE(row[3], "<null>");
  // The timestamp was set back by a day, so this is true only if the save renewed it. Comparing in
  // SQL avoids parsing a timestamp here.
  auto fresh = pool_->Run(Soon(), [](pqxx::nontransaction& tx) {
    return tx.exec("SELECT atualizado_em > now() - interval '1 minute' FROM configuracoes "
                   "WHERE chave = 'cluster_port'")[0][0].as<bool>();
  });
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(*fresh);

  // Port 9443 is also the default, so it is TLS, whose default is false, that shows stored rows
  // were really read.
  auto c = build::clusterConfigFromDB(*pool_, utils::Deadline::Never());
  EXPECT_EQ(c.Port, 9443);
  EXPECT_TRUE(c.TLS);
}

TEST_F(ClusterSettingsDB, LoadReadsOnlyTheAskedKeys) {
  db_->Exec(
      "INSERT INTO configuracoes (chave, valor, tipo) VALUES "
      "('cluster_role', 'node', 'string'), ('cluster_peer_ips', '10.0.0.2, 10.0.0.3', 'string'), "
      "('cluster_ip', '', 'string'), ('cluster_x\"{}', 'y', 'string')");
  // A stored empty value stays in the result as "", while cluster_nome, which has no row, is left
  // out altogether. The key with a quote and braces holds characters that are special in
  // PostgreSQL array literals and must still match exactly.
  auto m = build::loadConfigKeys(*pool_, Soon(), {"cluster_role", "cluster_ip", "cluster_nome", "cluster_x\"{}"});
  EXPECT_EQ(m, (Values{{"cluster_role", "node"}, {"cluster_ip", ""}, {"cluster_x\"{}", "y"}}));
  auto c = build::clusterConfigFromDB(*pool_, Soon());
  EXPECT_EQ(c.Role, "node");
  EXPECT_EQ(c.PeerIPs, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
}

TEST_F(ClusterSettingsDB, FailedReadGivesDefaultsAndSaveReportsTheError) {
  // Without the table each later query fails. Loading hides that behind an empty map or the
  // defaults, while saving must return an error whose message names the table.
  db_->Exec("DROP TABLE configuracoes CASCADE");
  EXPECT_TRUE(build::loadConfigKeys(*pool_, Soon(), {"cluster_role"}).empty());
  EXPECT_EQ(build::clusterConfigFromDB(*pool_, Soon()).Port, 9443);
  auto st = build::saveConfigKey(*pool_, Soon(), "cluster_role", "master");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("configuracoes"), std::string::npos) << st.error().message;
}

}  // namespace
