#pragma once
// The public store: plan and package catalogue, the two checkouts (a PIX
// charge through the owner's gateway and a pending order) and the order
// status that the buyer's page polls (which confirms a paid order).
//
// Handlers run on the worker pool; checkout and status call the payment
// provider with no pooled connection or transaction held across the call.
// Their database work runs under the request's own deadline.
#include <memory>
#include <string>

#include "database/pool.hpp"
#include "internal/httpx/http.hpp"

namespace loja {

class PublicStoreHandler {
 public:
  explicit PublicStoreHandler(std::shared_ptr<database::Pool> db) : db_(std::move(db)) {}

  httpx::Response ListPlanos(httpx::Request& req);    // GET /api/public/planos
  httpx::Response ListPacotes(httpx::Request& req);   // GET /api/public/pacotes
  httpx::Response ComprarPlano(httpx::Request& req);  // POST /api/public/comprar-plano
  httpx::Response ComprarPacote(httpx::Request& req); // POST /api/public/comprar-pacote
  httpx::Response StatusPedido(httpx::Request& req);  // GET /api/public/pedidos/{id}/status

 private:
  std::shared_ptr<database::Pool> db_;
};

std::shared_ptr<PublicStoreHandler> NewPublicStoreHandler(std::shared_ptr<database::Pool> db);

// newTxID: random upper-case hexadecimal text of n characters (32 for the
// providers; 25 for the static code, whose reference label holds 25).
std::string newTxID(size_t n);

}  // namespace loja
