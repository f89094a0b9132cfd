#include "web/routers/admin/handler.hpp"

#include "web/routers/routers.hpp"

namespace admin {

Response Handler::ListRevendas(Request& req) { return routers::NotImplemented(req); }
Response Handler::GetRevenda(Request& req) { return routers::NotImplemented(req); }
Response Handler::CreateRevenda(Request& req) { return routers::NotImplemented(req); }
Response Handler::UpdateRevenda(Request& req) { return routers::NotImplemented(req); }
Response Handler::DeleteRevenda(Request& req) { return routers::NotImplemented(req); }

}  // namespace admin
