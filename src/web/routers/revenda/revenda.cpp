/*
 * Builds the reseller panel's handler and mounts its page and API routes on the multiplexer.
 * Operations common to the panels go to the painel_ member, while the reseller's own go to
 * Handler's methods. The constructor hooks two of those methods back into painel_, so the shared
 * dashboard can include reseller data. Create the handler through New, then call RegisterRoutes.
 */
#include "web/routers/revenda/revenda.hpp"

#include "web/routers/landing/landing.hpp"

namespace revenda {

// db_ is declared before painel_, so it takes its copy before db is moved from; swapping the two
// members could leave db_ null.
Handler::Handler(std::shared_ptr<database::Pool> db)
    : db_(db), painel_(std::move(db), painel::RevendaPolicy()) {
  // The hooks capture a plain this because painel_ lives inside this object; shared_from_this()
  // would throw here, as no shared_ptr owns the handler yet.
  painel_.SetDashboardExtra([this](utils::Deadline dl, const std::string& id) {
    return queryRepresentantes(dl, id);
  });
  painel_.SetDashboardObjects([this](utils::Deadline dl, const std::string& id, painel::Json& out) {
    return DashboardPerfil(dl, id, out);
  });
}

std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> db) {
  return std::make_shared<Handler>(std::move(db));
}

void Handler::RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard) {
  // shared_from_this() throws std::bad_weak_ptr unless a shared_ptr already owns the handler.
  // BuildMux drops its own pointer right after this call.
  painel::Rotas<Handler> rotas(mux, guard, shared_from_this());
  using P = painel::Painel;
  rotas.Proprias("GET /revenda", &Handler::Dashboard);
  rotas.Compartilhadas("GET /api/revenda/dashboard", &P::DashboardAPI);
  rotas.Compartilhadas("GET /api/revenda/saldo", &P::GetSaldo);
  rotas.Compartilhadas("GET /api/revenda/transacoes", &P::ListTransacoes);
  rotas.Compartilhadas("GET /api/revenda/sessoes", &P::ListSessoes);
  rotas.Compartilhadas("DELETE /api/revenda/sessoes/{id}", &P::EncerrarSessao);
  rotas.Compartilhadas("GET /api/revenda/clientes", &P::ListClientes);
  rotas.Compartilhadas("POST /api/revenda/clientes", &P::CreateCliente);
  rotas.Compartilhadas("GET /api/revenda/clientes/{id}", &P::GetCliente);
  rotas.Compartilhadas("PUT /api/revenda/clientes/{id}", &P::UpdateCliente);
  rotas.Compartilhadas("DELETE /api/revenda/clientes/{id}", &P::DeleteCliente);
  rotas.Proprias("GET /api/revenda/representantes", &Handler::ListRepresentantes);
  rotas.Proprias("POST /api/revenda/representantes", &Handler::CreateRepresentante);
  rotas.Proprias("PUT /api/revenda/representantes/{id}", &Handler::UpdateRepresentante);
  rotas.Proprias("DELETE /api/revenda/representantes/{id}", &Handler::DeleteRepresentante);
  rotas.Compartilhadas("GET /api/revenda/planos", &P::ListPlanos);
  rotas.Compartilhadas("PUT /api/revenda/precos/{plano_id}", &P::SetPreco);
  rotas.Proprias("GET /api/revenda/pacotes", &Handler::ListPacotes);
  rotas.Proprias("GET /api/revenda/pedidos", &Handler::ListPedidos);
  rotas.Proprias("POST /api/revenda/pedidos", &Handler::CreatePedido);
  // OwnPasswordRoute in routers.cpp lists this pattern and the config one below verbatim; changing
  // either only here would end its count of wrong passwords.
  rotas.Proprias("PUT /api/revenda/perfil/senha", &Handler::UpdatePerfilSenha);
  rotas.Proprias("PUT /api/revenda/config", &Handler::UpdateConfig);
  rotas.Proprias("PUT /api/revenda/landing", &Handler::UpdateLanding);
}

httpx::Response Handler::Dashboard(httpx::Request& req) {
  return landing::PanelPage(req, "/revenda", "/pages/revenda.html");
}

}  // namespace revenda
