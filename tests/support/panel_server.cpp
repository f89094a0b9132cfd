#include "support/panel_server.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace testsupport {

std::map<std::string, std::string> DatabaseEnv(const TestDatabase& db) {
  auto c = db.Config();
  return {{"DB_HOST", c.host},     {"DB_PORT", c.port},    {"DB_USER", c.user},
          {"DB_PASSWORD", c.password.empty() ? "" : c.password}, {"DB_NAME", c.name},
          {"DB_SSLMODE", "disable"}};
}

namespace {

bool AcceptsOnIPv6Loopback(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
  return rc == 0;
}

}  // namespace

PanelServer::PanelServer(std::map<std::string, std::string> extra_env, const std::string& seed_sql) {
  db_ = MigratedDatabase();
  if (!seed_sql.empty()) db_->Exec(seed_sql);
  etc_ = TempDir("lumo-etc");
  // A start that lost one of its free ports to a parallel test before it
  // bound it ends at once: it is tried again on new ports.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Start(extra_env)) return;
    if (proc_->Running() || proc_->Stderr().find("address already in use") == std::string::npos) break;
  }
  ADD_FAILURE() << "panel did not start:\n" << proc_->Stderr();
}

bool PanelServer::Start(const std::map<std::string, std::string>& extra_env) {
  // The tunnel side starts too: keep it off the machine's standard ports
  // (80 and 7000-8000), which parallel test servers would fight over.
  std::ofstream(etc_ + "/config.json", std::ios::trunc)
      << "{\"proxy_ports\": [" << FreePort() << "], \"udpgw_ports\": [" << FreePort() << "]}";
  port_ = FreePort();
  auto env = DatabaseEnv(*db_);
  env["LUMO_ETC_DIR"] = etc_;
  env["LUMO_PANEL_ADDR"] = "127.0.0.1:" + std::to_string(port_);
  env["LUMO_TLS_PORT"] = std::to_string(FreePort());
  // Tunnels of these tests relay to targets on 127.0.0.1, which a tunnel
  // reaches only when the operator opens it.
  env["LUMO_TUNNEL_LOCAL_TARGETS"] = "127.0.0.1:*";
  for (auto& [k, v] : extra_env) env[k] = v;
  // "[::1]:{port}" moves the panel to IPv6 loopback on the chosen port.
  if (auto it = extra_env.find("LUMO_PANEL_ADDR"); it != extra_env.end()) {
    std::string addr = it->second;
    if (auto at = addr.find("{port}"); at != std::string::npos) addr.replace(at, 6, std::to_string(port_));
    env["LUMO_PANEL_ADDR"] = addr;
    host_ = addr.starts_with("[::1]") ? "[::1]" : "127.0.0.1";
  }
  proc_.reset();
  proc_ = std::make_unique<Subprocess>(std::vector<std::string>{BinaryPath(), "server"}, env, etc_);
  // Hang guard: a start on a loaded machine takes seconds, never minutes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (proc_->Running() && std::chrono::steady_clock::now() < until) {
    if (host_ == "[::1]") {
      if (AcceptsOnIPv6Loopback(port_)) return proc_->Running();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (WaitForPort(port_, std::chrono::milliseconds(200))) return proc_->Running();
  }
  return false;
}

PanelServer::~PanelServer() {
  proc_.reset();
  std::error_code ec;
  std::filesystem::remove_all(etc_, ec);
}

std::string PanelServer::Url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

}  // namespace testsupport
