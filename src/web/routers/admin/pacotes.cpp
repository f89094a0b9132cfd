#include "web/routers/admin/handler.hpp"

#include "web/routers/routers.hpp"

namespace admin {

Response Handler::ListPacotes(Request& req) { return routers::NotImplemented(req); }
Response Handler::CreatePacote(Request& req) { return routers::NotImplemented(req); }
Response Handler::UpdatePacote(Request& req) { return routers::NotImplemented(req); }
Response Handler::DeletePacote(Request& req) { return routers::NotImplemented(req); }
Response Handler::ListPedidos(Request& req) { return routers::NotImplemented(req); }
Response Handler::AprovarPedido(Request& req) { return routers::NotImplemented(req); }
Response Handler::CancelarPedido(Request& req) { return routers::NotImplemented(req); }
Response Handler::ListPedidosPublicos(Request& req) { return routers::NotImplemented(req); }
Response Handler::GetPedidoPublico(Request& req) { return routers::NotImplemented(req); }

}  // namespace admin
