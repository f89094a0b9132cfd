#include "web/routers/migration/handler.hpp"

#include <nlohmann/json.hpp>

#include "internal/httpx/http.hpp"

namespace migration {

namespace {

constexpr const char* kJSON = "application/json; charset=utf-8";

httpx::Response Answer(int status, const nlohmann::ordered_json& body) {
  return httpx::Response::Json(status, body.dump() + "\n", kJSON);
}

}  // namespace

std::shared_ptr<Migrator> New(std::optional<Config> cfg, std::shared_ptr<database::Pool> pool) {
  return Migrator::New(std::move(pool), std::move(cfg));
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Migrator> m) { return std::make_shared<Handler>(std::move(m)); }

httpx::Response Handler::HandleRun(httpx::Request& req) {
  if (m_->IsRunning()) return Answer(409, {{"erro", "migração já em andamento"}});
  if (httpx::QueryValue(req, "modo") == "sync") {
    Result result = m_->RunSync();
    return Answer(result.success ? 200 : 500, result.ToJSON());
  }
  if (auto st = m_->RunAsync(); !st.ok()) return Answer(409, {{"erro", st.error().message}});
  return Answer(200, {{"mensagem", "migração iniciada em background"}, {"status", "running"}});
}

httpx::Response Handler::HandleStatus(httpx::Request&) {
  nlohmann::ordered_json body;
  body["running"] = m_->IsRunning();
  auto last = m_->LastResult();
  body["last_result"] = last ? last->ToJSON() : nlohmann::ordered_json(nullptr);
  return Answer(200, body);
}

void Handler::RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard) {
  auto wrap = [&guard](httpx::Handler h) { return guard ? guard(std::move(h)) : h; };
  auto self = shared_from_this();
  mux.Handle("POST /api/admin/migracao/executar", wrap([self](httpx::Request& r) { return self->HandleRun(r); }));
  mux.Handle("GET /api/admin/migracao/status", wrap([self](httpx::Request& r) { return self->HandleStatus(r); }));
}

}  // namespace migration
