// Logins during a database outage, end to end: the real server on a
// PostgreSQL of its own that the test stops and starts again, clients on
// distinct loopback addresses that retry every second (the outage lasts
// until each has failed as often as the lockout threshold), and a tunnel
// opened before the outage that must keep relaying through it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <mutex>
#include <thread>

#include <pqxx/pqxx>

#include "database/argon2.hpp"
#include "proxy/tunnel_helpers.hpp"

namespace tunneltest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string RunScript(const std::vector<std::string>& argv) {
  testsupport::Subprocess p(argv);
  auto st = p.Wait(2min);
  if (!st || *st != 0) throw std::runtime_error("command failed: " + argv[0] + " " + argv[1] + ": " + p.Stderr());
  return p.Stdout();
}

// A PostgreSQL instance of this test alone (scripts/pg.sh), on a fixed port
// so that a restart comes back where the server's pool looks for it.
class OwnPostgres {
 public:
  OwnPostgres() {
    root_ = testsupport::TempDir("lumo-pgoutage");
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    data_ = root_ + "/data";
    std::string out = RunScript({testsupport::SourceDir() + "/scripts/pg.sh", "start", data_});
    auto at = out.find("PGPORT=");
    port_ = std::stoi(out.substr(at + 7));
  }
  ~OwnPostgres() {
    Stop();
    std::filesystem::remove_all(root_);
  }
  void Stop() { RunScript({testsupport::SourceDir() + "/scripts/pg.sh", "stop", data_}); }
  void Start() { RunScript({testsupport::SourceDir() + "/scripts/pg.sh", "start", data_, std::to_string(port_)}); }
  int Port() const { return port_; }
  std::string ConnInfo(const std::string& db) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + db;
  }
  void Exec(const std::string& db, const std::string& sql) const {
    pqxx::connection c(ConnInfo(db));
    pqxx::nontransaction t(c);
    t.exec(sql);
  }
  std::string Scalar(const std::string& db, const std::string& sql) const {
    pqxx::connection c(ConnInfo(db));
    pqxx::nontransaction t(c);
    auto r = t.exec(sql);
    return r.empty() || r[0][0].is_null() ? "" : r[0][0].c_str();
  }

 private:
  std::string root_, data_;
  int port_ = 0;
};

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The real server on the test's own database (schema and first
// administrator made by its own start-up).
struct OutageServer {
  OutageServer(const OwnPostgres& pg, const std::string& key) {
    etc = testsupport::TempDir("lumo-outage-etc");
    // A start that lost its free proxy port to a parallel test is repeated.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (Launch(pg, key)) return;
      proc->Signal(SIGKILL);
      (void)proc->Wait(std::chrono::minutes(2));
    }
    throw std::runtime_error("server did not start: " + proc->Stderr());
  }
  bool Launch(const OwnPostgres& pg, const std::string& key) {
    port = testsupport::FreePort();
    WriteFile(etc + "/config.json", "{\"proxy_ports\": [" + std::to_string(port) + "], \"udpgw_ports\": [" +
                                        std::to_string(testsupport::FreePort()) + "]}");
    WriteProxyScript(etc + "/proxy.py");
    proc = std::make_unique<testsupport::Subprocess>(
        std::vector<std::string>{testsupport::BinaryPath(), "server"},
        std::map<std::string, std::string>{{"LUMO_ETC_DIR", etc},
                                           {"LUMO_TUNNEL_LOCAL_TARGETS", "127.0.0.1:*"},
                                           {"SSH_HOST_KEY_PATH", key},
                                           {"LUMO_PANEL_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
                                           {"LUMO_TLS_PORT", std::to_string(testsupport::FreePort())},
                                           {"DB_HOST", "127.0.0.1"},
                                           {"DB_PORT", std::to_string(pg.Port())},
                                           {"DB_USER", "postgres"},
                                           {"DB_PASSWORD", ""},
                                           {"DB_NAME", kDbName}});
    const std::string listening = "[PROXY] Ouvindo TCP em 0.0.0.0:" + std::to_string(port) + "\n";
    const std::string refused = "[PROXY] Erro ao ouvir porta " + std::to_string(port) + ":";
    for (auto until = Clock::now() + std::chrono::minutes(2); Clock::now() < until && proc->Running();) {
      const std::string err = proc->Stderr();
      if (err.find(refused) != std::string::npos) return false;
      if (err.find(listening) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~OutageServer() {
    proc->Signal(SIGKILL);
    (void)proc->Wait(2min);
    std::filesystem::remove_all(etc);
  }

  // `ssh -W target` from the source address, through the payload handshake.
  std::unique_ptr<testsupport::Subprocess> Ssh(const std::string& source, const std::string& user,
                                               const std::string& pass, const std::string& target) const {
    std::string proxy = "python3 " + etc + "/proxy.py 127.0.0.1 " + std::to_string(port) + " payload " + source;
    std::vector<std::string> argv = {"sshpass", "-p", pass, "ssh", "-o", "StrictHostKeyChecking=no", "-o",
                                     "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
                                     "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no", "-o",
                                     "ConnectTimeout=20", "-o", "ProxyCommand=" + proxy, "-W", target,
                                     user + "@lumo"};
    return std::make_unique<testsupport::Subprocess>(argv, std::map<std::string, std::string>{}, "", true);
  }

  static constexpr const char* kDbName = "lumo_outage";
  std::string etc;
  int port = 0;
  std::unique_ptr<testsupport::Subprocess> proc;
};

// One client that logs in every second until it gets in: a login is a
// whole `ssh -W` to the echo target that ends cleanly.
struct RetryingClient {
  std::string source, user;
  std::atomic<bool> in{false};
  Clock::time_point in_at{};
};

// Failed logins from `source` that the server put down to its own fault (the
// database), as its log lists them: the lines written, and those left out
// of one 10-second period as the next line written counts them.
int Refusals(const std::string& log, const std::string& source) {
  const std::string line = "[SSH] Auth rejeitada (IP=" + source + " ";
  int n = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++n;
  const std::string counted = "[SSH] Auth rejeitada (erro do servidor) IP=" + source + " repeated=";
  for (auto at = log.find(counted); at != std::string::npos; at = log.find(counted, at + counted.size())) {
    n += std::atoi(log.c_str() + at + counted.size());
  }
  return n;
}

// Failed logins from one address that lock it out when they count.
constexpr int kLockoutThreshold = 10;
// Hang guards: every wait below ends as soon as its event comes.
constexpr auto kHang = std::chrono::minutes(2);
constexpr auto kLongHang = std::chrono::minutes(5);

TEST(TunnelOutage, LoginsDuringAnOutageLockNobodyOutAndOpenRelaysCarryOn) {
  OwnPostgres pg;
  pg.Exec("postgres", std::string("CREATE DATABASE ") + OutageServer::kDbName);
  std::string keys = testsupport::TempDir("lumo-outage-keys");
  OutageServer s(pg, MakeHostKey(keys, "ed25519", false));
  auto hash = database::seedHashPassword("pw-cli");
  ASSERT_TRUE(hash.ok());
  // One account per client (each holds one connection), the same password.
  std::string values;
  for (int i = 10; i <= 30; ++i)
    values += std::string(values.empty() ? "" : ", ") + "('Cli', 'cli" + std::to_string(i) + "', '" + *hash +
              "', 'revenda')";
  pg.Exec(OutageServer::kDbName, "INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES " + values);
  Target echo("echo");
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());

  // A tunnel opened before the outage.
  auto open = s.Ssh("127.0.0.30", "cli30", "pw-cli", target);
  open->WriteStdin("before-outage;");
  ASSERT_TRUE(open->WaitForStdout("before-outage;", kHang)) << s.proc->Stderr();
  ASSERT_EQ(pg.Scalar(OutageServer::kDbName, "SELECT count(*) FROM sessoes WHERE ativa"), "1");

  pg.Stop();
  const auto stopped = Clock::now();
  std::vector<std::unique_ptr<RetryingClient>> clients;
  for (int i = 10; i <= 29; ++i) {
    clients.push_back(std::make_unique<RetryingClient>());
    clients.back()->source = "127.0.0." + std::to_string(i);
    clients.back()->user = "cli" + std::to_string(i);
  }
  std::atomic<bool> give_up{false};
  std::vector<std::thread> threads;
  for (auto& c : clients) {
    threads.emplace_back([&, c = c.get()] {
      while (!give_up) {
        auto ssh = s.Ssh(c->source, c->user, "pw-cli", target);
        ssh->CloseStdin();
        auto st = ssh->Wait(kHang);
        if (st && *st == 0) {
          c->in_at = Clock::now();
          c->in = true;
          return;
        }
        std::this_thread::sleep_for(1s);
      }
    });
  }

  // The open tunnel keeps relaying while the database is down (and the
  // server is refusing logins).
  EXPECT_TRUE(s.proc->WaitForStderr("[SSH] Auth rejeitada (IP=", kHang));
  open->WriteStdin("during-outage;");
  EXPECT_TRUE(open->WaitForStdout("before-outage;during-outage;", kHang));
  // The outage lasts until every address has failed as often as the lockout
  // threshold: had those failures counted, each one would be locked out.
  auto fewest_refusals = [&] {
    const std::string log = s.proc->Stderr();
    int fewest = std::numeric_limits<int>::max();
    for (auto& c : clients) fewest = std::min(fewest, Refusals(log, c->source));
    return fewest;
  };
  for (const auto until = Clock::now() + kLongHang;
       fewest_refusals() < kLockoutThreshold && Clock::now() < until;)
    std::this_thread::sleep_for(200ms);
  const int fewest_during_outage = fewest_refusals();
  for (auto& c : clients) EXPECT_FALSE(c->in) << c->source << " got in while the database was down";

  pg.Start();
  const auto back = Clock::now();
  // Logins after the restart queue for the hashing permits (about half the
  // cores): on a small machine 20 of them take a while.
  for (const auto until = back + kLongHang;
       Clock::now() < until && !std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->in.load(); });)
    std::this_thread::sleep_for(100ms);
  give_up = true;
  for (auto& t : threads) t.join();

  const std::string log = s.proc->Stderr();
  // Each address's refusals are written once per 10-second period (the
  // others counted), not once per attempt.
  const auto periods = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - stopped).count() / 10 + 2;
  for (auto& c : clients) {
    const std::string line = "[SSH] Auth rejeitada (IP=" + c->source + " ";
    long written = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++written;
    EXPECT_LE(written, periods) << c->source;
  }
  for (auto& c : clients) {
    EXPECT_TRUE(c->in) << c->source << " never got in after the restart";
    if (c->in) {
      EXPECT_LT(c->in_at - back, kLongHang) << c->source;
      EXPECT_EQ(log.find("Conexão bloqueada (lockout) IP " + c->source + "\n"), std::string::npos) << c->source;
    }
  }
  // Every address failed often enough during the outage to have been locked
  // out had those failures counted.
  EXPECT_GE(fewest_during_outage, kLockoutThreshold);
  EXPECT_EQ(log.find("Lockout aplicado"), std::string::npos);
  EXPECT_NE(log.find("Auth rejeitada (IP=127.0.0.10 usuario=\"cli10\"): erro do servidor: auth: "), std::string::npos);

  // The tunnel from before the outage still relays, and its row is finished
  // once it ends.
  open->WriteStdin("after-outage;");
  EXPECT_TRUE(open->WaitForStdout("before-outage;during-outage;after-outage;", kHang));
  open->CloseStdin();
  if (!open->Wait(kHang)) {
    ADD_FAILURE() << "tunnel did not end: " << open->Stderr();
    std::string all = s.proc->Stderr(), kept;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);)
      if (line.find("Auth rejeitada") == std::string::npos && line.find("UDPGW") == std::string::npos) kept += line + "\n";
    std::cerr << kept;
  }
  bool finished = false;
  for (const auto until = Clock::now() + kHang; !finished && Clock::now() < until;) {
    finished = pg.Scalar(OutageServer::kDbName, "SELECT count(*) FROM sessoes WHERE usuario_id IS NOT NULL AND "
                                                "(ativa OR finalizado_em IS NULL)") == "0";
    if (!finished) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(finished);
  // Answers about the credentials still count: ten different wrong
  // passwords from one address lock it, as before.
  for (int i = 0; i < kLockoutThreshold; ++i) {
    auto wrong = s.Ssh("127.0.0.31", "cli10", "not-the-password-" + std::to_string(i), target);
    wrong->CloseStdin();
    auto st = wrong->Wait(kHang);
    ASSERT_TRUE(st);
    EXPECT_NE(*st, 0);
  }
  EXPECT_TRUE(s.proc->WaitForStderr("[SSH] Lockout aplicado para IP 127.0.0.31 por 15m0s", kHang));
  EXPECT_TRUE(s.proc->Running());
  std::filesystem::remove_all(keys);
}

}  // namespace
}  // namespace tunneltest

