#include "support/panel_server.hpp"

#include <signal.h>

#include <filesystem>
#include <stdexcept>

namespace testsupport {

using namespace std::chrono_literals;

PanelServer::PanelServer(const TestDatabase& db, std::map<std::string, std::string> extra_env)
    : port_(FreePort()), etc_(TempDir("lumo-etc")) {
  const auto& pg = PgServer::Get();
  std::map<std::string, std::string> env = {
      {"DB_HOST", pg.host},
      {"DB_PORT", pg.port},
      {"DB_USER", pg.user},
      {"DB_PASSWORD", ""},
      {"DB_NAME", db.Name()},
      {"DB_MIN_CONNS", "1"},
      {"LUMO_ETC_DIR", etc_},
      {"LUMO_PANEL_ADDR", "127.0.0.1:" + std::to_string(port_)},
      {"LUMO_TLS_PORT", std::to_string(FreePort())},
  };
  for (auto& [k, v] : extra_env) env[k] = v;
  proc_ = std::make_unique<Subprocess>(std::vector<std::string>{BinaryPath(), "server"}, env);
  if (!WaitForPort(port_, 60s)) throw std::runtime_error("panel did not start: " + proc_->Stderr());
}

PanelServer::~PanelServer() {
  if (proc_->Running()) {
    proc_->Signal(SIGTERM);
    if (!proc_->Wait(15s)) proc_->Signal(SIGKILL);
  }
  proc_.reset();
  std::error_code ec;
  std::filesystem::remove_all(etc_, ec);
}

}  // namespace testsupport
