#include "web/routers/representante/representante.hpp"

#include "web/routers/landing/landing.hpp"

#include "internal/utils/log.hpp"

namespace representante {

using painel::Erro;
using painel::Json;
using painel::Ok;

Handler::Handler(std::shared_ptr<database::Pool> db)
    : db_(db), painel_(std::move(db), painel::RepresentantePolicy()) {}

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
  own("GET /representante", &Handler::Dashboard);
  shared("GET /api/representante/dashboard", &P::DashboardAPI);
  shared("GET /api/representante/saldo", &P::GetSaldo);
  shared("GET /api/representante/clientes", &P::ListClientes);
  shared("POST /api/representante/clientes", &P::CreateCliente);
  shared("GET /api/representante/clientes/{id}", &P::GetCliente);
  shared("PUT /api/representante/clientes/{id}", &P::UpdateCliente);
  shared("DELETE /api/representante/clientes/{id}", &P::DeleteCliente);
  shared("GET /api/representante/planos", &P::ListPlanos);
  shared("PUT /api/representante/precos/{plano_id}", &P::SetPreco);
  shared("GET /api/representante/transacoes", &P::ListTransacoes);
  shared("GET /api/representante/sessoes", &P::ListSessoes);
  shared("DELETE /api/representante/sessoes/{id}", &P::EncerrarSessao);
  own("PUT /api/representante/perfil/senha", &Handler::UpdatePerfilSenha);
  own("PUT /api/representante/perfil", &Handler::UpdatePerfil);
}

httpx::Response Handler::UpdatePerfilSenha(httpx::Request& req) {
  return painel::AlterarPropriaSenha(*db_, req, std::chrono::seconds(5), /*recusa_igual=*/false);
}

httpx::Response Handler::UpdatePerfil(httpx::Request& req) {
  auto caller = painel::userFromCtx(req);
  if (!caller) return Erro(401, "não autenticado");
  auto campos = painel::Campos::Parse(req);
  if (!campos) return Erro(400, "body inválido");
  auto url = campos->Texto("webhook_url");
  if (!campos->ok()) return Erro(400, "body inválido");
  if (url) {
    auto w = db_->Run(painel::RouteDeadline(req, std::chrono::seconds(5)), [&](pqxx::nontransaction& t) {
      t.exec_params(
          "UPDATE representantes SET config_painel = (CASE WHEN jsonb_typeof(config_painel) = "
          "'object' THEN config_painel ELSE '{}'::jsonb END) || jsonb_build_object('webhook_url', "
          "$2::text), atualizado_em = now() WHERE id = $1",
          caller->id, *url);
    });
    if (!w.ok()) {
      utils::Logf("[representante] UpdatePerfil config_painel: %s", w.error().message.c_str());
      return Erro(500, "erro interno");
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
