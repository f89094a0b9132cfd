#pragma once
// The credit ledger: the one place that knows how credits are admitted,
// locked, counted and booked.
//
// Credits are whole numbers held as a signed ledger in transacoes_credito; an
// account's balance is the plain sum of its rows. Every operation that moves
// credits of a reseller or a representative runs in one READ COMMITTED
// transaction that:
//   1. locks the usuarios rows of the accounts whose balance it changes, the
//      reseller's before its representative's, the client's row last
//      (LockUsuario, one statement per row, in that order);
//   2. reads the balance and the cap with separate statements after the lock
//      (GetCreditoInfo / Saldo), so the read sees the previous holder's commit;
//   3. admits the spending (validarCredito, or the balance check of the
//      transfers), then books its rows with one of the Book* functions below.
//
// The Book* functions exist once per kind of ledger row, each with its fixed
// observacao text. Each also has a pure twin (no suffix) that only builds the
// rows, for tests and for callers that want to look before they write.
//
// Every function taking a transaction returns database failures as values
// (SQLSTATE as code). After a failure the transaction is aborted on the
// server: the caller must roll it back (never commit it).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/pqxx>

#include "database/tx.hpp"
#include "internal/utils/keyed_permits.hpp"
#include "internal/utils/result.hpp"

namespace creditos {

// ---------------------------------------------------------------- admission

// validarCredito admits spending `need` credits from `saldo` under the
// per-operation cap `limite` (0 or less: no cap). It returns the refusal text
// (answered with status 402) or nothing when admitted:
//   cap above 0 and need above it:
//     "operação bloqueada: %d conexão(ões) excedem o limite máximo de %d por operação" (need, cap)
//   else need above the balance:
//     "saldo insuficiente: %d crédito(s) disponível(is), necessário %d" (balance, need)
// A need of 0 or less is always admitted.
std::optional<std::string> validarCredito(int64_t saldo, int64_t limite, int64_t need);

// StatusRecusa is the HTTP status of a refused spending.
inline constexpr int kStatusRecusa = 402;

// validarTransferencia admits moving `n` credits out of an account holding
// `saldo` (a reseller's transfer to its representative, or a representative's
// credits taken back): the refusal text (status 402) or nothing when admitted:
//   n above the balance:
//     "saldo insuficiente: %d crédito(s) disponível(is), tentando transferir %d" (balance, n)
// An n of 0 or less is always admitted. There is no per-operation cap.
std::optional<std::string> validarTransferencia(int64_t saldo, int64_t n);

// ----------------------------------------------------------- lock and reads

// Conta is the kind of panel account whose cap is read.
enum class Conta { Revenda, Representante };

// Travado describes a usuarios row after LockUsuario.
struct Travado {
  bool existe = false;   // a row with that id exists
  bool deletado = false; // its deletado_em is set
  bool ativo = false;    // its ativo flag
  std::string perfil;    // admin, revenda, representante or cliente
};

// LockUsuario locks one usuarios row with SELECT ... FOR NO KEY UPDATE (other
// transactions may still insert rows that reference it). Call it once per
// account, in the documented order, before any read of a balance. An id
// that is not a UUID is a database error (22P02).
utils::Result<Travado> LockUsuario(pqxx::transaction_base& tx, const std::string& usuario_id);

// TravarSeLivre takes the same lock, waiting for it at most `espera` (zero:
// only when no other transaction holds it now): false (nothing noted as
// trouble) when the row is still held elsewhere, with the transaction
// failed, to be rolled back. The account's lock try before a write
// (database::AccountWrite).
utils::Result<bool> TravarSeLivre(pqxx::transaction_base& tx, const std::string& usuario_id,
                                  std::chrono::milliseconds espera);

// EscritaDaConta: the options of a write that spends or changes the
// account's own rows, the account's row tried before the body
// (database::AccountWrite with TravarSeLivre). With the turn the caller
// already holds (database::AccountWriteTurn), or taking one first.
database::TxOptions EscritaDaConta(const utils::KeyedPermits::Permit& vez);
database::TxOptions EscritaDaConta(const std::string& conta);

// EsperarContaLivre waits, with the account's turn held and no connection
// between its tries, until the account's row is free (tried as
// EscritaDaConta tries it, then let go); the 55P03 error of TxResult when
// it is still held at the deadline. A write with costly work before its
// transaction (a password hash) calls it first, so that an account whose
// row is held elsewhere spends no hash on writes that will time out.
utils::Status EsperarContaLivre(database::Pool& db, utils::Deadline deadline, const utils::KeyedPermits::Permit& vez);

// Saldo is the plain sum of the account's ledger rows, as a bigint (the
// numeric sum rounded to a whole number); 0 without rows.
utils::Result<int64_t> Saldo(pqxx::transaction_base& tx, const std::string& usuario_id);

// CreditoInfo is the balance and the per-operation cap of a panel account.
struct CreditoInfo {
  int64_t Saldo = 0;
  int64_t Limite = 0;
};

// ContaDoPerfil: the panel account kind of a perfil ('revenda',
// 'representante'); none for any other (an administrator spends no credits).
std::optional<Conta> ContaDoPerfil(std::string_view perfil);

// GetCreditoInfo reads the cap (limite_credito of the account's own revendas
// or representantes row, NULL as 0) and then the balance, as two statements.
// An account without that row (an administrator) is an error:
// "getCreditoInfo: sem registro de revenda" / "... de representante".
utils::Result<CreditoInfo> GetCreditoInfo(pqxx::transaction_base& tx,
                                          const std::string& usuario_id, Conta conta);

// Admitir reads the account's cap and balance (GetCreditoInfo) and admits
// spending `need` (validarCredito): the refusal text, or nothing when
// admitted. Lock the account first when the spending is booked in the same
// transaction.
utils::Result<std::optional<std::string>> Admitir(pqxx::transaction_base& tx, const std::string& usuario_id,
                                                  Conta conta, int64_t need);

// ------------------------------------------------------------------ booking

// Lancamento is one ledger row to insert. Empty ids are stored as NULL.
struct Lancamento {
  std::string para_usuario_id;
  std::string de_usuario_id;   // "" = NULL (the administrator's and the store's rows)
  int64_t valor = 0;           // signed
  std::string tipo;            // compra, consumo, estorno, bonus, manual
  std::string referencia_id;   // "" = NULL
  std::string observacao;

