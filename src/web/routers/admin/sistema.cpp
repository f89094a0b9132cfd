// Dashboard, settings, password, logs, live sessions, system information,
// VPN settings, UDP-gateway mode and CheckUser control: not built yet, each
// answers 501 {"erro":"não implementado"}.
#include "web/routers/admin/handler.hpp"

#include "web/routers/routers.hpp"

namespace admin {

Response Handler::Dashboard(Request& req) { return routers::NotImplemented(req); }
Response Handler::DashboardAPI(Request& req) { return routers::NotImplemented(req); }
Response Handler::ListConfiguracoes(Request& req) { return routers::NotImplemented(req); }
Response Handler::UpdateConfiguracoes(Request& req) { return routers::NotImplemented(req); }
Response Handler::AlterarSenha(Request& req) { return routers::NotImplemented(req); }
Response Handler::ListAuditoria(Request& req) { return routers::NotImplemented(req); }
Response Handler::ListWebhooks(Request& req) { return routers::NotImplemented(req); }
Response Handler::HandleListSessoes(Request& req) { return routers::NotImplemented(req); }
Response Handler::HandleEncerrarSessao(Request& req) { return routers::NotImplemented(req); }
Response Handler::SistemaHealth(Request& req) { return routers::NotImplemented(req); }
Response Handler::SistemaInfo(Request& req) { return routers::NotImplemented(req); }
Response Handler::GetVPNConfig(Request& req) { return routers::NotImplemented(req); }
Response Handler::SetVPNConfig(Request& req) { return routers::NotImplemented(req); }
Response Handler::GetUDPGWMode(Request& req) { return routers::NotImplemented(req); }
Response Handler::SetUDPGWMode(Request& req) { return routers::NotImplemented(req); }
Response Handler::CheckUserStatus(Request& req) { return routers::NotImplemented(req); }
Response Handler::CheckUserStart(Request& req) { return routers::NotImplemented(req); }
Response Handler::CheckUserStop(Request& req) { return routers::NotImplemented(req); }

}  // namespace admin
