// The machines screen in headless Chromium (tests/browser/machines.js) on the
// real /admin page, against the real server whose cluster_nodes table holds
// seeded rows and whose cluster start failed (the role "master" without an
// announced address). Screenshots go to <build>/tests/machines-shots.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "browser_helpers.hpp"
#include "support/panel_server.hpp"
#include "support/sql.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A directory whose `systemctl` only records its arguments (an
// initialisation restarts the service through it).
std::string RecordingSystemctl() {
  std::string dir = testsupport::TempDir("lumo-bin");
  std::ofstream(dir + "/systemctl") << "#!/bin/sh\necho \"systemctl $*\" >> '" << dir << "/calls.log'\n";
  fs::permissions(dir + "/systemctl", fs::perms(0755));
  return dir;
}

TEST(Browser, MachinesScreen) {
  const std::string dir = testsupport::SourceDir() + "/tests/browser";
  std::string npm_log;
  ASSERT_TRUE(browsertest::EnsurePlaywright(dir, &npm_log)) << npm_log;
  const std::string bin = RecordingSystemctl();
  testsupport::PanelServer server(
      {{"LUMO_TRUSTED_PROXIES", "127.0.0.1"},
       {"LUMO_ADMIN_INITIAL_PASSWORD", "senha-admin-1"},
       {"PATH", bin + ":" + std::getenv("PATH")}},
      "INSERT INTO configuracoes (chave, valor, tipo) VALUES ('cluster_role', 'master', 'string'), "
      "('cluster_node_id', 'alpha', 'string')");
  ASSERT_TRUE(server.Process().WaitForStderr("[cluster] falha ao iniciar: cluster: campo IP não configurado", 2min))
      << server.Process().Stderr();
  server.Database().Exec(
      "INSERT INTO cluster_nodes (node_id, ip, port, role, status, carga_limite, version, joined_at) VALUES "
      "('alpha', '10.0.0.1', 9443, 'master', 'online', 100, '2.2.0', now() - interval '4 minutes'), "
      "('beta', '10.0.0.2', 9443, 'node', 'online', 50, '2.2.0', now() - interval '3 minutes'), "
      "('gamma', '10.0.0.3', 9443, 'node', 'degraded', 80, NULL, now() - interval '2 minutes'), "
      "('delta', '10.0.0.4', 9443, 'node', 'unknown', 10, NULL, now() - interval '1 minute'), "
      "('<img src=x onerror=alert(1)>', '10.0.0.5', 9443, 'node', 'online', 10, NULL, now())");
  server.Database().Exec("DELETE FROM cluster_nodes WHERE node_id = 'beta'");
  const std::string shots = (fs::current_path() / "machines-shots").string();
  fs::create_directories(shots);
  testsupport::Subprocess node({"node", dir + "/machines.js"},
                               {{"BASE_URL", server.Url("")}, {"ADMIN_PASSWORD", "senha-admin-1"}, {"SHOT_DIR", shots}},
                               dir);
  auto st = node.Wait(std::chrono::minutes(20));  // a hang guard: minutes beside other test runs
  ASSERT_TRUE(st.has_value()) << node.Stdout();
  EXPECT_EQ(*st, 0) << node.Stdout() << node.Stderr();
  EXPECT_NE(node.Stdout().find("6 passed, 0 failed"), std::string::npos) << node.Stdout();
  // The worker form's initialisation reached the settings, the master's CA
  // pin included, and restarted the service once.
  auto q = [&server](const std::string& sql) { return testsupport::Scalar(server.Database().Name(), sql); };
  EXPECT_EQ(q("SELECT string_agg(chave || '=' || valor, ' ' ORDER BY chave) FROM configuracoes WHERE chave IN "
              "('cluster_role', 'cluster_node_id', 'cluster_master_addr', 'cluster_master_ca_sha256')"),
            "cluster_master_addr=10.0.0.1:9443 cluster_master_ca_sha256=" + std::string(64, 'a') +
                " cluster_node_id=worker-1 cluster_role=node");
  // The restart runs two seconds after the answer.
  for (int i = 0; i < 600 && !fs::exists(bin + "/calls.log"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(testsupport::ReadFile(bin + "/calls.log"), "systemctl restart lumo-vpn\n");
  fs::remove_all(bin);
}

}  // namespace
