#pragma once
// The representative panel's JSON API (/api/representante/...): the shared
// panel operations under the representative policy (own clients only, own
// balance), plus the password change and the profile setting.
//
// An administrator passes the same guard and acts with its own id.
#include <memory>

#include "database/pool.hpp"
#include "internal/httpx/http.hpp"
#include "web/routers/mux.hpp"
#include "web/routers/painel/painel.hpp"

namespace representante {

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  explicit Handler(std::shared_ptr<database::Pool> db);

  // Mounts the 13 API routes, each behind guard. (The page GET
  // /representante is served elsewhere.)
  void RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard);

  // GET /representante: the panel page (the 404 page for any other path).
  httpx::Response Dashboard(httpx::Request& req);

  httpx::Response UpdatePerfilSenha(httpx::Request& req);
  httpx::Response UpdatePerfil(httpx::Request& req);

  painel::Painel& painel() { return painel_; }

 private:
  std::shared_ptr<database::Pool> db_;
  painel::Painel painel_;
};

std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> db);

}  // namespace representante