  bool operator==(const Lancamento&) const = default;
};

using Lancamentos = std::vector<Lancamento>;

// Registrar inserts the rows in order; on a failure `gravadas` (when given)
// tells how many rows went in before it.
utils::Status Registrar(pqxx::transaction_base& tx, const Lancamentos& rows, std::size_t* gravadas = nullptr);

// Every amount below must be above INT64_MIN (its negation must exist):
// builders refuse it with the error "valor de créditos fora do intervalo".

// A panel account (self) creates a client with n connections: self −n
// 'consumo', referencia = the client, "Criação de cliente %s — %d
// conexão(ões) — plano %s (%d dias)" (login, n, the request's plan id text,
// "" without plan, days).
utils::Result<Lancamentos> CriacaoCliente(const std::string& self, const std::string& cliente_id,
                                          const std::string& login, int64_t n,
                                          const std::string& plano_id, int64_t dias);
utils::Status BookCriacaoCliente(pqxx::transaction_base& tx, const std::string& self,
                                 const std::string& cliente_id, const std::string& login,
                                 int64_t n, const std::string& plano_id, int64_t dias);

// A store sale of a plan owned by a panel account costs it what creating the
// client from its panel costs: the same 'consumo' row (self = the owner,
// n = the client's limit, the plan and its days), booked by the confirmation
// in the transaction that creates the client. A paid order is never refused
// here: when the balance fell after the checkout, it goes below 0.

// Reservado: the credits booked for a client and not yet refunded: minus the
// sum of the 'consumo' and 'estorno' rows whose referencia is the client,
// never below 0. A client that no ledger row paid for holds nothing. Read it
// after the client's row is locked.
utils::Result<int64_t> Reservado(pqxx::transaction_base& tx, const std::string& cliente_id);

// Estornavel: the refund of `pedido` credits out of `reservado` held ones:
// never more than what is held, never below 0.
int64_t Estornavel(int64_t pedido, int64_t reservado);

// A panel account changes a client's limit by delta = new − old (not 0):
// self −delta, 'consumo' when raised, 'estorno' when lowered,
// "Ajuste de conexões do cliente %s: %+d" (client id, delta). A delta of 0
// books nothing (the builder gives no rows).
utils::Result<Lancamentos> AjusteConexoes(const std::string& self, const std::string& cliente_id,
                                          int64_t delta);
// BookAjusteConexoes books a raise in full and a lowering only up to what the
// client holds (Reservado; the row carries the refunded amount, its text the
// delta); it returns the credits booked to self (signed; 0: no row).
utils::Result<int64_t> BookAjusteConexoes(pqxx::transaction_base& tx, const std::string& self,
                                          const std::string& cliente_id, int64_t delta);

// A panel account removes a client whose limit L is above 0: self +L
// 'estorno', "Estorno por exclusão de cliente %s (%d conexão(ões))" (client
// id, L). L of 0 or less books nothing.
utils::Result<Lancamentos> EstornoExclusaoCliente(const std::string& self,
                                                  const std::string& cliente_id, int64_t limite);
// BookEstornoExclusaoCliente refunds the limit only up to what the client
// holds (Reservado); it returns the credits refunded (0: no row).
utils::Result<int64_t> BookEstornoExclusaoCliente(pqxx::transaction_base& tx, const std::string& self,
                                                  const std::string& cliente_id, int64_t limite);

// A reseller gives n initial credits to its new representative: reseller −n
// and representative +n, both 'manual', de = reseller, referencia = the
// representative, "Créditos iniciais transferidos para representante %s"
// (the representative's login).
utils::Result<Lancamentos> CreditosIniciaisRepresentante(const std::string& revenda_id,
                                                         const std::string& representante_id,
                                                         const std::string& login, int64_t n);
// The transfers between a reseller and its representative book two rows;
// `gravadas` (when given) tells, on a failure, how many went in before it.
utils::Status BookCreditosIniciaisRepresentante(pqxx::transaction_base& tx,
                                                const std::string& revenda_id,
                                                const std::string& representante_id,
                                                const std::string& login, int64_t n,
                                                std::size_t* gravadas = nullptr);

// A reseller adjusts a representative's credits by a (signed, not 0):
// reseller −a and representative +a, both 'manual', de = reseller,
// referencia = the representative, "Ajuste manual de créditos pelo painel da
// revenda".
utils::Result<Lancamentos> AjusteRepresentante(const std::string& revenda_id,
                                               const std::string& representante_id, int64_t a);
utils::Status BookAjusteRepresentante(pqxx::transaction_base& tx, const std::string& revenda_id,
                                      const std::string& representante_id, int64_t a,
                                      std::size_t* gravadas = nullptr);

// A reseller removes a representative whose balance s is above 0:
// representative −s and reseller +s, both 'estorno', de = reseller,
// referencia = the representative, "Estorno por exclusão de representante %s
// (%d crédito(s))" (the representative's id, s).
utils::Result<Lancamentos> EstornoExclusaoRepresentante(const std::string& revenda_id,
                                                        const std::string& representante_id,
                                                        int64_t saldo);
utils::Status BookEstornoExclusaoRepresentante(pqxx::transaction_base& tx,
                                               const std::string& revenda_id,
                                               const std::string& representante_id,
                                               int64_t saldo, std::size_t* gravadas = nullptr);

// The store confirms a paid credit package of c credits: para (the order's
// owner, else an administrator) +c 'compra', de NULL, referencia = the order,
// "Compra pacote de créditos — pedido %s — email %s" (order id, e-mail).
utils::Result<Lancamentos> CompraPacote(const std::string& para_usuario_id,
                                        const std::string& pedido_id, const std::string& email,
                                        int64_t c);
utils::Status BookCompraPacote(pqxx::transaction_base& tx, const std::string& para_usuario_id,
                               const std::string& pedido_id, const std::string& email, int64_t c);

// The administrator approves a top-up order of c credits: the order's
// account +c 'compra', de NULL, referencia = the order, "recarga aprovada
// pelo admin".
utils::Result<Lancamentos> RecargaAprovada(const std::string& para_usuario_id,
                                           const std::string& pedido_id, int64_t c);
utils::Status BookRecargaAprovada(pqxx::transaction_base& tx, const std::string& para_usuario_id,
                                  const std::string& pedido_id, int64_t c);

// The administrator creates a reseller with c initial credits (callers book
// only c above 0): reseller +c 'manual', de and referencia NULL, the
// request's observacao when not empty, else "Créditos iniciais na criação da
// revenda".
utils::Result<Lancamentos> CreditosIniciaisRevenda(const std::string& revenda_id, int64_t c,
                                                   const std::string& observacao);
utils::Status BookCreditosIniciaisRevenda(pqxx::transaction_base& tx,
                                          const std::string& revenda_id, int64_t c,
                                          const std::string& observacao);

// The administrator adjusts a reseller's credits by a (signed, callers book
// only a not 0): reseller +a, 'estorno' when a is negative, else 'manual',
// de and referencia NULL, the request's observacao when not empty, else
// "Ajuste manual pelo admin".
utils::Result<Lancamentos> AjusteAdmin(const std::string& revenda_id, int64_t a,
                                       const std::string& observacao);
utils::Status BookAjusteAdmin(pqxx::transaction_base& tx, const std::string& revenda_id,
                              int64_t a, const std::string& observacao);

}  // namespace creditos
