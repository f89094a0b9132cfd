/*
 * Fills in the service options a caller left empty before the shared object is built, and reads
 * non-negative integers from query parameters.
 */
#include "web/routers/admin/servicos.hpp"

#include <cerrno>
#include <cstdlib>

#include "config/config.hpp"
#include "internal/utils/paths.hpp"
#include "internal/utils/restart.hpp"

namespace admin {

namespace {

ServicosOptions WithDefaults(ServicosOptions o, const std::shared_ptr<database::Pool>& db) {
  if (!o.restart) o.restart = utils::RestartServerCmd;
  if (o.config_path.empty()) o.config_path = config::DefaultPath();
  if (o.version_file.empty()) o.version_file = utils::EtcPath(".version");
  if (!o.refresh) {
    // The closure holds a copy of the configuration, not the pool, so a running refresh does not
    // keep the pool alive.
    database::Config cfg = db ? db->config() : database::Config{};
    o.refresh = [cfg](std::stop_token stop) {
      return RefreshMetricasDashboard(cfg, std::chrono::seconds(10), stop);
    };
  }
  return o;
}

}  // namespace

// `db` is copied, not moved, because WithDefaults still reads it; refresher_ reads opts_, which
// must stay declared before it.
Servicos::Servicos(std::shared_ptr<database::Pool> db, ServicosOptions opts)
    : db_(db), opts_(WithDefaults(std::move(opts), db)), refresher_(opts_.refresh, opts_.refresh_gap) {}

long long QueryInt(const httpx::Request& req, const char* name, long long fallback) {
  std::string v = httpx::QueryValue(req, name);
  if (v.empty()) return fallback;
  size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  // Eighteen digits always fit a long long, so strtoll cannot overflow.
  if (i == v.size() || v.size() - i > 18) return fallback;
  for (size_t j = i; j < v.size(); ++j) {
    if (v[j] < '0' || v[j] > '9') return fallback;
  }
  long long n = std::strtoll(v.c_str(), nullptr, 10);
  return n < 0 ? fallback : n;
}

}  // namespace admin
