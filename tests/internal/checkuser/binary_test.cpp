// The real program starts CheckUser from the stored settings and stops it at
// shutdown without touching them.
#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/migrated_db.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;

// Builds the child's environment from the test database's connection data. The TLS port is drawn
// afresh at each call, while the caller picks the panel port.
std::map<std::string, std::string> ServerEnv(const testsupport::TestDatabase& db, const std::string& etc,
                                             int panel) {
  auto c = db.Config();
  return {{"LUMO_ETC_DIR", etc},
          {"LUMO_PANEL_ADDR", "127.0.0.1:" + std::to_string(panel)},
          {"LUMO_TLS_PORT", std::to_string(testsupport::FreePort())},
          {"DB_HOST", c.host},
          {"DB_PORT", c.port},
          {"DB_USER", c.user},
          {"DB_PASSWORD", c.password},
          {"DB_NAME", c.name}};
}

TEST(CheckUserBinary, StartedFromSettingsAndStoppedAtShutdown) {
  auto db = testsupport::MigratedDatabase();
  std::string etc = testsupport::TempDir("checkuser-bin");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server starts.
  std::ofstream(etc + "/config.json") << "{\"proxy_ports\":[" << testsupport::FreePort() << "]}";
  int port = testsupport::FreePort();
  db->Exec("INSERT INTO configuracoes (chave, valor, tipo) VALUES ('checkuser_ativo', 'true', 'bool'), "
           "('checkuser_porta', '" + std::to_string(port) + "', 'int')");
  {
    testsupport::Subprocess p({testsupport::BinaryPath(), "server"}, ServerEnv(*db, etc, testsupport::FreePort()));
    // The log line is awaited first so that curl does not connect before the port is open.
    ASSERT_TRUE(p.WaitForStderr("[checkuser] iniciado na porta " + std::to_string(port), 2min)) << p.Stderr();
    testsupport::Subprocess curl({"curl", "-sS", "http://127.0.0.1:" + std::to_string(port) + "/check/ninguem"});
    curl.Wait(2min);
    EXPECT_EQ(curl.Stdout(), "{\"erro\":\"usuario nao encontrado\"}\n");
    p.Signal(SIGTERM);
    // The process must have ended before its log is read, or the stop message might not be there
    // yet.
    ASSERT_TRUE(p.Wait(2min).has_value());
    std::string err = p.Stderr();
    auto shutdown = err.find("[shutdown] encerrando...");
    auto stopped = err.find("[checkuser] parado");
    ASSERT_NE(shutdown, std::string::npos) << err;
    ASSERT_NE(stopped, std::string::npos) << err;
    EXPECT_LT(shutdown, stopped);
  }
  // A port taken by another program: the start-up logs the failure and goes on.
  testsupport::Subprocess holder({"python3", "-c",
                                  "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                                  "s.bind(('0.0.0.0'," + std::to_string(port) + "))\ns.listen()\nprint('ok',flush=True)\ntime.sleep(60)"});
  ASSERT_TRUE(holder.WaitForStdout("ok", 2min));
  {
    int panel = testsupport::FreePort();
    // The settings are not inserted again: this start is attempted only because the first shutdown
    // left 'checkuser_ativo' at 'true'.
    testsupport::Subprocess p({testsupport::BinaryPath(), "server"}, ServerEnv(*db, etc, panel));
    ASSERT_TRUE(p.WaitForStderr("[checkuser] auto-start falhou: ", 2min)) << p.Stderr();
    EXPECT_NE(p.Stderr().find("address already in use"), std::string::npos) << p.Stderr();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(2min).has_value());
    // A service that never started must not report that it stopped.
    EXPECT_EQ(p.Stderr().find("[checkuser] parado"), std::string::npos);
  }
  std::filesystem::remove_all(etc);
}

}  // namespace
