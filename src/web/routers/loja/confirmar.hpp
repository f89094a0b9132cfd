#pragma once
// The one order confirmation of the store: a paid order becomes what was
// bought, once. A plan order becomes a client account (by the client-account
// rule set's store policy); a package order books one 'compra' ledger row to
// the order's owner, else to the administrator account.
//
// Every confirmation is one transaction that locks the order row. The
// polling road (origin "polling") skips a row held by another road and
// returns at once with nothing done: it answers the stored state only. Every
// other road waits for the holder within its deadline and then acts on what
// the holder committed: an order now paid is confirmed (by the other road),
// a pending one is confirmed by this road, and a row still held at the
// deadline is FalhaConfirmacao::Ocupado (nothing written; answer an error the
// caller retries on). A plan order owned by a reseller or representative
// also books the owner's 'consumo' row in the same transaction.
#include <cstdint>
#include <optional>
#include <string>

#include "database/pool.hpp"
#include "internal/utils/deadline.hpp"

namespace loja {

enum class FalhaConfirmacao {
  NaoEncontrado,  // no order with the txid, or the id is not a pending order
  AbaixoDoValor,  // the paid amount is below the order's price
  Falhou,         // the database failed (the order's lookup or its transaction): worth retrying
  Ocupado,        // another road still held the order's row at the deadline
  Recusado,       // the order cannot be provisioned as it stands (its plan deleted, no
                  // administrator, data the schema refuses): a retry changes nothing
};

struct ErroConfirmacao {
  FalhaConfirmacao tipo;
  std::string mensagem;
};

// None: confirmed now, or already confirmed (by a road that committed, or
// the account already created); for the polling road also a row held by
// another. An error: nothing was written (NaoEncontrado also for an order
// that is no longer pending and not paid).
using Confirmacao = std::optional<ErroConfirmacao>;

// ConfirmarPedido confirms the order with this transaction id. `referencia`
// (the provider's id, may be empty) replaces the stored external_id when not
// empty; `origem` goes to the log lines ("polling", "mercadopago",
// "efibank", "manual"). `valor_pago` is the amount the provider reports;
// below the order's price nothing is confirmed. None: not checked (manual).
Confirmacao ConfirmarPedido(database::Pool& pool, utils::Deadline deadline, const std::string& txid,
                            const std::string& referencia, const std::string& origem,
                            std::optional<std::int64_t> valor_pago);

// confirmarPedidoPorID: the administrator's confirmation of a pending order
// named by its id (origin "manual", no reference).
Confirmacao confirmarPedidoPorID(database::Pool& pool, utils::Deadline deadline, const std::string& pedido_id);

// LoginEntregue: the login the account of a paid plan order got (its held
// login, or the variant login2, login3, ... when an account had taken it),
// for the order with this txid, else with this id; none for a package order
// or an order whose account was not created.
utils::Result<std::optional<std::string>> LoginEntregue(database::Pool& pool, utils::Deadline deadline,
                                                        const std::string& txid, const std::string& pedido_id);

}  // namespace loja
