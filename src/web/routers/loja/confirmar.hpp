#pragma once
// The one order confirmation of the store: a paid order becomes what was
// bought, once. A plan order becomes a client account (by the client-account
// rule set's store policy); a package order books one 'compra' ledger row to
// the order's owner, else to the administrator account.
//
// Every confirmation is one transaction that locks the pending order row
// with FOR UPDATE ... SKIP LOCKED: a confirmation that meets the row held by
// another returns at once with nothing done, like one with nothing left to do.
#include <cstdint>
#include <optional>
#include <string>

#include "database/pool.hpp"
#include "internal/utils/deadline.hpp"

namespace loja {

enum class FalhaConfirmacao {
  NaoEncontrado,  // no order with the txid, or the id is not a pending order
  AbaixoDoValor,  // the paid amount is below the order's price
  Falhou,         // the confirmation's transaction failed (conflict, database)
};

struct ErroConfirmacao {
  FalhaConfirmacao tipo;
  std::string mensagem;
};

// None: confirmed now, or nothing left to do (already paid, held by another
// confirmation, account already created). An error: nothing was written.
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

}  // namespace loja
