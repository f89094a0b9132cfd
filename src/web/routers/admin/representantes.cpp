#include "web/routers/admin/handler.hpp"

#include "web/routers/routers.hpp"

namespace admin {

Response Handler::ListRepresentantes(Request& req) { return routers::NotImplemented(req); }
Response Handler::GetRepresentante(Request& req) { return routers::NotImplemented(req); }
Response Handler::CreateRepresentante(Request& req) { return routers::NotImplemented(req); }
Response Handler::UpdateRepresentante(Request& req) { return routers::NotImplemented(req); }
Response Handler::DeleteRepresentante(Request& req) { return routers::NotImplemented(req); }

}  // namespace admin
