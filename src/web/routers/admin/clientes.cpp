#include "web/routers/admin/handler.hpp"

#include "web/routers/routers.hpp"

namespace admin {

Response Handler::ListClientes(Request& req) { return routers::NotImplemented(req); }
Response Handler::GetCliente(Request& req) { return routers::NotImplemented(req); }
Response Handler::CreateCliente(Request& req) { return routers::NotImplemented(req); }
Response Handler::UpdateCliente(Request& req) { return routers::NotImplemented(req); }
Response Handler::DeleteCliente(Request& req) { return routers::NotImplemented(req); }

}  // namespace admin
