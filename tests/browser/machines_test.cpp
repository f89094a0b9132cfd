// The machines screen in headless Chromium (tests/browser/machines.js) on the
// real /admin page, against the real server whose cluster_nodes table holds
// seeded rows. Screenshots go to <build>/tests/machines-shots.
#include <gtest/gtest.h>

#include <filesystem>

#include "browser_helpers.hpp"
#include "support/panel_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Browser, MachinesScreen) {
  const std::string dir = testsupport::SourceDir() + "/tests/browser";
  std::string npm_log;
  ASSERT_TRUE(browsertest::EnsurePlaywright(dir, &npm_log)) << npm_log;
  testsupport::PanelServer server({{"LUMO_TRUSTED_PROXIES", "127.0.0.1"}, {"LUMO_ADMIN_INITIAL_PASSWORD", "senha-admin-1"}});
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
  EXPECT_NE(node.Stdout().find("5 passed, 0 failed"), std::string::npos) << node.Stdout();
}

}  // namespace
