/*
 * Exposes the import over HTTP: one route starts a run, the other reports its state. Both work on
 * the one Migrator the handler shares, so a run started in the background through the first route
 * is followed by polling the second.
 */
#include "web/routers/migration/handler.hpp"

#include <nlohmann/json.hpp>

#include "internal/httpx/answer.hpp"
#include "internal/httpx/http.hpp"

namespace migration {

// A result carries the import's own texts: answers print them as they are.
constexpr bool kAsIs = false;

std::shared_ptr<Migrator> New(std::optional<Config> cfg, std::shared_ptr<database::Pool> pool) {
  return Migrator::New(std::move(pool), std::move(cfg));
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Migrator> m) { return std::make_shared<Handler>(std::move(m)); }

httpx::Response Handler::HandleRun(httpx::Request& req) {
  // An early answer only: a run may begin between this check and the start below, which is why an
  // error from RunAsync is also reported as a conflict.
  if (m_->IsRunning()) return httpx::Fail(req, utils::Error::Conflict("migração já em andamento"));
  if (httpx::QueryValue(req, "modo") == "sync") {
    // The request waits here until the import ends, and a failed import still sends its result as
    // the body.
    Result result = m_->RunSync();
    return httpx::Reply(result.success ? 200 : 500, result.ToJSON(), kAsIs);
  }
  if (auto st = m_->RunAsync(); !st.ok()) return httpx::Fail(req, utils::Error::Conflict(st.error().message));
  return httpx::Reply(
      200, nlohmann::ordered_json{{"mensagem", "migração iniciada em background"}, {"status", "running"}}, kAsIs);
}

httpx::Response Handler::HandleStatus(httpx::Request&) {
  nlohmann::ordered_json body;
  body["running"] = m_->IsRunning();
  auto last = m_->LastResult();
  body["last_result"] = last ? last->ToJSON() : nlohmann::ordered_json(nullptr);
  return httpx::Reply(200, body, kAsIs);
}

void Handler::RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard) {
  auto wrap = [&guard](httpx::Handler h) { return guard ? guard(std::move(h)) : h; };
  // Needs a handler already owned by a shared_ptr, as NewHandler makes it; otherwise this throws.
  auto self = shared_from_this();
  mux.Handle("POST /api/admin/migracao/executar", wrap([self](httpx::Request& r) { return self->HandleRun(r); }));
  mux.Handle("GET /api/admin/migracao/status", wrap([self](httpx::Request& r) { return self->HandleStatus(r); }));
}

}  // namespace migration
