#include "web/routers/admin/handler.hpp"

#include "web/routers/routers.hpp"

namespace admin {

Response Handler::ListPlanos(Request& req) { return routers::NotImplemented(req); }
Response Handler::CreatePlano(Request& req) { return routers::NotImplemented(req); }
Response Handler::UpdatePlano(Request& req) { return routers::NotImplemented(req); }
Response Handler::DeletePlano(Request& req) { return routers::NotImplemented(req); }
Response Handler::SetPrecoPlano(Request& req) { return routers::NotImplemented(req); }

}  // namespace admin
