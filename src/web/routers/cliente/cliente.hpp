#pragma once
// The end client's own panel: its page and the JSON routes through which a
// logged-in client sees its account, plan, subscription and live tunnel
// sessions, changes its password and ends its own sessions.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "database/pool.hpp"
#include "internal/httpx/http.hpp"
#include "web/routers/mux.hpp"

namespace cliente {

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  explicit Handler(std::shared_ptr<database::Pool> db) : db_(std::move(db)) {}

  // Mounts the page and the six JSON routes, each behind the guard.
  void RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard);

  httpx::Response Dashboard(httpx::Request& req);
  httpx::Response DashboardAPI(httpx::Request& req);
  httpx::Response GetPerfil(httpx::Request& req);
  httpx::Response UpdateSenha(httpx::Request& req);
  httpx::Response ListSessoes(httpx::Request& req);
  httpx::Response EncerrarSessao(httpx::Request& req);
  httpx::Response EncerrarTodasSessoes(httpx::Request& req);

 private:
  std::shared_ptr<database::Pool> db_;
};

std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> db);

// Byte text: from 2^30 "%.1f GB", from 2^20 "%d MB", from 1024 "%d KB"
// (cut), else "%d B".
std::string formatBytes(std::uint64_t bytes);


// Whole days until expiry (hours / 24, cut); 0 without expiry or when past.
std::int64_t diasRestantes(std::optional<std::chrono::system_clock::time_point> expira,
                           std::chrono::system_clock::time_point agora);

}  // namespace cliente
