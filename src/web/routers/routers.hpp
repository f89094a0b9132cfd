#pragma once
// The panel's whole HTTP surface: every route of the web platform and of the
// panels, each behind its guard, wrapped in the global steps (security
// headers, query filter, rate limiter).
#include <memory>

#include "database/pool.hpp"
#include "internal/cluster/cluster.hpp"
#include "internal/httpx/http.hpp"
#include "internal/httpx/server.hpp"
#include "middleware/ratelimit.hpp"
#include "middleware/sessions.hpp"
#include "web/routers/mux.hpp"

namespace routers {

// The page and asset handlers (GET /, /login, /recovery_password,
// /pagamento and the /css/, /js/, /img/ subtrees), served from the embedded
// front-end. Until the pages are wired in each answers the plain 404.
struct PageHandlers {
  httpx::Handler landing, login, recovery_password, pagamento, css, js, images;
};
PageHandlers DefaultPageHandlers();

// The role sets of the guards.
struct RoleSets {
  static const std::vector<std::string>& Admin();
  static const std::vector<std::string>& Reseller();
  static const std::vector<std::string>& Representative();
  static const std::vector<std::string>& Financial();
};

// BuildMux mounts every route on a new multiplexer (exposed for tests).
// `cluster` is what the cluster start left (no manager when no cluster
// runs); it goes unchanged to the cluster API.
std::shared_ptr<Mux> BuildMux(std::shared_ptr<database::Pool> db, std::shared_ptr<middleware::SessionStore> store,
                              std::shared_ptr<middleware::RateLimiter> limiter, cluster::StartOutcome cluster,
                              PageHandlers pages = DefaultPageHandlers());

// NewRouter: the multiplexer wrapped in SecurityHeaders, RefuseCrossSite,
// DetectSQLInjection and the limiter's Limit (outermost first), over
// BuildMux's routes. The result holds everything it needs; it cannot fail.
httpx::Handler NewRouter(std::shared_ptr<database::Pool> db, std::shared_ptr<middleware::SessionStore> store,
                         std::shared_ptr<middleware::RateLimiter> limiter, cluster::StartOutcome cluster);

// WrapRouter: a built multiplexer wrapped in the global steps, as NewRouter does.
httpx::Handler WrapRouter(std::shared_ptr<Mux> mux, std::shared_ptr<middleware::RateLimiter> limiter);

// PanelHook serves `panel` (the wrapped route table) with a 1 MiB body cap
// on every route; POST /login runs on a small pool of its own, so a storm of
// logins (each an Argon2id hash) queues there instead of taking every worker.
// That pool is shared fairly between client addresses (with `limiter`, an
// address with failed logins queues behind those without).
// The routes that wait on the payment provider (the two checkouts, the order
// status and the Mercado Pago notification) share another pool of their own.
httpx::RouteHook PanelHook(httpx::Handler panel, std::shared_ptr<middleware::RateLimiter> limiter = nullptr);
// The same, and every request whose route never blocks (Mux::Blocks: assets,
// pages, redirects, 404, 405, guard refusals of requests without a session
// cookie) is answered on the I/O thread instead of a worker.
httpx::RouteHook PanelHook(httpx::Handler panel, std::shared_ptr<const Mux> mux,
                           std::shared_ptr<middleware::RateLimiter> limiter = nullptr);


}  // namespace routers
