#pragma once
// Payment notifications (Mercado Pago, the EFI PIX format) and the
// administrator's manual confirmation. Each road finds the order's txid,
// hands it to the one confirmation (confirmar.hpp) and, on success, writes a
// row to webhook_logs.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.hpp"
#include "internal/httpx/http.hpp"

namespace loja {

// Notification bodies are read up to this size; a longer one is refused (400).
inline constexpr size_t kLimiteCorpoNotificacao = 65536;

struct WebhookOptions {
  std::chrono::milliseconds prazo_notificacao{15000};
  std::chrono::milliseconds prazo_manual{10000};
};

class WebhookHandler {
 public:
  explicit WebhookHandler(std::shared_ptr<database::Pool> db, WebhookOptions opts = {})
      : db_(std::move(db)), opts_(opts) {}

  // POST /api/financeiro/webhook/mercadopago[/{dono_id}]: bare status, empty body.
  httpx::Response MercadoPago(httpx::Request& req);
  // POST /api/financeiro/webhook/efi[/{dono_id}]: bare status, empty body.
  httpx::Response EFI(httpx::Request& req);
  // POST /api/financeiro/webhook/proprio (admin): JSON.
  httpx::Response Manual(httpx::Request& req);

 private:
  void logWebhook(utils::Deadline d, const httpx::Request& req, const char* origem, const char* evento);

  std::shared_ptr<database::Pool> db_;
  WebhookOptions opts_;
};

std::shared_ptr<WebhookHandler> NewWebhookHandler(std::shared_ptr<database::Pool> db, WebhookOptions opts = {});

// The owner named by the last path segment: empty or "admin" means none, a
// UUID names that owner, any other text also means none.
std::optional<std::string> donoIDFromURL(std::string_view segmento);

// validarAssinaturaMP: the header "ts=...,v1=..." against HMAC-SHA256 of
// "id:%s;request-id:%s;ts:%s" keyed with the secret (lower-case hex,
// constant-time compare).
bool validarAssinaturaMP(std::string_view assinatura, std::string_view request_id, std::string_view payment_id,
                         std::string_view segredo);

// validarHMACSimples: the trimmed header equals the lower-case hex HMAC-SHA256
// of the body keyed with the secret (constant-time compare). No secret or an
// empty header is invalid.
bool validarHMACSimples(std::string_view cabecalho, std::string_view corpo, std::string_view segredo);

// HMACSHA256Hex: lower-case hex of HMAC-SHA256(key, data).
std::string HMACSHA256Hex(std::string_view key, std::string_view data);

}  // namespace loja
