#pragma once
// The financial view of an owner of clients (administrator, reseller,
// representative): wallet summary, payments received, registration of a
// payment received outside the store, overdue clients and the closing of a
// delinquency record.
//
// Scope: the administrator sees every row (those without owner included);
// any other caller only rows whose owner is itself. The scope travels as one
// nullable uuid parameter ($1 NULL or dono_id = $1); each statement is sent
// with its values, so PostgreSQL plans an owner's read on idx_pgto_dono and
// idx_clientes_criado_por.
//
// Every answer, errors included, is JSON with <, > and & escaped.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.hpp"
#include "internal/httpx/http.hpp"
#include "web/routers/mux.hpp"

namespace pagamentos {

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  explicit Handler(std::shared_ptr<database::Pool> db) : db_(std::move(db)) {}

  // Mounts the five routes, each behind the guard.
  void RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard);

  httpx::Response Carteira(httpx::Request& req);
  httpx::Response ListPagamentos(httpx::Request& req);
  httpx::Response RegistrarPagamento(httpx::Request& req);
  httpx::Response ListInadimplentes(httpx::Request& req);
  httpx::Response ResolverInadimplencia(httpx::Request& req);

 private:
  std::shared_ptr<database::Pool> db_;
};

std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> db);

// Paging of the payment list: a missing, unreadable, zero or negative value
// gives the default (page 1, limit 50); limit is held to 200. An offset
// beyond 64 bits means an empty page.
struct Paginacao {
  std::int64_t page = 1;
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  bool vazia = false;
};
Paginacao LerPaginacao(std::string_view page, std::string_view limit);

// The statements, with $1 the scope (NULL for the administrator). Exposed so
// that tests can look at their plans.
std::string_view SQLCarteira();
std::string_view SQLPagamentos();     // $2 limit, $3 offset
std::string_view SQLInadimplentes();

// A payment method word of metodo_pagamento.
bool MetodoValido(std::string_view metodo);

}  // namespace pagamentos
