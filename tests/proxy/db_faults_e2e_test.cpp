// Database faults against the real server: a reseller's row held FOR UPDATE
// from another connection while that reseller keeps retrying writes, and a
// table held under an exclusive lock. Everyone else carries on (another
// reseller, a panel login, a paying client's OpenSSH login), and a blocked
// route answers by its deadline. The figures printed as "[ figure ]" are the
// ones bench/README.md quotes.
#include <algorithm>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "database/argon2.hpp"
#include "proxy/tunnel_helpers.hpp"
#include "support/http_client.hpp"

namespace tunneltest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kAdmin = "e0000000-0000-4000-8000-000000000001";
const std::string kRevA = "e0000000-0000-4000-8000-000000000002";  // the reseller whose row is held
const std::string kRevB = "e0000000-0000-4000-8000-000000000003";  // another reseller
const std::string kCliA = "e0000000-0000-4000-8000-000000000004";  // A's client, target of A's writes
const std::string kPago = "e0000000-0000-4000-8000-000000000005";  // a paying client of B
const std::string kPlano = "e0000000-0000-4000-8000-0000000000f1";
const std::string kSenha = "senha-falha-1";

long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The real server on a migrated test database; the panel trusts X-Real-IP
// from loopback, so every call can come from an address of its own and the
// per-address limits stay out of the measurements.
struct FaultServer {
  explicit FaultServer(testsupport::TestDatabase& db) {
    keys = testsupport::TempDir("lumo-dbfault-keys");
    etc = testsupport::TempDir("lumo-dbfault-etc");
    port = testsupport::FreePort();
    panel_port = testsupport::FreePort();
    WriteFile(etc + "/config.json", "{\"proxy_ports\": [" + std::to_string(port) + "], \"udpgw_ports\": [" +
                                        std::to_string(testsupport::FreePort()) + "]}");
    WriteProxyScript(etc + "/proxy.py");
    auto cfg = db.Config();
    proc = std::make_unique<testsupport::Subprocess>(
        std::vector<std::string>{testsupport::BinaryPath(), "server"},
        std::map<std::string, std::string>{{"LUMO_ETC_DIR", etc},
                                           {"LUMO_TUNNEL_LOCAL_TARGETS", "127.0.0.1:*"},
                                           {"SSH_HOST_KEY_PATH", MakeHostKey(keys, "ed25519", false)},
                                           {"LUMO_PANEL_ADDR", "127.0.0.1:" + std::to_string(panel_port)},
                                           {"LUMO_TLS_PORT", std::to_string(testsupport::FreePort())},
                                           {"LUMO_TRUSTED_PROXIES", "127.0.0.1"},
                                           {"DB_HOST", cfg.host},
                                           {"DB_PORT", cfg.port},
                                           {"DB_USER", cfg.user},
                                           {"DB_PASSWORD", cfg.password},
                                           {"DB_NAME", cfg.name}});
    if (!proc->WaitForStderr("[PROXY] Ouvindo TCP em", 60s)) throw std::runtime_error("no start: " + proc->Stderr());
    if (!testsupport::WaitForPort(panel_port, 60s)) throw std::runtime_error("no panel: " + proc->Stderr());
  }
  ~FaultServer() {
    proc->Signal(SIGKILL);
    (void)proc->Wait(5s);
    std::filesystem::remove_all(etc);
    std::filesystem::remove_all(keys);
  }

  testsupport::CurlResult Call(const std::string& method, const std::string& path, const std::string& sid,
                               const std::string& body = "") {
    int n = ++ip_;
    std::vector<std::string> args = {"-X", method, "-H",
                                     "X-Real-IP: 10.9." + std::to_string((n >> 8) & 255) + "." +
                                         std::to_string(n & 255)};
    if (!sid.empty()) args.insert(args.end(), {"-b", "sid=" + sid});
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    return testsupport::Curl(args, "http://127.0.0.1:" + std::to_string(panel_port) + path);
  }
  std::string Login(const std::string& user) {
    auto r = Call("POST", "/login", "", json{{"usuario", user}, {"senha", kSenha}}.dump());
    std::string c = r.Header("Set-Cookie");
    if (r.status != 200 || c.rfind("sid=", 0) != 0) return "";
    return c.substr(4, c.find(';') - 4);
  }
  // One tunnel login of the OpenSSH client through the payload handshake: a
  // line through the echo target and back, then a clean end.
  bool TunnelLogin(const std::string& user, int echo_port) {
    std::string proxy = "python3 " + etc + "/proxy.py 127.0.0.1 " + std::to_string(port) + " payload";
    auto ssh = StartSshVia(proxy, user, kSenha, {"-W", "127.0.0.1:" + std::to_string(echo_port)});
    ssh->WriteStdin("eco\n");
    bool ok = ssh->WaitForStdout("eco\n", 60s);
    ssh->CloseStdin();
    auto st = ssh->Wait(60s);
    return ok && st && *st == 0;
  }

