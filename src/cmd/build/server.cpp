// runServer: brings the subsystems up in a fixed order on one shared pool,
// serves the panel, waits for SIGINT/SIGTERM and takes everything down again
// in the reverse order.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <vector>

#include "cmd/build/cli.hpp"
#include "cmd/build/cluster_settings.hpp"
#include "config/config.hpp"
#include "database/pool.hpp"
#include "database/seed.hpp"
#include "internal/checkuser/server.hpp"
#include "internal/httpx/server.hpp"
#include "internal/migrations/migrations.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/memory.hpp"
#include "internal/utils/paths.hpp"
#include "internal/utils/stop.hpp"
#include "middleware/ratelimit.hpp"
#include "middleware/sessions.hpp"
#include "proxy/db_accounts.hpp"
#include "proxy/payload_rules.hpp"
#include "proxy/start.hpp"
#include "proxy/udpgw_startup.hpp"
#include "stunnel/tunnel.hpp"
#include "web/routers/routers.hpp"

namespace build {

namespace {

// Cleanups runs registered functions in reverse order of registration when
// it goes out of scope (the orderly part of the shutdown).
class Cleanups {
 public:
  ~Cleanups() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

[[noreturn]] void Fatal(const std::string& line) {
  utils::Log(line);
  std::_Exit(1);
}

// syncVersionToDB writes the running version into the setting
// sistema_versao (no row is created when the key is missing).
void syncVersionToDB(database::Pool& pool, const std::string& version) {
  auto st = pool.Run(utils::Deadline::Never(), [&](pqxx::nontransaction& t) {
    t.exec_params(
        "UPDATE configuracoes SET valor = $1, atualizado_em = now() WHERE chave = 'sistema_versao'",
        version);
  });
  if (!st.ok()) utils::Logf("[version] erro ao sincronizar versão: %s", st.error().message.c_str());
}

}  // namespace

int RunServer() {
  // Before any thread starts, so every allocation sees the same limits.
  utils::TuneAllocator();
  // 1. Banner (the logger always prefixes date and time).
  PrintBanner();

  // 2. The stop context, ended by SIGINT or SIGTERM. Signals are blocked
  //    before any other thread starts, so only the watcher receives them.
  utils::StopContext stop;
  stop.WatchSignals();
  Cleanups cleanups;
  cleanups.Add([&stop] { stop.ReleaseSignals(); });
  int exit_status = 0;

  // 3. Configuration.
  auto loaded = config::LoadOrDefault(config::DefaultPath());
  if (!loaded.ok()) Fatal("[config] " + loaded.error().message);
  config::Config cfg = std::move(loaded).value();

  // 4. Database settings: the environment, overridden by the file's
  //    deciphered credentials.
  database::Config dbcfg = database::ConfigFromEnv();
  if (!cfg.DBUser.empty()) dbcfg.user = cfg.DBUser;
  if (!cfg.DBPass.empty()) dbcfg.password = cfg.DBPass;

  // 5. Pool and stale tunnel sessions.
  auto created = database::InitPool(dbcfg);
  if (!created.ok()) Fatal("[db] falha ao conectar: " + created.error().message);
  std::shared_ptr<database::Pool> pool = *created;
  cleanups.Add([pool] { pool->Close(); });

  // 6. Migrations.
  if (auto st = migrations::RunAll(*pool); !st.ok()) {
    Fatal("Falha ao executar migrations: " + st.error().message);
  }

  // 7. First administrator.
  if (!database::SeedAdmin(utils::Deadline::Never(), *pool, cfg).ok()) {
    Fatal("Falha ao executar seed");
  }

  // 8. CheckUser: started when the settings say so, stopped at shutdown
  //    (which leaves the stored settings alone).
  checkuser::InitFromDB(pool);
  checkuser::Server& checkUser = checkuser::GetServer();
  cleanups.Add([&checkUser] { (void)checkUser.Stop(); });

  // 9. Version into the settings.
  syncVersionToDB(*pool, Version());

  // 10. Tunnel side, with its own stop source (cancelled at shutdown,
  //     after the panel and the cluster; it reaches only the accept loops).
  auto tunnel_env = std::make_shared<proxy::TunnelEnv>();
  tunnel_env->cfg = std::make_shared<config::Config>(cfg);
  tunnel_env->db = proxy::NewDBAccounts(database::NewDB(pool));
  tunnel_env->rules = proxy::NewPayloadRuleHook({.cfg = tunnel_env->cfg});
  tunnel_env->connlog = proxy::NewConnLogHook();
  std::stop_source tunnel_stop;
  proxy::StartOptions tunnel_opts;
  tunnel_opts.start_tls = stunnel::initStunnel;
  tunnel_opts.start_udpgw = proxy::startUDPGWAll;
  proxy::Start(tunnel_stop.get_token(), tunnel_env, tunnel_opts);
  cleanups.Add([tunnel_stop]() mutable { tunnel_stop.request_stop(); });

  // 11. Web sessions and rate limiter.
  const char* app_env = std::getenv("APP_ENV");
  bool secure_cookies = app_env != nullptr && std::string(app_env) == "production";
  auto session_store = middleware::NewSessionStore(pool, std::chrono::hours(24), secure_cookies);
  auto rate_limiter = middleware::NewRateLimiter();

  // 12-13. Cluster.
  cluster::StartOutcome cluster_start = StartCluster(*pool, stop.Token());
  std::shared_ptr<cluster::Manager> cluster_manager = cluster_start.manager;
  if (cluster_manager) {
    cleanups.Add([cluster_manager] {
      if (auto st = cluster_manager->Stop(); !st.ok()) utils::Log("[cluster] erro ao encerrar: " + st.error().message);
    });
  }

  // 14-16. Route table and the panel's HTTP server. A listener failure
  //        starts the orderly shutdown and makes the exit status 1.
  //        Requests that never block are answered on the I/O threads, one
  //        per processor; the others go to the worker pool.
  auto panel_mux = routers::BuildMux(pool, session_store, rate_limiter, cluster_start);
  httpx::Handler panel = httpx::WithTimeout(routers::WrapRouter(panel_mux, rate_limiter));
  httpx::ServerOptions panel_opts;
  panel_opts.io_threads = 0;
  // Behind a trusted proxy the cap on requests being read counts the client
  // the proxy names, as the limiter does.
  panel_opts.forwards = [rate_limiter](const std::string& peer) { return rate_limiter->TrustsPeer(peer); };
  panel_opts.client_of = [rate_limiter](const httpx::Request& head) { return rate_limiter->ExtractIP(head); };
  httpx::Server http(routers::PanelHook(panel, panel_mux, rate_limiter), panel_opts);
  // ":81" listens on every address; an address moved by LUMO_PANEL_ADDR
  // may name its host.
  const std::string panel_addr = utils::PanelAddr();
  utils::Logf("[http] escutando em http://%s%s", panel_addr.starts_with(':') ? "0.0.0.0" : "", panel_addr.c_str());
  if (auto st = http.Listen(utils::PanelAddr()); !st.ok()) {
    utils::Logf("[http] erro: %s", st.error().message.c_str());
    exit_status = 1;
    stop.Stop();
  }

  // 17. Wait for the stop signal.
  stop.Wait();

  // 18-20. Orderly shutdown of the panel.
  utils::Log("[shutdown] encerrando...");
  (void)http.Shutdown(utils::Deadline::In(std::chrono::seconds(10)));

  // 21-22. The registered clean-ups run in reverse order on return.
  return exit_status;
}

}  // namespace build
