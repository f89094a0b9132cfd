#pragma once
// What the administrator's settings, log, live-session, dashboard, system and
// tunnel-control routes share: the pool, the restart hook, the CPU gauge's
// previous sample and the dashboard view's refresher. One instance serves
// every request for the life of the handler.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "database/pool.hpp"
#include "internal/httpx/http.hpp"
#include "web/routers/admin/refresher.hpp"
#include "web/routers/admin/sistema_probe.hpp"

namespace admin {

struct ServicosOptions {
  // Restarts the service after a saved tunnel change (returns at once).
  std::function<void()> restart;  // empty: utils::RestartServerCmd
  // No dashboard view refresh starts within this time of the previous start.
  std::chrono::steady_clock::duration refresh_gap = std::chrono::seconds(5);
  // The refresh itself; empty: "SELECT refresh_metricas_dashboard()" on a
  // connection of its own under 10 s.
  Refresher::Run refresh;
  std::string config_path;   // empty: config::DefaultPath()
  std::string version_file;  // empty: the installation's .version
};

class Servicos {
 public:
  Servicos(std::shared_ptr<database::Pool> db, ServicosOptions opts = {});

  database::Pool& db() { return *db_; }
  const std::shared_ptr<database::Pool>& pool() const { return db_; }
  const ServicosOptions& opts() const { return opts_; }
  CPUGauge& cpu() { return cpu_; }
  // Starts a background refresh of the dashboard view when allowed.
  void TriggerRefresh() { refresher_.Trigger(); }

 private:
  std::shared_ptr<database::Pool> db_;
  ServicosOptions opts_;
  CPUGauge cpu_;
  Refresher refresher_;  // last: joined first when the handler goes away
};

// queryInt: the parameter as a decimal integer; `fallback` when absent,
// empty, not an integer or negative.
long long QueryInt(const httpx::Request& req, const char* name, long long fallback);

}  // namespace admin
