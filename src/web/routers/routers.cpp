#include "web/routers/routers.hpp"

#include <algorithm>
#include <thread>

#include "internal/utils/no_destructor.hpp"
#include "middleware/auth.hpp"
#include "middleware/security.hpp"
#include "web/routers/admin/handler.hpp"
#include "web/routers/auth/recovery.hpp"
#include "web/routers/representante/representante.hpp"
#include "web/routers/revenda/revenda.hpp"

namespace routers {

namespace {

using httpx::Handler;
using httpx::Middleware;

// The body cap of every route (POST /login's limit by name; the others by default).
constexpr size_t kLoginBodyLimit = 1048576;

// Routes of the panels whose handlers are built in their own packages; each
// group is mounted behind its guard and answers 501 until then.
const std::vector<const char*> kStoreRoutes = {
    "GET /api/public/planos", "GET /api/public/pacotes", "POST /api/public/comprar-plano",
    "POST /api/public/comprar-pacote", "GET /api/public/pedidos/{id}/status"};

const std::vector<const char*> kClientRoutes = {
    "GET /cliente",           "GET /api/cliente/dashboard", "GET /api/cliente/perfil",
    "PUT /api/cliente/senha", "GET /api/cliente/sessoes",   "DELETE /api/cliente/sessoes",
    "DELETE /api/cliente/sessoes/{id}"};

const std::vector<const char*> kImportRoutes = {"POST /api/admin/migracao/executar", "GET /api/admin/migracao/status"};

const std::vector<const char*> kClusterRoutes = {
    "GET /api/cluster/status", "GET /api/cluster/nodes", "GET /api/cluster/metrics", "GET /api/cluster/events",
    "POST /api/cluster/init/master", "POST /api/cluster/init/node", "POST /api/cluster/nodes/{id}/remove",
    "PUT /api/cluster/nodes/{id}/carga", "PUT /api/cluster/nodes/{id}", "GET /api/admin/maquinas",
    "POST /api/admin/maquinas", "GET /api/admin/maquinas/eventos", "POST /api/admin/maquinas/init",
    "POST /api/admin/maquinas/{id}/sync", "PUT /api/admin/maquinas/{id}/carga", "DELETE /api/admin/maquinas/{id}",
    "PUT /api/admin/maquinas/{id}"};

const std::vector<const char*> kFinancialRoutes = {
    "GET /api/financeiro/carteira", "GET /api/financeiro/pagamentos", "POST /api/financeiro/pagamentos",
    "GET /api/financeiro/inadimplentes", "PUT /api/financeiro/inadimplentes/{id}/resolver"};

const std::vector<const char*> kPublicNotificationRoutes = {
    "POST /api/financeiro/webhook/mercadopago", "POST /api/financeiro/webhook/mercadopago/{dono_id}",
    "POST /api/financeiro/webhook/efi", "POST /api/financeiro/webhook/efi/{dono_id}"};

// Middleware from a limiter method; the handler keeps the limiter alive.
Middleware FromLimiter(std::shared_ptr<middleware::RateLimiter> limiter,
                       Handler (middleware::RateLimiter::*method)(Handler)) {
  return [limiter, method](Handler next) -> Handler {
    Handler inner = ((*limiter).*method)(std::move(next));
    return [limiter, inner = std::move(inner)](httpx::Request& req) { return inner(req); };
  };
}

void MountPending(Mux& mux, const std::vector<const char*>& patterns, const Middleware& guard) {
  for (const char* p : patterns) mux.Handle(p, guard ? guard(NotImplemented) : Handler(NotImplemented));
}

}  // namespace

const std::vector<std::string>& RoleSets::Admin() {
  static const std::vector<std::string> s = {"admin"};
  return s;
}
const std::vector<std::string>& RoleSets::Reseller() {
  static const std::vector<std::string> s = {"revenda", "admin"};
  return s;
}
const std::vector<std::string>& RoleSets::Representative() {
  static const std::vector<std::string> s = {"representante", "admin"};
  return s;
}
const std::vector<std::string>& RoleSets::Financial() {
  static const std::vector<std::string> s = {"admin", "revenda", "representante"};
  return s;
}

httpx::Response NotImplemented(httpx::Request&) {
  return httpx::Response::Json(501, R"({"erro":"não implementado"})" "\n", "application/json; charset=utf-8");
}

std::shared_ptr<Mux> BuildMux(std::shared_ptr<database::Pool> db, std::shared_ptr<middleware::SessionStore> store,
                              std::shared_ptr<middleware::RateLimiter> limiter, std::shared_ptr<cluster::Manager> cluster_mgr,
                              PageHandlers pages) {
  (void)cluster_mgr;  // handed to the cluster API once it is mounted
  auto mux = std::make_shared<Mux>();
  Middleware login = middleware::RequireAuth(store);
  Middleware admin_guard = middleware::RequireRole(store, RoleSets::Admin());
  Middleware reseller = middleware::RequireRole(store, RoleSets::Reseller());
  Middleware representative = middleware::RequireRole(store, RoleSets::Representative());
  Middleware financial = middleware::RequireRole(store, RoleSets::Financial());

  // Pages and assets.
  mux->Handle("GET /css/", pages.css);
  mux->Handle("GET /js/", pages.js);
  mux->Handle("GET /img/", pages.images);
  mux->Handle("GET /", pages.landing);
  mux->Handle("GET /login", pages.login);
  mux->Handle("GET /recovery_password", pages.recovery_password);
  mux->Handle("GET /pagamento", pages.pagamento);

  // Login and logout.
  Middleware lockout = FromLimiter(limiter, &middleware::RateLimiter::CheckLoginLockout);
  mux->Handle("POST /login",
              httpx::Chain({lockout, middleware::LimitBody(kLoginBodyLimit)},
                           middleware::LoginHandler(db, limiter, store)));
  mux->Handle("POST /logout", login(middleware::LogoutHandler(store)));

  // Password recovery (public; the e-mail binding counts and checks the
  // login lockout like the login).
  auth::Options recovery_opts;
  recovery_opts.on_password_failure = [limiter](const httpx::Request& req) {
    limiter->RecordLoginFailure(limiter->ExtractIP(req));
  };
  auth::New(db, std::move(recovery_opts))->RegisterRoutes(*mux, lockout);
  MountPending(*mux, kStoreRoutes, nullptr);
  MountPending(*mux, kClientRoutes, login);
  admin::New(db)->RegisterRoutes(*mux, admin_guard);
  MountPending(*mux, kImportRoutes, admin_guard);
  MountPending(*mux, kClusterRoutes, admin_guard);
  revenda::New(db)->RegisterRoutes(*mux, reseller);
  representante::New(db)->RegisterRoutes(*mux, representative);
  MountPending(*mux, kFinancialRoutes, financial);
  MountPending(*mux, kPublicNotificationRoutes, nullptr);
  mux->Handle("POST /api/financeiro/webhook/proprio", admin_guard(NotImplemented));
  return mux;
}

httpx::Handler NewRouter(std::shared_ptr<database::Pool> db, std::shared_ptr<middleware::SessionStore> store,
                         std::shared_ptr<middleware::RateLimiter> limiter, std::shared_ptr<cluster::Manager> cluster_mgr) {
  auto mux = BuildMux(db, store, limiter, cluster_mgr);
  Handler serve = [mux](httpx::Request& req) { return mux->Serve(req); };
  Middleware limit = FromLimiter(limiter, &middleware::RateLimiter::Limit);
  return httpx::Chain({middleware::SecurityHeaders, middleware::DetectSQLInjection, limit}, std::move(serve));
}

httpx::RouteHook PanelHook(httpx::Handler panel) {
  static utils::NoDestructor<utils::WorkerPool> login_pool(std::max(2u, std::thread::hardware_concurrency() / 2));
  return [panel = std::move(panel)](const httpx::Request& head) {
    httpx::Route route{panel, kLoginBodyLimit, nullptr};
    if (head.method == "POST" && head.path == "/login") route.pool = &login_pool.get();
    return route;
  };
}

}  // namespace routers
