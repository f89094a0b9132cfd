#pragma once
// The administrator's JSON API and page: one handler record whose methods
// answer the admin routes (every one behind the admin guard that the route
// table passes to RegisterRoutes).
//
// Files of the package, one per area:
//   handler.cpp      New, RegisterRoutes (the route table), writeJSONData, helpers
//   revendas.cpp, representantes.cpp, clientes.cpp, planos.cpp, pacotes.cpp (pacotes and pedidos)
//   sistema.cpp      dashboard, settings, password, logs, live sessions, system, VPN, CheckUser
// A new admin route is one method declared here, defined in its area's file
// and listed once in RegisterRoutes.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "database/pool.hpp"
#include "internal/httpx/answer.hpp"
#include "internal/httpx/http.hpp"
#include "web/routers/mux.hpp"

namespace admin {

using httpx::Request;
using httpx::Response;

class Servicos;
struct ServicosOptions;

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  explicit Handler(std::shared_ptr<database::Pool> db);
  // With the settings of the system routes (restart hook, refresh gap, paths).
  Handler(std::shared_ptr<database::Pool> db, ServicosOptions opts);

  // Mounts every admin route on the multiplexer, each as guard(method). The
  // record must be owned by a shared_ptr (New).
  void RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard);

  // Resellers (revendas.cpp).
  Response ListRevendas(Request& req);
  Response GetRevenda(Request& req);
  Response CreateRevenda(Request& req);
  Response UpdateRevenda(Request& req);
  Response DeleteRevenda(Request& req);

  // Representatives (representantes.cpp).
  Response ListRepresentantes(Request& req);
  Response GetRepresentante(Request& req);
  Response CreateRepresentante(Request& req);
  Response UpdateRepresentante(Request& req);
  Response DeleteRepresentante(Request& req);

  // The soft deletion both routes above share: the account of that role, its
  // own subscriptions cancelled, its tunnels closed after the commit.
  struct ExclusaoConta {
    const char* perfil;          // "revenda" or "representante"
    const char* nao_encontrado;  // the 404 text
    const char* motivo;          // the cancelled subscriptions' note
    const char* tag;             // log tag
    const char* mensagem;        // the success message
  };
  Response ExcluirContaPainel(Request& req, const ExclusaoConta& e);

  // Client accounts (clientes.cpp).
  Response ListClientes(Request& req);
  Response GetCliente(Request& req);
  Response CreateCliente(Request& req);
  Response UpdateCliente(Request& req);
  Response DeleteCliente(Request& req);

  // Plans and the administrator's prices (planos.cpp).
  Response ListPlanos(Request& req);
  Response CreatePlano(Request& req);
  Response UpdatePlano(Request& req);
  Response DeletePlano(Request& req);
  Response SetPrecoPlano(Request& req);

  // Credit packages, top-up orders, the store's package orders (pacotes.cpp).
  Response ListPacotes(Request& req);
  Response CreatePacote(Request& req);
  Response UpdatePacote(Request& req);
  Response DeletePacote(Request& req);
  Response ListPedidos(Request& req);
  Response AprovarPedido(Request& req);
  Response CancelarPedido(Request& req);
  Response ListPedidosPublicos(Request& req);
  // GET /api/admin/pedidos-planos[?status=pendente]: the store's plan orders,
  // for the manual confirmation of a paid one.
  Response ListPedidosPlanos(Request& req);
  Response GetPedidoPublico(Request& req);

  // Dashboard, settings, password, logs, live sessions, system, VPN,
  // UDP gateway, CheckUser (sistema.cpp).
  Response Dashboard(Request& req);
  Response DashboardAPI(Request& req);
  Response ListConfiguracoes(Request& req);
  Response UpdateConfiguracoes(Request& req);
  Response AlterarSenha(Request& req);
  Response ListAuditoria(Request& req);
  Response ListWebhooks(Request& req);
  Response HandleListSessoes(Request& req);
  Response HandleEncerrarSessao(Request& req);
  Response SistemaHealth(Request& req);
  Response SistemaInfo(Request& req);
  Response GetVPNConfig(Request& req);
  Response SetVPNConfig(Request& req);
  Response GetUDPGWMode(Request& req);
  Response SetUDPGWMode(Request& req);
  Response CheckUserStatus(Request& req);
  Response CheckUserStart(Request& req);
  Response CheckUserStop(Request& req);

  // The PostgreSQL pool, shared with the rest of the process.
  std::shared_ptr<database::Pool> db;
  // What the system routes keep between requests (servicos.hpp).
  std::shared_ptr<Servicos> servicos;
};

// New makes the handler record; it cannot fail.
std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> db);

// The error format of the administrator's routes (their route table's
// data): {"erro": message} and a line break, with Content-Type
// "application/json; charset=utf-8".
const httpx::ErrorFormat& Erros();

// writeJSONData is the success answer: status 200, the value and a line break
// (same content type).
Response writeJSONData(const nlohmann::json& value);
// writeOrderedJSON is writeJSONData for an answer whose keys keep their order.
Response writeOrderedJSON(const nlohmann::ordered_json& value);

// writeCreated is the creation answer: status 201 with Content-Type
// "application/json" (no charset).
Response writeCreated(const nlohmann::json& value);

// adminIDFromRequest: the acting administrator's id, none without a user.
std::optional<std::string> adminIDFromRequest(const Request& req);

// pathID parses the path value "id" as a UUID (canonical text); none when it
// does not parse (answer 400 "ID inválido").
std::optional<std::string> pathID(const Request& req, const char* name = "id");

// The operation's own deadline d, less the time the request waited queued
// before its handler, and bounded by the request's deadline.
utils::Deadline deadlineFor(const Request& req, std::chrono::seconds d);

}  // namespace admin