namespace tunneltest {
namespace {

// A tunnel that ends while the database is down: its `sessoes` row cannot be
// finished then, and is finished once the database is back, without a restart
// of the server.
TEST(TunnelOutage, ASessionEndedDuringAnOutageIsFinishedWhenTheDatabaseReturns) {
  OwnPostgres pg;
  pg.Exec("postgres", std::string("CREATE DATABASE ") + OutageServer::kDbName);
  std::string keys = testsupport::TempDir("lumo-outage-keys");
  OutageServer s(pg, MakeHostKey(keys, "ed25519", false));
  auto hash = database::seedHashPassword("pw-cli");
  ASSERT_TRUE(hash.ok());
  pg.Exec(OutageServer::kDbName, "INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ('Cli', 'cli40', '" +
                                     *hash + "', 'revenda')");
  Target echo("echo");
  auto open = s.Ssh("127.0.0.40", "cli40", "pw-cli", "127.0.0.1:" + std::to_string(echo.Port()));
  open->WriteStdin("ping;");
  ASSERT_TRUE(open->WaitForStdout("ping;", kHang)) << s.proc->Stderr();
  ASSERT_EQ(pg.Scalar(OutageServer::kDbName, "SELECT count(*) FROM sessoes WHERE ativa"), "1");

  pg.Stop();
  open->CloseStdin();
  ASSERT_TRUE(open->Wait(kHang)) << open->Stderr();
  EXPECT_TRUE(s.proc->WaitForStderr("nova tentativa quando o banco voltar", kHang)) << s.proc->Stderr();
  pg.Start();

  bool finished = false;
  for (int i = 0; i < 1200 && !finished; ++i) {
    try {
      finished = pg.Scalar(OutageServer::kDbName,
                           "SELECT count(*) FROM sessoes WHERE ativa OR finalizado_em IS NULL") == "0";
    } catch (const std::exception&) {
      // The database is still starting.
    }
    if (!finished) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(finished) << s.proc->Stderr();
  EXPECT_TRUE(s.proc->Running());
  std::filesystem::remove_all(keys);
}

}  // namespace
}  // namespace tunneltest
