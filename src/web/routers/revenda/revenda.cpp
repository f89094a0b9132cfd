#include "web/routers/revenda/revenda.hpp"

#include "web/routers/landing/landing.hpp"

namespace revenda {

Handler::Handler(std::shared_ptr<database::Pool> db)
    : db_(db), painel_(std::move(db), painel::RevendaPolicy()) {
  painel_.SetDashboardExtra([this](utils::Deadline dl, const std::string& id) {
    return queryRepresentantes(dl, id);
  });
  painel_.SetDashboardObjects([this](utils::Deadline dl, const std::string& id, painel::Json& out) {
    DashboardPerfil(dl, id, out);
  });
}

std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> db) {
  return std::make_shared<Handler>(std::move(db));
}

void Handler::RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard) {
  auto self = shared_from_this();
  auto own = [&](const char* pattern, httpx::Response (Handler::*m)(httpx::Request&)) {
    mux.Handle(pattern, guard([self, m](httpx::Request& r) { return ((*self).*m)(r); }));
  };
  auto shared = [&](const char* pattern, httpx::Response (painel::Painel::*m)(httpx::Request&)) {
    mux.Handle(pattern, guard([self, m](httpx::Request& r) { return (self->painel_.*m)(r); }));
  };
  using P = painel::Painel;
  own("GET /revenda", &Handler::Dashboard);
  shared("GET /api/revenda/dashboard", &P::DashboardAPI);
  shared("GET /api/revenda/saldo", &P::GetSaldo);
  shared("GET /api/revenda/transacoes", &P::ListTransacoes);
  shared("GET /api/revenda/sessoes", &P::ListSessoes);
  shared("DELETE /api/revenda/sessoes/{id}", &P::EncerrarSessao);
  shared("GET /api/revenda/clientes", &P::ListClientes);
  shared("POST /api/revenda/clientes", &P::CreateCliente);
  shared("GET /api/revenda/clientes/{id}", &P::GetCliente);
  shared("PUT /api/revenda/clientes/{id}", &P::UpdateCliente);
  shared("DELETE /api/revenda/clientes/{id}", &P::DeleteCliente);
  own("GET /api/revenda/representantes", &Handler::ListRepresentantes);
  own("POST /api/revenda/representantes", &Handler::CreateRepresentante);
  own("PUT /api/revenda/representantes/{id}", &Handler::UpdateRepresentante);
  own("DELETE /api/revenda/representantes/{id}", &Handler::DeleteRepresentante);
  shared("GET /api/revenda/planos", &P::ListPlanos);
  shared("PUT /api/revenda/precos/{plano_id}", &P::SetPreco);
  own("GET /api/revenda/pacotes", &Handler::ListPacotes);
  own("GET /api/revenda/pedidos", &Handler::ListPedidos);
  own("POST /api/revenda/pedidos", &Handler::CreatePedido);
  own("PUT /api/revenda/perfil/senha", &Handler::UpdatePerfilSenha);
  own("PUT /api/revenda/config", &Handler::UpdateConfig);
  own("PUT /api/revenda/landing", &Handler::UpdateLanding);
}

httpx::Response Handler::Dashboard(httpx::Request& req) {
  return landing::PanelPage(req, "/revenda", "/pages/revenda.html");
}

}  // namespace revenda
