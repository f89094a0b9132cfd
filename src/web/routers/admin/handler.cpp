/*
 * Binds the admin URL patterns to Handler methods and supplies the small helpers those methods
 * share for answers, ids and deadlines. New creates the record, then RegisterRoutes walks a
 * constant table and mounts one closure per entry on the multiplexer. When a request arrives, the
 * closure calls its stored method pointer on the record. The closures from one registration share
 * that record, and so its pool and its Servicos.
 */
#include "web/routers/admin/handler.hpp"

#include "internal/utils/json_text.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/auth.hpp"
#include "web/routers/admin/servicos.hpp"

namespace admin {

namespace {

using Method = Response (Handler::*)(Request&);

// A pattern is the HTTP verb, a space and the path; a part in braces is a placeholder whose value
// a method reads back by name, as pathID does.
struct Rota {
  const char* pattern;
  Method method;
};

// Every admin route and the method that answers it.
const Rota kRotas[] = {
    {"GET /admin", &Handler::Dashboard},
    {"GET /api/admin/dashboard", &Handler::DashboardAPI},

    {"GET /api/admin/revendas", &Handler::ListRevendas},
    {"POST /api/admin/revendas", &Handler::CreateRevenda},
    {"GET /api/admin/revendas/{id}", &Handler::GetRevenda},
    {"PUT /api/admin/revendas/{id}", &Handler::UpdateRevenda},
    {"DELETE /api/admin/revendas/{id}", &Handler::DeleteRevenda},

    {"GET /api/admin/representantes", &Handler::ListRepresentantes},
    {"POST /api/admin/representantes", &Handler::CreateRepresentante},
    {"GET /api/admin/representantes/{id}", &Handler::GetRepresentante},
    {"PUT /api/admin/representantes/{id}", &Handler::UpdateRepresentante},
    {"DELETE /api/admin/representantes/{id}", &Handler::DeleteRepresentante},

    {"GET /api/admin/clientes", &Handler::ListClientes},
    {"POST /api/admin/clientes", &Handler::CreateCliente},
    {"GET /api/admin/clientes/{id}", &Handler::GetCliente},
    {"PUT /api/admin/clientes/{id}", &Handler::UpdateCliente},
    {"DELETE /api/admin/clientes/{id}", &Handler::DeleteCliente},

    {"GET /api/admin/planos", &Handler::ListPlanos},
    {"POST /api/admin/planos", &Handler::CreatePlano},
    {"PUT /api/admin/planos/{id}", &Handler::UpdatePlano},
    {"DELETE /api/admin/planos/{id}", &Handler::DeletePlano},
    {"POST /api/admin/planos/{id}/preco", &Handler::SetPrecoPlano},

    {"GET /api/admin/pacotes", &Handler::ListPacotes},
    {"POST /api/admin/pacotes", &Handler::CreatePacote},
    {"PUT /api/admin/pacotes/{id}", &Handler::UpdatePacote},
    {"DELETE /api/admin/pacotes/{id}", &Handler::DeletePacote},
    {"GET /api/admin/pedidos", &Handler::ListPedidos},
    {"PUT /api/admin/pedidos/{id}/aprovar", &Handler::AprovarPedido},
    {"PUT /api/admin/pedidos/{id}/cancelar", &Handler::CancelarPedido},
    {"GET /api/admin/pedidos-publicos", &Handler::ListPedidosPublicos},
    {"GET /api/admin/pedidos-publicos/{id}", &Handler::GetPedidoPublico},
    {"GET /api/admin/pedidos-planos", &Handler::ListPedidosPlanos},

    {"GET /api/admin/configuracoes", &Handler::ListConfiguracoes},
    {"PUT /api/admin/configuracoes", &Handler::UpdateConfiguracoes},
    {"PUT /api/admin/perfil/senha", &Handler::AlterarSenha},
    {"GET /api/admin/auditoria", &Handler::ListAuditoria},
    {"GET /api/admin/webhooks", &Handler::ListWebhooks},
    {"GET /api/admin/sessoes", &Handler::HandleListSessoes},
    {"DELETE /api/admin/sessoes/{id}", &Handler::HandleEncerrarSessao},
    {"GET /api/sistema/saude", &Handler::SistemaHealth},
    {"GET /api/sistema/info", &Handler::SistemaInfo},
    {"GET /api/admin/vpn/config", &Handler::GetVPNConfig},
    {"PUT /api/admin/vpn/config", &Handler::SetVPNConfig},
    {"GET /api/admin/udpgw/mode", &Handler::GetUDPGWMode},
    {"PUT /api/admin/udpgw/mode", &Handler::SetUDPGWMode},
    {"GET /api/admin/checkuser/status", &Handler::CheckUserStatus},
    {"POST /api/admin/checkuser/start", &Handler::CheckUserStart},
    {"POST /api/admin/checkuser/stop", &Handler::CheckUserStop},
};

}  // namespace

// Delegates with default options, so both constructors build the record in one place.
Handler::Handler(std::shared_ptr<database::Pool> db) : Handler(std::move(db), ServicosOptions{}) {}

// The class declares db before servicos, so db is initialized first whatever the order written
// here. The second initializer reads the member db, not the parameter, which has been moved from
// by then. Swapping the two declarations would hand Servicos a null pool.
Handler::Handler(std::shared_ptr<database::Pool> db_, ServicosOptions opts)
    : db(std::move(db_)), servicos(std::make_shared<Servicos>(db, std::move(opts))) {}

// Shared ownership is required, not a convenience: shared_from_this in RegisterRoutes throws
// std::bad_weak_ptr on a record that no shared_ptr owns.
std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> db) { return std::make_shared<Handler>(std::move(db)); }

