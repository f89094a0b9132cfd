#pragma once
// The import's two administrator routes: start a run, read its status.
#include <memory>

#include "internal/httpx/http.hpp"
#include "web/routers/migration/migrator.hpp"
#include "web/routers/mux.hpp"

namespace migration {

// New: the process's runner over the pool (DefaultConfig when none is given).
std::shared_ptr<Migrator> New(std::optional<Config> cfg, std::shared_ptr<database::Pool> pool);

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  explicit Handler(std::shared_ptr<Migrator> m) : m_(std::move(m)) {}

  // POST /api/admin/migracao/executar[?modo=sync]
  httpx::Response HandleRun(httpx::Request& req);
  // GET /api/admin/migracao/status
  httpx::Response HandleStatus(httpx::Request& req);

  // RegisterRoutes mounts both routes, each wrapped in guard; the routes
  // keep the handler alive.
  void RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard);

 private:
  std::shared_ptr<Migrator> m_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Migrator> m);

}  // namespace migration
