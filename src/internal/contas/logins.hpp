#pragma once
// Who may take a login. An account's login is unique among every account
// (the unique constraint on usuarios.usuario, deleted accounts included),
// and a plan order of the store that waits for its payment holds the login
// its buyer chose: while the order is pending and its charge has not
// expired, no other road (administrator, reseller, representative, store,
// import) may create an account with that login. The order's own
// confirmation takes it.
//
// The hold is checked under a transaction-scoped advisory lock on the login,
// the lock the store's checkout takes before it records an order, so a
// creation and a checkout of one login see each other's committed rows.
// Under a pqxx::nontransaction (the import) the lock ends with its
// statement: the check is then only as good as the moment it runs.
#include <cstddef>
#include <string>

#include <pqxx/pqxx>

#include "internal/utils/result.hpp"

namespace contas {

// Longest login (usuarios.usuario and the orders' column).
inline constexpr std::size_t kLoginMaximo = 50;

// The refusal of a login held by a pending store order, the store's own
// words, answered (409) on every road that creates an account: no account
// has the login, so a road's taken-login text would not be true. The
// error's code is kCodigoLoginReservado.
inline constexpr const char* kTextoLoginReservado = "Já existe um pedido pendente para este usuário ou e-mail.";
inline constexpr const char* kCodigoLoginReservado = "contas:login_reservado";

// TravarLogin takes the login's advisory lock until the end of the caller's
// transaction.
utils::Status TravarLogin(pqxx::transaction_base& tx, const std::string& usuario);

// ConferirLogin locks the login (TravarLogin) and fails with
// kTextoLoginReservado / kCodigoLoginReservado when a live pending plan order
// other than `pedido_id` (empty: none excepted) holds it.
utils::Status ConferirLogin(pqxx::transaction_base& tx, const std::string& usuario, const std::string& pedido_id = "");

// LoginLivre: `desejado` when no account has it and no pending order other
// than `pedido_id` holds it; else the first free one of desejado2,
// desejado3, ... (the base cut so that the whole fits kLoginMaximo). The
// login returned is locked as ConferirLogin does.
utils::Result<std::string> LoginLivre(pqxx::transaction_base& tx, const std::string& desejado,
                                      const std::string& pedido_id);

// VarianteDeLogin: the n-th variant of a login (n >= 2): the login, cut to
// leave room, followed by n's digits; at most kLoginMaximo bytes.
std::string VarianteDeLogin(const std::string& login, int n);

// EmailEmUso: some account (deleted ones included) has this e-mail.
utils::Result<bool> EmailEmUso(pqxx::transaction_base& tx, const std::string& email);

}  // namespace contas
