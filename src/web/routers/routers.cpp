#include "web/routers/routers.hpp"

#include <unordered_set>

#include <algorithm>
#include <thread>

#include "internal/utils/address.hpp"
#include "internal/utils/no_destructor.hpp"
#include "middleware/auth.hpp"
#include "middleware/compress.hpp"
#include "middleware/security.hpp"
#include "web/pagamentos/pagamentos.hpp"
#include "web/routers/admin/handler.hpp"
#include "web/routers/auth/recovery.hpp"
#include "web/routers/cliente/cliente.hpp"
#include "web/routers/loja/loja.hpp"
#include "web/routers/loja/resposta.hpp"
#include "web/routers/loja/webhook.hpp"
#include "web/routers/representante/representante.hpp"
#include "web/routers/revenda/revenda.hpp"

#include "web/routers/migration/handler.hpp"
#include "web/routers/clusterapi/clusterapi.hpp"

namespace routers {

namespace {

using httpx::Handler;
using httpx::Middleware;

// The body cap of every route (POST /login's limit by name; the others by default).
constexpr size_t kLoginBodyLimit = 1048576;

// Threads of the pool that runs the routes waiting on the payment provider
// (each call may take up to the client's 30 s): a slow provider queues
// there and never holds the other routes' workers.
constexpr size_t kProviderWorkers = 32;

// Middleware from a limiter method; the handler keeps the limiter alive.
Middleware FromLimiter(std::shared_ptr<middleware::RateLimiter> limiter,
                       Handler (middleware::RateLimiter::*method)(Handler)) {
  return [limiter, method](Handler next) -> Handler {
    Handler inner = ((*limiter).*method)(std::move(next));
    return [limiter, inner = std::move(inner)](httpx::Request& req) { return inner(req); };
  };
}

// The store's routes and the payment notifications, mounted without a guard;
// the manual confirmation behind the administrator's.
void MountStore(Mux& mux, const std::shared_ptr<database::Pool>& db, const Middleware& admin_guard) {
  auto store = loja::NewPublicStoreHandler(db);
  auto bind = [store](httpx::Response (loja::PublicStoreHandler::*m)(httpx::Request&)) -> Handler {
    return [store, m](httpx::Request& r) { return ((*store).*m)(r); };
  };
  mux.Handle("GET /api/public/planos", bind(&loja::PublicStoreHandler::ListPlanos), loja::Erros());
  mux.Handle("GET /api/public/pacotes", bind(&loja::PublicStoreHandler::ListPacotes), loja::Erros());
  mux.Handle("POST /api/public/comprar-plano", bind(&loja::PublicStoreHandler::ComprarPlano), loja::Erros());
  mux.Handle("POST /api/public/comprar-pacote", bind(&loja::PublicStoreHandler::ComprarPacote), loja::Erros());
  mux.Handle("GET /api/public/pedidos/{id}/status", bind(&loja::PublicStoreHandler::StatusPedido), loja::Erros());

  auto hooks = loja::NewWebhookHandler(db);
  auto wbind = [hooks](httpx::Response (loja::WebhookHandler::*m)(httpx::Request&)) -> Handler {
    return [hooks, m](httpx::Request& r) { return ((*hooks).*m)(r); };
  };
  // The providers' notifications come with whatever type their senders
  // pick; they carry no session, and the handlers read the body themselves.
  constexpr auto kAnyBody = Mux::Body::kAny;
  mux.Handle("POST /api/financeiro/webhook/mercadopago", wbind(&loja::WebhookHandler::MercadoPago), kAnyBody,
             loja::Erros());
  mux.Handle("POST /api/financeiro/webhook/mercadopago/{dono_id}", wbind(&loja::WebhookHandler::MercadoPago),
             kAnyBody, loja::Erros());
  mux.Handle("POST /api/financeiro/webhook/efi", wbind(&loja::WebhookHandler::EFI), kAnyBody, loja::Erros());
  mux.Handle("POST /api/financeiro/webhook/efi/{dono_id}", wbind(&loja::WebhookHandler::EFI), kAnyBody, loja::Erros());
  mux.Handle("POST /api/financeiro/webhook/proprio", admin_guard(wbind(&loja::WebhookHandler::Manual)), loja::Erros());
}

// Routes that wait on the payment provider: checkout, order status and the
// Mercado Pago notification.
bool CallsProvider(const httpx::Request& head) {
  const std::string& p = head.path;
  auto starts = [&](const char* prefix) { return p.rfind(prefix, 0) == 0; };
  if (head.method == "POST") {
    return p == "/api/public/comprar-plano" || p == "/api/public/comprar-pacote" ||
           p == "/api/financeiro/webhook/mercadopago" || starts("/api/financeiro/webhook/mercadopago/");
  }
  if (head.method == "GET" || head.method == "HEAD") {
    return starts("/api/public/pedidos/") && p.size() > 7 && p.compare(p.size() - 7, 7, "/status") == 0;
  }
  return false;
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

namespace {

// The routes where an account changes its own password: each checks the
// current one, so a wrong one counts for the account and its web session
// (the reseller's and the administrator's settings take a password change
// beside the rest).
bool OwnPasswordRoute(const std::string& pattern) {
  static const std::unordered_set<std::string> routes = {
      "PUT /api/admin/perfil/senha", "PUT /api/revenda/perfil/senha", "PUT /api/representante/perfil/senha",
      "PUT /api/cliente/senha", "PUT /api/revenda/config", "PUT /api/admin/configuracoes"};
  return routes.count(pattern) > 0;
}

// A session guard with the own-password count inside it, where the caller's
// account is known: on the own-password routes each attempt takes its
// place for the account and the session before the check.
Middleware WithOwnPasswordCount(Middleware guard, std::weak_ptr<Mux> weak,
                                std::shared_ptr<middleware::RateLimiter> limiter) {
  if (!limiter) return guard;
  return [guard = std::move(guard), weak, limiter](Handler next) -> Handler {
    Handler counted = limiter->CountPasswordFailures(next);
    Handler inner = [weak, next = std::move(next), counted = std::move(counted)](httpx::Request& req) {
      auto mux = weak.lock();
      bool own = mux && OwnPasswordRoute(mux->Find(req.method, req.path).pattern);
      return own ? counted(req) : next(req);
    };
    return guard(std::move(inner));
  };
}

}  // namespace

std::shared_ptr<Mux> BuildMux(std::shared_ptr<database::Pool> db, std::shared_ptr<middleware::SessionStore> store,
                              std::shared_ptr<middleware::RateLimiter> limiter, cluster::StartOutcome cluster,
                              PageHandlers pages) {
  auto mux = std::make_shared<Mux>();
  const std::weak_ptr<Mux> weak = mux;
  Middleware login = WithOwnPasswordCount(middleware::RequireAuth(store), weak, limiter);
  Middleware admin_guard = WithOwnPasswordCount(middleware::RequireRole(store, RoleSets::Admin()), weak, limiter);
  Middleware reseller = WithOwnPasswordCount(middleware::RequireRole(store, RoleSets::Reseller()), weak, limiter);
  Middleware representative =
      WithOwnPasswordCount(middleware::RequireRole(store, RoleSets::Representative()), weak, limiter);
  Middleware financial = middleware::RequireRole(store, RoleSets::Financial());

  // Pages and assets come from the embedded front-end: they never block.
  constexpr auto kInline = Mux::Cost::kInline;
  mux->Handle("GET /css/", pages.css, kInline);
  mux->Handle("GET /js/", pages.js, kInline);
  mux->Handle("GET /img/", pages.images, kInline);
  mux->Handle("GET /", pages.landing, kInline);
  mux->Handle("GET /login", pages.login, kInline);
  mux->Handle("GET /recovery_password", pages.recovery_password, kInline);
  mux->Handle("GET /pagamento", pages.pagamento, kInline);

  // Login and logout.
  Middleware lockout = FromLimiter(limiter, &middleware::RateLimiter::CheckLoginLockout);
  // Its answers, refusals and database trouble alike, are {"error": ...},
  // the format the login page reads.
  mux->Handle("POST /login",
              httpx::Chain({lockout, middleware::LimitBody(kLoginBodyLimit)},
                           middleware::LoginHandler(db, limiter, store)),
              middleware::Erros());
  mux->Handle("POST /logout", login(middleware::LogoutHandler(store)), Mux::Cost::kInlineWithoutSession);

  // Password recovery (public; the e-mail binding counts and checks the
  // login lockout like the login).
  auth::Options recovery_opts;
  recovery_opts.on_password_failure = [limiter](const httpx::Request& req) {
    limiter->RecordLoginFailure(limiter->ExtractIP(req));
  };
  auth::New(db, std::move(recovery_opts))->RegisterRoutes(*mux, lockout);
  MountStore(*mux, db, admin_guard);

  // Every route below sits behind a session guard: a request without a
  // session cookie is refused at once, without leaving the I/O thread.
  mux->SetDefaultCost(Mux::Cost::kInlineWithoutSession);
  cliente::New(db)->RegisterRoutes(*mux, login);
  admin::New(db)->RegisterRoutes(*mux, admin_guard);
  migration::NewHandler(migration::New(migration::DefaultConfig(), db))->RegisterRoutes(*mux, admin_guard);
  clusterapi::New(db, std::move(cluster))->RegisterRoutes(*mux, admin_guard);
  revenda::New(db)->RegisterRoutes(*mux, reseller);
  representante::New(db)->RegisterRoutes(*mux, representative);
  pagamentos::New(db)->RegisterRoutes(*mux, financial);
  return mux;
}

httpx::Handler NewRouter(std::shared_ptr<database::Pool> db, std::shared_ptr<middleware::SessionStore> store,
                         std::shared_ptr<middleware::RateLimiter> limiter, cluster::StartOutcome cluster) {
  return WrapRouter(BuildMux(db, store, limiter, std::move(cluster)), limiter);
}

httpx::Handler WrapRouter(std::shared_ptr<Mux> mux, std::shared_ptr<middleware::RateLimiter> limiter) {
  Handler serve = [mux](httpx::Request& req) { return mux->Serve(req); };
  // Windows count per route pattern (its path part, shared by the methods).
  // The mux's login route holds the limiter, so the limiter holds the mux
  // weakly: neither owns the other.
  limiter->SetRouteOf([weak = std::weak_ptr<Mux>(mux)](const std::string& method, const std::string& path) {
    auto mux = weak.lock();
    if (!mux) return std::string();
    Mux::Match m = mux->Find(method, path);
    if (m.kind != Mux::Match::kFound) return std::string();
    auto space = m.pattern.find(' ');
    return space == std::string::npos ? m.pattern : m.pattern.substr(space + 1);
  });
  Middleware limit = FromLimiter(limiter, &middleware::RateLimiter::Limit);
  // Compression is outermost: it sees the final answer of every route.
  // AnswerTrouble sits inside the headers: its 503 carries them too.
  return httpx::Chain({middleware::Compress, middleware::SecurityHeaders, httpx::AnswerTrouble,
                       middleware::RefuseCrossSite, middleware::DetectSQLInjection, limit},
                      std::move(serve));
}

httpx::RouteHook PanelHook(httpx::Handler panel, std::shared_ptr<middleware::RateLimiter> limiter) {
  // The logins' own pool shares its threads fairly between client
  // addresses; an address with failed logins queues behind those without.
  // No spare threads: the queue, not a permit's wait, decides who is next.
  static utils::NoDestructor<utils::WorkerPool> login_pool(std::max(2u, std::thread::hardware_concurrency() / 2), 0,
                                                           utils::LoginLanes().per_address);
  static utils::NoDestructor<utils::WorkerPool> provider_pool(kProviderWorkers);
  return [panel = std::move(panel), limiter = std::move(limiter)](const httpx::Request& head) {
    httpx::Route route{panel, kLoginBodyLimit, nullptr};
    if (head.method == "POST" && head.path == "/login") {
      route.pool = &login_pool.get();
      route.fair.key = utils::AddressKey(limiter ? limiter->ExtractIP(head) : middleware::ExtractIP(head));
      route.fair.flagged = limiter && limiter->HasLoginFailures(route.fair.key);
    }
    if (CallsProvider(head)) route.pool = &provider_pool.get();
    return route;
  };
}

httpx::RouteHook PanelHook(httpx::Handler panel, std::shared_ptr<const Mux> mux,
                           std::shared_ptr<middleware::RateLimiter> limiter) {
  return [base = PanelHook(std::move(panel), std::move(limiter)), mux = std::move(mux)](const httpx::Request& head) {
    httpx::Route route = base(head);
    // A route with a pool of its own does costly work; the others run on the
    // I/O thread when nothing on their way can block.
    if (!route.pool && mux) route.run_inline = !mux->Blocks(head, middleware::SessionStore::HasSessionCookie(head));
    return route;
  };
}

}  // namespace routers
