/*
 * Builds what the cluster API tests run on: accounts inserted by SQL, a curl client that carries a
 * session cookie, a shell script that records systemctl calls, and program instances with their
 * own database and directory. An account must be added before Login, which signs in with the
 * password that AddAccount hashed. NewMember only prepares ports, directory and settings rows, and
 * the process starts at Launch, so a test can still change the rows in between.
 */
#include "clusterapi_helpers.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "middleware/password.hpp"
#include "support/panel_server.hpp"

namespace clusterapitest {

using namespace std::chrono_literals;

// The hash is computed on the first call and reused by later ones. login and role are placed in
// the SQL text as they are, so they must not contain quotes.
void AddAccount(testsupport::TestDatabase& db, const std::string& login, const std::string& role) {
  static const std::string hash = *middleware::HashPassword(kPassword);
  db.Exec("INSERT INTO usuarios (nome, usuario, senha_hash, perfil, ativo) VALUES ('Nome', '" + login + "', '" + hash +
          "', '" + role + "', true)");
}

namespace {

std::string NextAddress() {
  static std::atomic<int> n{0};
  int i = ++n;
  return "10." + std::to_string(100 + (i >> 16) % 100) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}
}  // namespace

testsupport::CurlResult Client::Call(const std::string& method, const std::string& path, const std::string& body) {
  std::vector<std::string> args = {"-X", method, "-H", "X-Real-IP: " + NextAddress()};
  if (!sid.empty()) args.insert(args.end(), {"-b", "sid=" + sid});
  std::string file;
  if (body.size() > 65536) {  // too long for an argument: curl reads it from a file
    file = testsupport::TempDir("clusterapi-body") + "/body";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before curl opens it.
    std::ofstream(file) << body;
  }
  if (!body.empty())
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", file.empty() ? body : "@" + file});
  auto r = testsupport::Curl(args, base_ + path);
  // The directory can go only after Curl has returned, because curl reads the body from it during
  // the call.
  if (!file.empty()) std::filesystem::remove_all(std::filesystem::path(file).parent_path());
  return r;
}

bool Client::Login(const std::string& login) {
  auto r = testsupport::LoginPanel(base_, login, kPassword, {"-H", "X-Real-IP: " + NextAddress()});
  if (!r.ok()) return false;
  sid = r.sid;
  return true;
}

nlohmann::json Client::Json(const std::string& method, const std::string& path, const std::string& body, int want) {
  auto r = Call(method, path, body);
  EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << method << " " << path;
  // With exceptions turned off, a body that is not JSON yields a discarded value, so the caller's
  // comparison fails instead of the test being ended by a throw.
  return nlohmann::json::parse(r.body, nullptr, false);
}

FakeSystemctl::FakeSystemctl() {
  dir = testsupport::TempDir("fake-systemctl");
  log = dir + "/calls.log";
  std::string script = dir + "/systemctl";
  // The date and the arguments are expanded when the script runs, not here. The stream is closed
  // before the script can be run, which matters because Linux refuses to execute a file still open
  // for writing.
  std::ofstream(script) << "#!/bin/sh\necho \"$(date +%s%3N) $*\" >> '" << log << "'\n";
  ::chmod(script.c_str(), 0755);
}

FakeSystemctl::~FakeSystemctl() { std::filesystem::remove_all(dir); }

std::string FakeSystemctl::Path() const {
  const char* p = std::getenv("PATH");
  // The rest of PATH has to stay, since the script itself calls date.
  return dir + ":" + (p ? p : "/usr/bin:/bin");
}

std::vector<std::string> FakeSystemctl::Lines() const {
  std::vector<std::string> out;
  // Before the first call there is no log file; the stream then fails to open and the result is
  // empty, which tests use to show that no restart happened.
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Uses the wall clock so that the value can be compared with the times that date writes to the
// systemctl log.
int64_t EpochMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last try after the deadline catches a condition that became true during the final sleep.
  // It also means f runs at least once, even with a limit of zero.
  return f();
}

// Writes the port file before the process starts, with freshly chosen ports so that members on one
// machine do not collide. Settings in the database must be final by now if they are to apply at
// startup.
void Member::Launch() {
  std::ofstream(etc + "/config.json") << "{\"proxy_ports\": [" << testsupport::FreePort() << "], \"udpgw_ports\": ["
                                      << testsupport::FreePort() << "]}";
  auto env = testsupport::DatabaseEnv(*db);
  env["LUMO_ETC_DIR"] = etc;
  env["LUMO_PANEL_ADDR"] = ip + ":" + std::to_string(panel_port);
  env["LUMO_TLS_PORT"] = std::to_string(testsupport::FreePort());
  env["LUMO_CLUSTER_TIME_SCALE"] = "10";
  env["LUMO_TRUSTED_PROXIES"] = ip;
  p = std::make_unique<testsupport::Subprocess>(std::vector<std::string>{testsupport::BinaryPath(), "server"}, env);
}

Member::~Member() {
  // A process paused by SIGSTOP does not act on an ordinary termination signal until it is
  // continued, so SIGCONT comes first. The process object is released before its directory is
  // removed, and db is destroyed after this body, so it outlives both.
  if (p) p->Signal(SIGCONT);
  p.reset();
  if (!etc.empty()) std::filesystem::remove_all(etc);
}

std::unique_ptr<Member> NewMember(const std::string& id, const std::string& ip, const std::string& role,
                                  const std::string& master_addr) {
  auto m = std::make_unique<Member>();
  m->id = id;
  m->ip = ip;
  // The cluster port and its plain health port (port + 1) must both be free.
  m->port = testsupport::FreePortPair();
  m->panel_port = testsupport::FreePort();
  m->db = testsupport::MigratedDatabase();
  m->etc = testsupport::TempDir("clusterapi-etc");
  m->db->Exec("INSERT INTO configuracoes (chave, valor, tipo) VALUES "
              "('cluster_role', '" + role + "', 'string'), ('cluster_node_id', '" + id + "', 'string'), "
              "('cluster_ip', '" + ip + "', 'string'), ('cluster_port', '" + std::to_string(m->port) + "', 'int'), "
              "('cluster_secret', 'team-secret', 'string'), "
              "('cluster_master_addr', '" + master_addr + "', 'string')");
  return m;
}

}  // namespace clusterapitest