void Handler::RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard) {
  // Each route holds the record (made by New) alive.
  std::shared_ptr<Handler> self = shared_from_this();
  for (const Rota& r : kRotas) {
    Method m = r.method;
    // Both captures are copies, because the closure runs long after this loop has ended. The
    // method pointer needs an object to be called on, hence the dereferenced self.
    httpx::Handler h = [self, m](Request& req) { return ((*self).*m)(req); };
    // The guard is applied once per route at registration, and what it returns is what gets
    // mounted. An empty guard mounts the bare closure, so the caller of RegisterRoutes decides
    // whether anything runs before the method.
    mux.Handle(r.pattern, guard ? guard(std::move(h)) : std::move(h), Erros());
  }
}

const httpx::ErrorFormat& Erros() {
  // Built on the first call and kept until the process ends, so the returned reference stays valid
  // for every route that was given it. Initialization of a local static is thread-safe.
  static const httpx::ErrorFormat f{"erro", "application/json; charset=utf-8", true, false, true, "erro interno"};
  return f;
}

Response writeJSONData(const nlohmann::json& value) { return httpx::Reply(200, value); }

// A separate function is needed because converting to plain nlohmann::json would sort the keys by
// name and lose the insertion order.
Response writeOrderedJSON(const nlohmann::ordered_json& value) { return httpx::Reply(200, value); }

Response writeCreated(const nlohmann::json& value) {
  // Names the status and content type itself and appends the line break by hand, unlike the two
  // answers above, which leave the format to Reply.
  return Response::Json(201, utils::EncodeJSON(value) + "\n", "application/json");
}

std::optional<std::string> adminIDFromRequest(const Request& req) {
  // The id comes from the user attached to the request, not from its path or body, so the auth
  // middleware must have run first.
  auto u = middleware::UserFromContext(req);
  if (!u) return std::nullopt;
  return u->ID;
}

std::optional<std::string> pathID(const Request& req, const char* name) {
  // The name must match a placeholder in the route's pattern; the table above uses only {id},
  // which is the default.
  return utils::ParseUUID(req.PathValue(name));
}

utils::Deadline deadlineFor(const Request& req, std::chrono::seconds d) { return req.Budget(d); }

}  // namespace admin
