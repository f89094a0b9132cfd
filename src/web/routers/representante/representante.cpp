/*
 * Serves the representative's panel by tying routes to handlers. Most requests go to the shared
 * painel::Painel, built here with RepresentantePolicy; the page, the password change and the
 * profile setting are answered by the class itself. New creates the handler under a shared_ptr,
 * RegisterRoutes then hands that shared ownership to the route table, and both kinds of handler
 * use the same database pool.
 */
#include "web/routers/representante/representante.hpp"

#include "web/routers/landing/landing.hpp"

#include "internal/contas/revendas.hpp"
#include "internal/utils/log.hpp"

namespace representante {

using painel::Json;
using painel::Ok;

// db_ is declared before painel_, so it copies the pointer first and painel_ may then take the
// parameter by move.
Handler::Handler(std::shared_ptr<database::Pool> db)
    : db_(db), painel_(std::move(db), painel::RepresentantePolicy()) {}

std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> db) {
  return std::make_shared<Handler>(std::move(db));
}

void Handler::RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard) {
  // shared_from_this needs a handler already owned by a shared_ptr, as New makes it; on a plain
  // object it throws std::bad_weak_ptr.
  painel::Rotas<Handler> rotas(mux, guard, shared_from_this());
  using P = painel::Painel;
  rotas.Proprias("GET /representante", &Handler::Dashboard);
  rotas.Compartilhadas("GET /api/representante/dashboard", &P::DashboardAPI);
  rotas.Compartilhadas("GET /api/representante/saldo", &P::GetSaldo);
  rotas.Compartilhadas("GET /api/representante/clientes", &P::ListClientes);
  rotas.Compartilhadas("POST /api/representante/clientes", &P::CreateCliente);
  rotas.Compartilhadas("GET /api/representante/clientes/{id}", &P::GetCliente);
  rotas.Compartilhadas("PUT /api/representante/clientes/{id}", &P::UpdateCliente);
  rotas.Compartilhadas("DELETE /api/representante/clientes/{id}", &P::DeleteCliente);
  rotas.Compartilhadas("GET /api/representante/planos", &P::ListPlanos);
  rotas.Compartilhadas("PUT /api/representante/precos/{plano_id}", &P::SetPreco);
  rotas.Compartilhadas("GET /api/representante/transacoes", &P::ListTransacoes);
  rotas.Compartilhadas("GET /api/representante/sessoes", &P::ListSessoes);
  rotas.Compartilhadas("DELETE /api/representante/sessoes/{id}", &P::EncerrarSessao);
  rotas.Proprias("PUT /api/representante/perfil/senha", &Handler::UpdatePerfilSenha);
  rotas.Proprias("PUT /api/representante/perfil", &Handler::UpdatePerfil);
}

httpx::Response Handler::UpdatePerfilSenha(httpx::Request& req) {
  return painel::AlterarPropriaSenha(*db_, req, std::chrono::seconds(5), /*recusa_igual=*/false);
}

httpx::Response Handler::UpdatePerfil(httpx::Request& req) {
  auto caller = painel::userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto campos = httpx::Fields::Read(req);
  if (!campos) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto url = campos->BoundedText("webhook_url", SIZE_MAX);
  if (!campos->ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // A body without webhook_url skips the database and still gets the 200 answer.
  if (url) {
    auto w = db_->Run(painel::RouteDeadline(req, std::chrono::seconds(5)), [&](pqxx::nontransaction& t) {
      return contas::AtualizarWebhookRepresentante(t, caller->id, *url);
    });
    // Folds two levels into one status: the error of the run itself, or the status the callback
    // returned.
    const utils::Status st = w.ok() ? *w : utils::Status(w.error());
    if (!st.ok()) {
      utils::Logf("[representante] UpdatePerfil config_painel: %s", st.error().message.c_str());
      return httpx::Fail(req, utils::Error::Internal("erro interno"));
    }
  }
  Json j;
  j["status"] = "atualizado";
  return Ok(200, j);
}

httpx::Response Handler::Dashboard(httpx::Request& req) {
  return landing::PanelPage(req, "/representante", "/pages/representante.html");
}

}  // namespace representante