  std::string keys, etc;
  int port = 0, panel_port = 0;
  std::unique_ptr<testsupport::Subprocess> proc;
  std::atomic<int> ip_{0};
};

// The cast: an administrator, resellers A and B with credits, A's client
// (what A's writes change), and B's paying client with a plan and a live
// subscription. Every password is kSenha.
void Seed(testsupport::TestDatabase& db) {
  auto hash = database::seedHashPassword(kSenha);
  ASSERT_TRUE(hash.ok());
  const std::string h = *hash;
  db.Exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES "
          "('" + kAdmin + "', 'Admin', 'chefe', '" + h + "', 'admin'), "
          "('" + kRevA + "', 'Revenda A', 'reva', '" + h + "', 'revenda'), "
          "('" + kRevB + "', 'Revenda B', 'revb', '" + h + "', 'revenda'), "
          "('" + kCliA + "', 'Cliente A', 'clia', '" + h + "', 'cliente'), "
          "('" + kPago + "', 'Pagante', 'pagante', '" + h + "', 'cliente');"
          "INSERT INTO revendas (id) VALUES ('" + kRevA + "'), ('" + kRevB + "');"
          "INSERT INTO planos (id, nome, maximo_conexoes, download_mbps, upload_mbps, maximo_dias) VALUES "
          "('" + kPlano + "', 'Ouro', 2, 10, 5, 30);"
          "INSERT INTO clientes (id, plano_id, limite_conexoes, criado_por_id, criado_por_tipo) VALUES "
          "('" + kCliA + "', '" + kPlano + "', 1, '" + kRevA + "', 'revenda'), "
          "('" + kPago + "', '" + kPlano + "', 2, '" + kRevB + "', 'revenda');"
          "INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em) VALUES "
          "('" + kPago + "', '" + kPlano + "', now() - interval '1 day', now() + interval '20 days');"
          "INSERT INTO transacoes_credito (para_usuario_id, valor, tipo, observacao) VALUES "
          "('" + kRevA + "', 50, 'compra', 'teste'), ('" + kRevB + "', 70, 'compra', 'teste')");
}

// A connection of the test's own that holds a lock until destroyed.
class Holder {
 public:
  Holder(const std::string& dbname, const std::string& sql)
      : conn_(testsupport::PgServer::Get().ConnInfo(dbname)), tx_(conn_) {
    tx_.exec(sql);
  }
  ~Holder() { tx_.abort(); }

 private:
  pqxx::connection conn_;
  pqxx::work tx_;
};

