/*
 * Turns credit movements into signed ledger rows and reads balances, caps and held credits back by
 * summing and selecting over PostgreSQL. Pure builders first shape the rows and refuse an amount
 * that cannot be negated; the booking functions then pass them to one inserter, and the two client
 * refunds first cut the amount to what the ledger still holds for that client. No state is kept
 * between calls: what they share is the caller's transaction, so the caller must take the account
 * locks before reading a balance and booking against it. Database exceptions are caught here and
 * come back as error values, after which the transaction can only be rolled back.
 */
#include "internal/creditos/creditos.hpp"

#include <limits>

#include "database/pool.hpp"
#include "internal/utils/format.hpp"

namespace creditos {

namespace {

// The one int64_t without a positive counterpart. Negating it is signed overflow, which is
// undefined, so builders that write a minus sign in front of an arbitrary amount test for it
// first.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

utils::Error ForaDoIntervalo() { return utils::Error("valor de créditos fora do intervalo"); }

// int64_t is plain long on some platforms, while %lld reads a long long. Passing the wrong type
// through a printf-style call is undefined, hence the cast on each number formatted.
long long LL(int64_t v) { return static_cast<long long>(v); }

// Runs fn and turns a thrown database error into a returned one.
template <class F>
auto Guard(F&& fn) -> database::ResultOf<std::invoke_result_t<F>> {
  try {
    // A void fn has no value to hand on, so success becomes an Ok status. Otherwise the returned
    // value converts into the result type, which lets lambdas return plain values or nullopt.
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      fn();
      return utils::Status::Ok();
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return database::ToError(e);
  }
}

// pqxx sends an empty optional as SQL NULL, whereas an empty string would be sent as text and not
// as a missing id.
std::optional<std::string> Nullable(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::optional<std::string> validarCredito(int64_t saldo, int64_t limite, int64_t need) {
  // Nothing to spend is always admitted, even on a negative balance.
  if (need <= 0) return std::nullopt;
  // The cap is tested before the balance, so with saldo 3, limite 5 and need 10 the caller sees
  // the cap message. A need equal to the cap passes, and a cap of 0 skips the test.
  if (limite > 0 && need > limite) {
    return utils::Format(
        "operação bloqueada: %lld conexão(ões) excedem o limite máximo de %lld por operação",
        LL(need), LL(limite));
  }
  // Spending the whole balance is allowed: saldo 5 admits need 5 and refuses need 6.
  if (need > saldo) {
    return utils::Format("saldo insuficiente: %lld crédito(s) disponível(is), necessário %lld",
                         LL(saldo), LL(need));
  }
  return std::nullopt;
}

std::optional<std::string> validarTransferencia(int64_t saldo, int64_t n) {
  // An n of 0 or less passes even when saldo is negative, so taking credits the other way is not
  // stopped by this check.
  if (n <= 0 || n <= saldo) return std::nullopt;
  return utils::Format("saldo insuficiente: %lld crédito(s) disponível(is), tentando transferir %lld", LL(saldo),
                       LL(n));
}

// The lock of an account's row, waiting for it or not.
constexpr const char* kTravaSQL =
    "SELECT deletado_em IS NOT NULL, ativo, perfil::text FROM usuarios WHERE id = $1 FOR NO KEY UPDATE";

utils::Result<Travado> LockUsuario(pqxx::transaction_base& tx, const std::string& usuario_id) {
  return Guard([&] {
    Travado t;
    auto r = tx.exec_params(kTravaSQL, usuario_id);
    // An unknown id matches no row, so nothing is locked and the result keeps its defaults.
    // Callers must look at existe, since the call itself succeeds.
    if (r.empty()) return t;
    t.existe = true;
    t.deletado = r[0][0].as<bool>();
    t.ativo = r[0][1].as<bool>();
    t.perfil = r[0][2].c_str();
    return t;
  });
}

utils::Result<bool> TravarSeLivre(pqxx::transaction_base& tx, const std::string& usuario_id,
                                  std::chrono::milliseconds espera) {
  try {
    // Zero needs its own statement: PostgreSQL reads a lock_timeout of 0 as no limit, so sending
    // it through set_config would wait indefinitely instead of not at all.
    if (espera <= std::chrono::milliseconds::zero()) {
      tx.exec_params(std::string(kTravaSQL) + " NOWAIT", usuario_id);
      return true;
    }
    // A short wait of this statement alone; the borrower's own bound back after it.
    const std::string antes = tx.exec("SHOW lock_timeout")[0][0].c_str();
    // The third argument makes the setting local to the transaction, so a rollback also undoes it
    // when the lock statement fails and the restore below is not reached. A bare number counts as
    // milliseconds: 250 ms is sent as "250".
    tx.exec_params("SELECT set_config('lock_timeout', $1, true)", std::to_string(espera.count()));
    tx.exec_params(kTravaSQL, usuario_id);
    // SHOW gives the old value as text with its unit, such as "5s", and set_config accepts that
    // form back unchanged.
    tx.exec_params("SELECT set_config('lock_timeout', $1, true)", antes);
    return true;
  } catch (const pqxx::sql_error& e) {
    // Held by another transaction: not trouble yet, the caller tries again.
    if (e.sqlstate() == "55P03") return false;
    // Both NOWAIT and an expired lock_timeout raise 55P03, handled above. Other states, such as
    // 22P02 for a malformed id, would not go away on a retry and are returned as errors.
    return database::ToError(e);
  } catch (const std::exception& e) {
    return database::ToError(e);
  }
}

// The closure keeps its own copy of the key, because the options are used after this function has
// returned.
database::TxOptions EscritaDaConta(const utils::KeyedPermits::Permit& vez) {
  return database::AccountWrite(vez, [id = vez.key()](pqxx::transaction_base& tx, std::chrono::milliseconds espera) {
    return TravarSeLivre(tx, id, espera);
  });
}

database::TxOptions EscritaDaConta(const std::string& conta) {
  return database::AccountWrite(conta, [conta](pqxx::transaction_base& tx, std::chrono::milliseconds espera) {
    return TravarSeLivre(tx, conta, espera);
  });
}

utils::Status EsperarContaLivre(database::Pool& db, utils::Deadline deadline, const utils::KeyedPermits::Permit& vez) {
  // The body does nothing: the wait lies in the lock try made before it. The row is released when
  // this short transaction ends, so the later write has to lock it again.
  return database::TxResult(db, deadline, [](pqxx::work&) { return utils::Status::Ok(); }, EscritaDaConta(vez));
}

// An aggregate without GROUP BY yields exactly one row, so [0][0] exists even for an account with
// no entries, where COALESCE turns the NULL sum into 0. Rows count through para_usuario_id alone,
// which is why a transfer needs one row per side.
utils::Result<int64_t> Saldo(pqxx::transaction_base& tx, const std::string& usuario_id) {
  return Guard([&] {
    return tx
        .exec_params(
            "SELECT COALESCE(SUM(valor), 0)::bigint FROM transacoes_credito "
            "WHERE para_usuario_id = $1",
            usuario_id)[0][0]
        .as<int64_t>();
  });
}

std::optional<Conta> ContaDoPerfil(std::string_view perfil) {
  if (perfil == "revenda") return Conta::Revenda;
  if (perfil == "representante") return Conta::Representante;
  return std::nullopt;
}

// There are three outcomes: an error when the reads fail, a value holding text when the spending
// is refused, and a value holding nothing when it is admitted. Testing ok() alone does not mean
// admitted.
utils::Result<std::optional<std::string>> Admitir(pqxx::transaction_base& tx, const std::string& usuario_id,
                                                  Conta conta, int64_t need) {
  auto info = GetCreditoInfo(tx, usuario_id, conta);
  if (!info.ok()) return info.error();
  return validarCredito(info->Saldo, info->Limite, need);
}

utils::Result<CreditoInfo> GetCreditoInfo(pqxx::transaction_base& tx,
                                          const std::string& usuario_id, Conta conta) {
  const bool revenda = conta == Conta::Revenda;
  // The inner optional separates a missing row, reported as an error below, from a NULL cap, which
  // becomes 0 and so means no cap.
  auto limite = Guard([&]() -> std::optional<int64_t> {
    auto r = tx.exec_params(revenda ? "SELECT COALESCE(limite_credito, 0)::bigint FROM revendas "
                                      "WHERE id = $1"
                                    : "SELECT COALESCE(limite_credito, 0)::bigint FROM "
                                      "representantes WHERE id = $1",
                            usuario_id);
    if (r.empty()) return std::nullopt;
    return r[0][0].as<int64_t>();
  });
  if (!limite.ok()) return limite.error().Wrap("getCreditoInfo: ");
  if (!limite->has_value()) {
    return utils::Error(revenda ? "getCreditoInfo: sem registro de revenda"
                                : "getCreditoInfo: sem registro de representante");
  }
  auto saldo = Saldo(tx, usuario_id);
  if (!saldo.ok()) return saldo.error().Wrap("getCreditoInfo: ");
  return CreditoInfo{*saldo, **limite};
}

// Consumption is stored negative and refunds positive, so the sum is negated: -5 and +2 add up to
// -3, giving 3 held. GREATEST keeps the answer at 0 when refunds exceed consumption.
utils::Result<int64_t> Reservado(pqxx::transaction_base& tx, const std::string& cliente_id) {
  return Guard([&] {
    return tx
        .exec_params(
            "SELECT GREATEST(-COALESCE(SUM(valor), 0), 0)::bigint FROM transacoes_credito "
            "WHERE referencia_id = $1 AND tipo IN ('consumo', 'estorno')",
            cliente_id)[0][0]
        .as<int64_t>();
  });
}

// For example, 5 asked with 3 held gives 3, and 2 asked with 3 held gives 2.
int64_t Estornavel(int64_t pedido, int64_t reservado) {
  if (pedido <= 0 || reservado <= 0) return 0;
  return pedido < reservado ? pedido : reservado;
}

utils::Status Registrar(pqxx::transaction_base& tx, const Lancamentos& rows, std::size_t* gravadas) {
  if (gravadas != nullptr) *gravadas = 0;
  return Guard([&] {
    for (const auto& l : rows) {
      // The cast to tipo_transacao makes the server reject a tipo outside that enum, which
      // surfaces as a returned error.
      tx.exec_params(
          "INSERT INTO transacoes_credito "
          "(de_usuario_id, para_usuario_id, valor, tipo, referencia_id, observacao) "
          "VALUES ($1, $2, $3::bigint, $4::tipo_transacao, $5, $6)",
          Nullable(l.de_usuario_id), l.para_usuario_id, l.valor, l.tipo,
          Nullable(l.referencia_id), l.observacao);
      // Counted only after the insert succeeded, so a failure on the second row leaves 1. The
      // count describes progress, not stored data, since the rollback discards those rows too.
      if (gravadas != nullptr) ++*gravadas;
    }
  });
}

// ---------------------------------------------------------------- builders

utils::Result<Lancamentos> CriacaoCliente(const std::string& self, const std::string& cliente_id,
                                          const std::string& login, int64_t n,
                                          const std::string& plano_id, int64_t dias) {
  if (n == kMin) return ForaDoIntervalo();
  // Fields are filled by position, with para_usuario_id before de_usuario_id. Both are strings, so
  // swapping them would still compile. An n of 3 gives a valor of -3.
  return Lancamentos{{self, self, -n, "consumo", cliente_id,
                      utils::Format("Criação de cliente %s — %lld conexão(ões) — plano %s (%lld "
                                    "dias)",
                                    login.c_str(), LL(n), plano_id.c_str(), LL(dias))}};
}

utils::Result<Lancamentos> AjusteConexoes(const std::string& self, const std::string& cliente_id,
                                          int64_t delta) {
  if (delta == kMin) return ForaDoIntervalo();
  if (delta == 0) return Lancamentos{};
  // Raising by 2 gives valor -2 as consumo, lowering by 2 gives +2 as estorno. The text keeps the
  // sign of delta, "+2" or "-2", the opposite of the booked one.
  return Lancamentos{{self, self, -delta, delta > 0 ? "consumo" : "estorno", cliente_id,
                      utils::Format("Ajuste de conexões do cliente %s: %+lld",
                                    cliente_id.c_str(), LL(delta))}};
}

utils::Result<Lancamentos> EstornoExclusaoCliente(const std::string& self,
                                                  const std::string& cliente_id, int64_t limite) {
  // Only positive limits get past this line and the amount is not negated, so no range check is
  // needed.
  if (limite <= 0) return Lancamentos{};
  return Lancamentos{{self, self, limite, "estorno", cliente_id,
                      utils::Format("Estorno por exclusão de cliente %s (%lld conexão(ões))",
                                    cliente_id.c_str(), LL(limite))}};
}

utils::Result<Lancamentos> CreditosIniciaisRepresentante(const std::string& revenda_id,
                                                         const std::string& representante_id,
                                                         const std::string& login, int64_t n) {
  if (n == kMin) return ForaDoIntervalo();
  const std::string obs =
      utils::Format("Créditos iniciais transferidos para representante %s", login.c_str());
  // The two rows cancel out: n = 10 books -10 and +10, leaving the combined balance unchanged. The
  // debit comes first, so a gravadas of 1 after a failure means the credit row failed.
  return Lancamentos{{revenda_id, revenda_id, -n, "manual", representante_id, obs},
                     {representante_id, revenda_id, n, "manual", representante_id, obs}};
}

utils::Result<Lancamentos> AjusteRepresentante(const std::string& revenda_id,
                                               const std::string& representante_id, int64_t a) {
  if (a == kMin) return ForaDoIntervalo();
  const std::string obs = "Ajuste manual de créditos pelo painel da revenda";
  // A negative a reverses the flow: -4 gives the reseller +4 and takes 4 from the representative.
  return Lancamentos{{revenda_id, revenda_id, -a, "manual", representante_id, obs},
                     {representante_id, revenda_id, a, "manual", representante_id, obs}};
}

utils::Result<Lancamentos> EstornoExclusaoRepresentante(const std::string& revenda_id,
                                                        const std::string& representante_id,
                                                        int64_t saldo) {
  // After this test saldo is positive, so the negation below cannot overflow.
  if (saldo <= 0) return Lancamentos{};
  const std::string obs = utils::Format("Estorno por exclusão de representante %s (%lld crédito(s))",
                                        representante_id.c_str(), LL(saldo));
  return Lancamentos{{representante_id, revenda_id, -saldo, "estorno", representante_id, obs},
                     {revenda_id, revenda_id, saldo, "estorno", representante_id, obs}};
}

utils::Result<Lancamentos> CompraPacote(const std::string& para_usuario_id,
                                        const std::string& pedido_id, const std::string& email,
                                        int64_t c) {
  // The empty de_usuario_id becomes NULL on insert: these credits enter the ledger without a debit
  // on another account.
  return Lancamentos{{para_usuario_id, "", c, "compra", pedido_id,
                      utils::Format("Compra pacote de créditos — pedido %s — email %s",
                                    pedido_id.c_str(), email.c_str())}};
}

utils::Result<Lancamentos> RecargaAprovada(const std::string& para_usuario_id,
                                           const std::string& pedido_id, int64_t c) {
  return Lancamentos{{para_usuario_id, "", c, "compra", pedido_id, "recarga aprovada pelo admin"}};
}

utils::Result<Lancamentos> CreditosIniciaisRevenda(const std::string& revenda_id, int64_t c,
                                                   const std::string& observacao) {
  return Lancamentos{{revenda_id, "", c, "manual", "",
                      observacao.empty() ? "Créditos iniciais na criação da revenda" : observacao}};
}

utils::Result<Lancamentos> AjusteAdmin(const std::string& revenda_id, int64_t a,
                                       const std::string& observacao) {
  // Here estorno marks a removal and carries a negative valor, unlike client refunds. With no
  // referencia_id the row cannot match the sum in Reservado.
  return Lancamentos{{revenda_id, "", a, a < 0 ? "estorno" : "manual", "",
                      observacao.empty() ? "Ajuste manual pelo admin" : observacao}};
}

// ----------------------------------------------------------------- bookings

namespace {

utils::Status Book(pqxx::transaction_base& tx, const utils::Result<Lancamentos>& rows,
                   std::size_t* gravadas = nullptr) {
  // Reset here too, because a builder's error returns before Registrar gets to clear the counter.
  // An empty row list still reaches it and yields Ok with nothing inserted.
  if (gravadas != nullptr) *gravadas = 0;
  if (!rows.ok()) return rows.error();
  return Registrar(tx, *rows, gravadas);
}

}  // namespace

utils::Status BookCriacaoCliente(pqxx::transaction_base& tx, const std::string& self,
                                 const std::string& cliente_id, const std::string& login,
                                 int64_t n, const std::string& plano_id, int64_t dias) {
  return Book(tx, CriacaoCliente(self, cliente_id, login, n, plano_id, dias));
}

utils::Result<int64_t> BookAjusteConexoes(pqxx::transaction_base& tx, const std::string& self,
                                          const std::string& cliente_id, int64_t delta) {
  auto rows = AjusteConexoes(self, cliente_id, delta);
  // This check also protects the -delta further down, since the builder has already refused the
  // one value that cannot be negated.
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return int64_t{0};
  if (delta < 0) {
    auto held = Reservado(tx, cliente_id);
    if (!held.ok()) return held.error();
    // With delta -5 and 3 credits held, the row books +3 and 3 is returned, while its text still
    // says -5.
    const int64_t refund = Estornavel(-delta, *held);
    if (refund == 0) return int64_t{0};
    (*rows)[0].valor = refund;
  }
  auto st = Registrar(tx, *rows);
  if (!st.ok()) return st.error();
  // Signed from self's side: a raise of 4 returns -4, a refund returns a positive number.
  return (*rows)[0].valor;
}

utils::Result<int64_t> BookEstornoExclusaoCliente(pqxx::transaction_base& tx, const std::string& self,
                                                  const std::string& cliente_id, int64_t limite) {
  auto rows = EstornoExclusaoCliente(self, cliente_id, limite);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return int64_t{0};
  auto held = Reservado(tx, cliente_id);
  if (!held.ok()) return held.error();
  const int64_t refund = Estornavel(limite, *held);
  // Nothing held means no row at all, rather than a refund row of 0.
  if (refund == 0) return int64_t{0};
  (*rows)[0].valor = refund;
  auto st = Registrar(tx, *rows);
  if (!st.ok()) return st.error();
  // A limit of 10 with 4 held refunds 4, though the text still names the full limit of 10.
  return refund;
}

utils::Status BookCreditosIniciaisRepresentante(pqxx::transaction_base& tx,
                                                const std::string& revenda_id,
                                                const std::string& representante_id,
                                                const std::string& login, int64_t n,
                                                std::size_t* gravadas) {
  return Book(tx, CreditosIniciaisRepresentante(revenda_id, representante_id, login, n), gravadas);
}

utils::Status BookAjusteRepresentante(pqxx::transaction_base& tx, const std::string& revenda_id,
                                      const std::string& representante_id, int64_t a,
                                      std::size_t* gravadas) {
  return Book(tx, AjusteRepresentante(revenda_id, representante_id, a), gravadas);
}

utils::Status BookEstornoExclusaoRepresentante(pqxx::transaction_base& tx,
                                               const std::string& revenda_id,
                                               const std::string& representante_id,
                                               int64_t saldo, std::size_t* gravadas) {
  // A saldo of 0 or less gives Ok with gravadas at 0, so Ok alone does not prove that rows were
  // written.
  return Book(tx, EstornoExclusaoRepresentante(revenda_id, representante_id, saldo), gravadas);
}

utils::Status BookCompraPacote(pqxx::transaction_base& tx, const std::string& para_usuario_id,
                               const std::string& pedido_id, const std::string& email, int64_t c) {
  return Book(tx, CompraPacote(para_usuario_id, pedido_id, email, c));
}

utils::Status BookRecargaAprovada(pqxx::transaction_base& tx, const std::string& para_usuario_id,
                                  const std::string& pedido_id, int64_t c) {
  return Book(tx, RecargaAprovada(para_usuario_id, pedido_id, c));
}

utils::Status BookCreditosIniciaisRevenda(pqxx::transaction_base& tx,
                                          const std::string& revenda_id, int64_t c,
                                          const std::string& observacao) {
  return Book(tx, CreditosIniciaisRevenda(revenda_id, c, observacao));
}

utils::Status BookAjusteAdmin(pqxx::transaction_base& tx, const std::string& revenda_id,
                              int64_t a, const std::string& observacao) {
  return Book(tx, AjusteAdmin(revenda_id, a, observacao));
}

}  // namespace creditos
