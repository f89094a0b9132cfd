#pragma once
// The real program as a running panel: `lumo-vpn server` on a free port, over
// a fresh migrated database, with a temporary LUMO_ETC_DIR.
#include <map>
#include <memory>
#include <string>

#include "support/migrated_db.hpp"
#include "support/process.hpp"

namespace testsupport {

// DB_* variables that point the program at a test database.
std::map<std::string, std::string> DatabaseEnv(const TestDatabase& db);

class PanelServer {
 public:
  // Starts the server and waits until the panel port accepts connections
  // (fails the current test when it does not within minutes, or when three
  // starts in a row lost a port to another process).
  // extra_env may move the panel: LUMO_PANEL_ADDR "[::1]:{port}" listens on
  // IPv6 loopback on the chosen port (Url then names [::1]). `seed_sql`, when
  // not empty, runs on the fresh database first (rows that start-up reads).
  explicit PanelServer(std::map<std::string, std::string> extra_env = {}, const std::string& seed_sql = "");
  ~PanelServer();

  int Port() const { return port_; }
  std::string Url(const std::string& path) const;
  TestDatabase& Database() { return *db_; }
  Subprocess& Process() { return *proc_; }
  const std::string& EtcDir() const { return etc_; }

 private:
  bool Start(const std::map<std::string, std::string>& extra_env);

  std::unique_ptr<TestDatabase> db_;
  std::string etc_;
  int port_ = 0;
  std::string host_ = "127.0.0.1";
  std::unique_ptr<Subprocess> proc_;
};

}  // namespace testsupport
