// Start-up reads the cluster settings once and logs what it does with them.
#include "cmd/build/cluster_settings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/migrated_db.hpp"
#include "support/process.hpp"
#include "support/sql.hpp"

namespace {

using namespace std::chrono_literals;

std::string Host() {
  // Zero-filled and read with one byte to spare, so a name that is cut short still ends properly.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// The "[cluster] ..." line after the one at `at` (without its date and time,
// with its newline), or "" when there is none.
std::string NextClusterLine(const std::string& log, size_t at) {
  constexpr size_t kStamp = 20;  // "YYYY/MM/DD HH:MM:SS "
  // The search starts at the newline that ends the line holding `at`, so that line itself is never
  // returned.
  for (size_t line = log.find('\n', at); line != std::string::npos; line = log.find('\n', line)) {
    ++line;
    size_t end = log.find('\n', line);
    // A last line without its newline may still be being written, so it counts as absent.
    if (end == std::string::npos) return "";
    // The length test keeps the offset inside the line, and 10 is the length of "[cluster] ". For
    // a line starting at 100 with its newline at 150, the result starts at 120 and takes 150 + 1 -
    // 100 - 20 = 31 characters, newline included.
    if (end - line > kStamp && log.compare(line + kStamp, 10, "[cluster] ") == 0)
      return log.substr(line + kStamp, end + 1 - line - kStamp);
  }
  return "";
}

struct Case {
  const char* name;
  std::string rows;  // VALUES list for configuracoes, or empty
  std::string role_line;
  std::string outcome;
};

TEST(ServerStartup, ClusterStepByRole) {
  const std::string not_started = "[cluster] não inicializado (role vazio)\n";
  // The cases can share this port because each server has exited before the next one starts.
  const int port = testsupport::FreePort();
  const std::string port_text = std::to_string(port);
  const std::string settings =
      "('cluster_node_id', 'n1', 'string'), ('cluster_ip', '10.1.1.1', 'string'), "
      "('cluster_port', '" + port_text + "', 'int'), ('cluster_carga_limite', '33', 'int')";
  // The role is logged as stored but matched exactly, so "Master" appears in the first line and is
  // then treated like an empty role. The port "abc" in that case is logged as the default 9443.
  const std::vector<Case> cases = {
      {"no rows", "", "[cluster] role= node=" + Host() + " ip= port=9443 carga=20\n", not_started},
      // A master starts (its certificates go under LUMO_ETC_DIR).
      {"master", "('cluster_role', 'master', 'string'), " + settings,
       "[cluster] role=master node=n1 ip=10.1.1.1 port=" + port_text + " carga=33\n",
       "[cluster] iniciando como MASTER node=n1 addr=10.1.1.1:" + port_text + "\n"},
      {"node", "('cluster_role', 'node', 'string'), " + settings,
       "[cluster] role=node node=n1 ip=10.1.1.1 port=" + port_text + " carga=33\n",
       "[cluster] iniciando como NODE node=n1 master=\n"},
      {"master without address", "('cluster_role', 'master', 'string'), ('cluster_node_id', 'n1', 'string')",
       "[cluster] role=master node=n1 ip= port=9443 carga=20\n",
       "[cluster] falha ao iniciar: cluster: campo IP não configurado — defina 'cluster_ip' na tabela "
       "configuracoes ou via TUI\n"},
      {"capitalised role", "('cluster_role', 'Master', 'string'), ('cluster_port', 'abc', 'int')",
       "[cluster] role=Master node=" + Host() + " ip= port=9443 carga=20\n", not_started},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = testsupport::MigratedDatabase();
    if (!c.rows.empty()) db->Exec("INSERT INTO configuracoes (chave, valor, tipo) VALUES " + c.rows);
    auto etc = testsupport::TempDir("lumo-etc");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server starts.
    std::ofstream(etc + "/config.json") << "{\"proxy_ports\": [" << testsupport::FreePort()
                                        << "], \"udpgw_ports\": [" << testsupport::FreePort() << "]}";
    auto cfg = db->Config();
    testsupport::Subprocess p(
        {testsupport::BinaryPath(), "server"},
        {{"LUMO_ETC_DIR", etc},
         {"LUMO_PANEL_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
         {"LUMO_TLS_PORT", std::to_string(testsupport::FreePort())},
         {"DB_HOST", cfg.host}, {"DB_PORT", cfg.port}, {"DB_USER", cfg.user}, {"DB_NAME", cfg.name}});
    // The outcome is logged after the role line, so once it has arrived the copy taken next holds
    // both.
    ASSERT_TRUE(p.WaitForStderr(c.outcome, 2min)) << p.Stderr();
    std::string err = p.Stderr();
    auto role_at = err.find(c.role_line);
    ASSERT_NE(role_at, std::string::npos) << err;
    // The outcome is the cluster step's next line: the other start-up steps
    // run beside it and their lines may come in between.
    EXPECT_EQ(NextClusterLine(err, role_at), c.outcome) << err;
    if (std::string(c.name) == "master") {
      EXPECT_TRUE(p.WaitForStderr("[cluster] MASTER online ✓", 2min)) << p.Stderr();
      EXPECT_TRUE(std::filesystem::exists(etc + "/cluster/certs/cluster-ca.key"));
    }
    if (std::string(c.name) == "node") {
      // No master address is configured, so the join must fail; only the fixed start of the
      // message is matched, not the cause that follows it.
      EXPECT_TRUE(p.WaitForStderr("[cluster] falha ao iniciar: cluster/node: join master: POST join: ", 2min))
          << p.Stderr();
    }
    p.Signal(SIGTERM);
    auto st = p.Wait(2min);
    ASSERT_TRUE(st.has_value());
    // A clean exit is required in each case, including those where the cluster step failed,
    // because that failure must not bring the server down.
    EXPECT_EQ(*st, 0) << p.Stderr();
    if (std::string(c.name) == "master") {
      EXPECT_NE(p.Stderr().find("[cluster] desligando node n1..."), std::string::npos);
      // Read after the process has ended, so it shows that shutdown itself recorded the node as
      // offline.
      EXPECT_EQ(testsupport::Scalar(db->Name(), "SELECT status FROM cluster_nodes WHERE node_id = 'n1'"), "offline");
    }
    std::filesystem::remove_all(etc);
  }
}

}  // namespace
