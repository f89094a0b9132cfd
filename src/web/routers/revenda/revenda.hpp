#pragma once
// The reseller panel's JSON API (/api/revenda/...): the shared panel
// operations under the reseller policy, plus what only a reseller has: its
// representatives, the credit packages and its top-up orders.
//
// An administrator passes the same guard and acts with its own id.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "database/pool.hpp"
#include "internal/contas/revendas.hpp"
#include "internal/httpx/http.hpp"
#include "web/routers/mux.hpp"
#include "web/routers/painel/painel.hpp"

namespace revenda {

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  explicit Handler(std::shared_ptr<database::Pool> db);

  // Mounts the 22 API routes, each behind guard. (The page GET /revenda is
  // served elsewhere.)
  void RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard);

  // GET /revenda: the panel page (the 404 page for any other path).
  httpx::Response Dashboard(httpx::Request& req);

  httpx::Response ListRepresentantes(httpx::Request& req);
  httpx::Response CreateRepresentante(httpx::Request& req);
  httpx::Response UpdateRepresentante(httpx::Request& req);
  httpx::Response DeleteRepresentante(httpx::Request& req);
  httpx::Response ListPacotes(httpx::Request& req);
  httpx::Response ListPedidos(httpx::Request& req);
  httpx::Response CreatePedido(httpx::Request& req);
  // The reseller's own account: password, profile, showcase.
  httpx::Response UpdatePerfilSenha(httpx::Request& req);
  httpx::Response UpdateConfig(httpx::Request& req);
  httpx::Response UpdateLanding(httpx::Request& req);

  // The dashboard's "landing" ({ativa, cor_destaque, mensagem_boas_vindas})
  // and "config" ({nome, email, webhook_url}) objects, as last saved; both
  // left out when the caller has no revendas row or the read fails (its
  // error returned).
  utils::Status DashboardPerfil(utils::Deadline dl, const std::string& id, painel::Json& out);

  // The caller's live representatives as list items, newest first.
  utils::Result<std::vector<painel::Json>> queryRepresentantes(utils::Deadline dl,
                                                               const std::string& revenda_id);

  painel::Painel& painel() { return painel_; }

 private:
  // Applies a profile or showcase change of the caller (both PUT routes),
  // with the caller's new password in the same transaction when given.
  httpx::Response GravarPerfil(httpx::Request& req, const std::string& id, const contas::MudancaPerfilRevenda& m,
                               const char* passo, const contas::SenhaNova* senha = nullptr);

  // The caller and the representative of the path "id" when the caller owns
  // it (with the route's deadline); else the refusal (401, 404).
  struct Alvo {
    painel::Caller caller;
    std::string id;
    utils::Deadline dl;
  };
  std::variant<Alvo, httpx::Response> representanteDoChamador(httpx::Request& req);

  // Whether the caller owns a live representative with that id.
  bool representanteBelongsTo(utils::Deadline dl, const std::string& id,
                              const std::string& revenda_id);

  std::shared_ptr<database::Pool> db_;
  painel::Painel painel_;
};

std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> db);

}  // namespace revenda