TEST(DatabaseFaultsE2E, AHeldResellerRowStallsOnlyThatResellersWrites) {
  auto db = testsupport::MigratedDatabase();
  Seed(*db);
  FaultServer s(*db);
  Target echo("echo");
  const std::string admin = s.Login("chefe"), reva = s.Login("reva"), revb = s.Login("revb");
  ASSERT_FALSE(admin.empty() || reva.empty() || revb.empty()) << s.proc->Stderr();

  struct Bystander {
    const char* what;
    std::function<bool()> run;  // true when it got its normal answer
  };
  const std::vector<Bystander> bystanders = {
      {"another reseller's balance",
       [&] {
         auto r = s.Call("GET", "/api/revenda/saldo", revb);
         return r.status == 200 && json::parse(r.body, nullptr, false).value("saldo", -1) == 70;
       }},
      {"a panel login", [&] { return !s.Login("chefe").empty(); }},
      {"a paying client's tunnel login (OpenSSH)", [&] { return s.TunnelLogin("pagante", echo.Port()); }},
  };
  auto measure = [&](const Bystander& b, const char* phase) {
    auto t0 = Clock::now();
    bool ok = b.run();
    auto took = Clock::now() - t0;
    std::cout << "[ figure ] " << b.what << " " << phase << ": " << Ms(took) << " ms" << (ok ? "" : " (FAILED)")
              << std::endl;
    return std::make_pair(ok, took);
  };
  for (const auto& b : bystanders) EXPECT_TRUE(measure(b, "without the fault").first) << b.what;

  // The fault: A's row held, and A retrying a write from eight places at once.
  Holder held(db->Name(), "SELECT * FROM usuarios WHERE id = '" + kRevA + "' FOR UPDATE");
  std::atomic<bool> stop{false};
  std::mutex mu;
  long long slowest_write = 0;
  int writes = 0, writes_ok = 0;
  std::vector<int> answered(8, 0);  // per writer, all while the row is held
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      while (!stop) {
        auto t0 = Clock::now();
        auto r = s.Call("PUT", "/api/revenda/clientes/" + kCliA, reva, json{{"nome", "A" + std::to_string(i)}}.dump());
        std::lock_guard lock(mu);
        slowest_write = std::max(slowest_write, Ms(Clock::now() - t0));
        ++writes;
        ++answered[i];
        if (r.status == 200) ++writes_ok;
        if (r.status != 200) std::this_thread::sleep_for(200ms);  // a person retrying
      }
    });
  }
  std::this_thread::sleep_for(3s);  // the writes are queued on the held row
  for (int round = 0; round < 2; ++round) {
    for (const auto& b : bystanders) {
      auto [ok, took] = measure(b, "with A's row held");
      EXPECT_TRUE(ok) << b.what << "\n" << s.proc->Stderr();
      // A bystander stalled on the held row would fail at its own deadline
      // (the check above); this bound only catches a hang.
      EXPECT_LT(took, 90s) << b.what;
    }
  }
  // Each blocked write ends at its own deadline, queue time included, while
  // the row is still held: every writer gets answers back before the holder
  // lets go (a write waiting for the lock would never answer here).
  bool each_writer_answered_twice = false;
  for (auto until = Clock::now() + 3min; !each_writer_answered_twice && Clock::now() < until;) {
    {
      std::lock_guard lock(mu);
      each_writer_answered_twice = std::all_of(answered.begin(), answered.end(), [](int n) { return n >= 2; });
    }
    if (!each_writer_answered_twice) std::this_thread::sleep_for(200ms);
  }
  stop = true;
  for (auto& t : writers) t.join();
  std::cout << "[ figure ] A's writes while held: " << writes << " answered, " << writes_ok
            << " succeeded, slowest " << slowest_write << " ms (deadline 8000 ms)" << std::endl;
  EXPECT_EQ(writes_ok, 0);
  EXPECT_TRUE(each_writer_answered_twice) << s.proc->Stderr();
}

TEST(DatabaseFaultsE2E, ARouteAnswersByItsDeadlineUnderAnExclusiveTableLock) {
  auto db = testsupport::MigratedDatabase();
  Seed(*db);
  FaultServer s(*db);
  std::map<std::string, std::string> sid = {{"admin", s.Login("chefe")}, {"reva", s.Login("reva")}};
  ASSERT_FALSE(sid["admin"].empty() || sid["reva"].empty()) << s.proc->Stderr();

  struct Case {
    const char* what;
    const char* who;
    const char* method;
    std::string path, body;
    const char* mode;  // of the lock on usuarios held while the route runs
    std::chrono::milliseconds deadline;
  };
  const std::vector<Case> cases = {
      {"admin dashboard", "admin", "GET", "/api/admin/dashboard", "", "ACCESS EXCLUSIVE", 8000ms},
      {"reseller balance", "reva", "GET", "/api/revenda/saldo", "", "ACCESS EXCLUSIVE", 4000ms},
      // Reads pass; the write's row lock waits.
      {"reseller client update", "reva", "PUT", "/api/revenda/clientes/" + kCliA, R"({"nome":"Novo"})",
       "EXCLUSIVE", 8000ms},
  };
  for (const auto& c : cases) {
    auto t0 = Clock::now();
    auto before = s.Call(c.method, c.path, sid[c.who], c.body);
    auto idle = Clock::now() - t0;
    EXPECT_EQ(before.status / 100, 2) << c.what << ": " << before.body;

    Holder held(db->Name(), std::string("LOCK TABLE usuarios IN ") + c.mode + " MODE");
    t0 = Clock::now();
    auto r = s.Call(c.method, c.path, sid[c.who], c.body);
    auto took = Clock::now() - t0;
    std::cout << "[ figure ] " << c.what << ": " << Ms(idle) << " ms without the lock, " << Ms(took)
              << " ms with usuarios locked " << c.mode << " (status " << r.status << ", deadline " << c.deadline.count()
              << " ms)" << std::endl;
    // The lock is held until the answer comes, so any answer at all is the
    // route's own deadline at work; the bound only catches a hang that ends
    // before the client gives up.
    EXPECT_NE(r.status, 0) << c.what << ": no answer";
    EXPECT_LT(took, c.deadline + 60s) << c.what;
  }
}

}  // namespace
}  // namespace tunneltest
