#pragma once
// The public store: plan and package catalogue, the two checkouts (a PIX
// charge through the owner's gateway and a pending order) and the order
// status that the buyer's page polls (which confirms a paid order).
//
// Handlers run on the worker pool; checkout and status call the payment
// provider with no pooled connection or transaction held across the call.
// Their database work runs under the request's own deadline.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.hpp"
#include "internal/httpx/http.hpp"
#include "internal/utils/result.hpp"
#include "web/routers/loja/limite.hpp"

namespace loja {

struct StoreOptions {
  // The bound on checkouts per client address (limite.hpp).
  LimiteCheckout limite;
  // The password hash of a plan order (the panels' HashPassword).
  std::function<utils::Result<std::string>(std::string_view)> hash;
};

// A plan checkout refuses everything it can refuse cheaply (input, login or
// e-mail taken, plan and price, the owner's credits, the gateway settings)
// before it spends: the per-address bound, the charge and the password hash
// come last.
class PublicStoreHandler {
 public:
  explicit PublicStoreHandler(std::shared_ptr<database::Pool> db, StoreOptions opts = {});

  httpx::Response ListPlanos(httpx::Request& req);    // GET /api/public/planos
  httpx::Response ListPacotes(httpx::Request& req);   // GET /api/public/pacotes
  httpx::Response ComprarPlano(httpx::Request& req);  // POST /api/public/comprar-plano
  httpx::Response ComprarPacote(httpx::Request& req); // POST /api/public/comprar-pacote
  httpx::Response StatusPedido(httpx::Request& req);  // GET /api/public/pedidos/{id}/status

 private:
  // The per-address bound: none, or the 429 answer.
  std::optional<httpx::Response> Limitar(httpx::Request& req, const char* rota);

  std::shared_ptr<database::Pool> db_;
  StoreOptions opts_;
  LimitePorEndereco limite_;
};

// NewPublicStoreHandler: the handler with the installation's settings
// (LimiteCheckoutDoAmbiente).
std::shared_ptr<PublicStoreHandler> NewPublicStoreHandler(std::shared_ptr<database::Pool> db);

// newTxID: random upper-case hexadecimal text of n characters (32 for the
// providers; 25 for the static code, whose reference label holds 25).
std::string newTxID(size_t n);

}  // namespace loja
