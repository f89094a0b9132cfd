#pragma once
// Password changes of every account, whoever makes them: the account itself
// (administrator, reseller, representative, client), its owner (a reseller
// or representative resetting a client, a reseller resetting its
// representative, the administrator resetting a client), the recovery by
// e-mailed code and the import.
//
// A change has two steps, so that the expensive hash runs before any row is
// locked:
//   1. PrepararSenha applies the role's rule (not empty, at least
//      SenhaMinima bytes) and hashes (Argon2id, internal/utils/password,
//      through HashDeEscrita);
//   2. GravarSenha stores the hash in the caller's transaction and, in the
//      same transaction, ends every web session of the account except the
//      one the caller names (its own current session, where it stays).
// TrocarSenha runs both for the roads that change nothing else.
#include <cstddef>
#include <string>
#include <string_view>

#include <pqxx/pqxx>

#include "database/pool.hpp"
#include "internal/utils/deadline.hpp"
#include "internal/utils/result.hpp"

namespace contas {

// SenhaMinima: the shortest password (in bytes, so a multi-byte character
// counts by its UTF-8 bytes) an account of that role may be given, at its
// creation or by any change: 8 for "admin", 6 for "revenda",
// "representante" and "cliente". An unknown or empty role gets the longest
// of them (the recovery by e-mailed code asks that one of every account).
std::size_t SenhaMinima(std::string_view perfil);

// Error codes of PrepararSenha's refusals (utils::Error::code, kind kDenied).
inline constexpr const char* kCodigoSenhaVazia = "contas:senha_vazia";
inline constexpr const char* kCodigoSenhaCurta = "contas:senha_curta";

// A new password that passed its rule, as the text to store.
class SenhaNova {
 public:
  const std::string& hash() const { return hash_; }

  // An already hashed text brought in by the import (the former system's
  // own password, which no length rule of ours judges).
  static SenhaNova Importada(std::string hash) { return SenhaNova(std::move(hash)); }

 private:
  explicit SenhaNova(std::string hash) : hash_(std::move(hash)) {}
  friend utils::Result<SenhaNova> PrepararSenha(std::string_view perfil, std::string_view senha,
                                                utils::Deadline deadline);
  std::string hash_;
};

// HashDeEscrita hashes a password an account write will store. No more
// account writes hash, or wait for a hashing permit, at once than the panel
// has permits: however many writes wait, a panel login queues behind none
// of them and waits at most for a hash already under way. The wait for
// that turn and for the permit ends at the deadline (utils::kNoHashPermit,
// noted as a time-out). A panel write takes its account's write permit first
// (database::AccountWriteTurn), so a write that would be refused never
// hashes. Call it from the worker pool, before taking any lock.
utils::Result<std::string> HashDeEscrita(std::string_view senha, utils::Deadline deadline);

// PrepararSenha refuses an empty password (kCodigoSenhaVazia) and one shorter
// than SenhaMinima(perfil) (kCodigoSenhaCurta), both of kind kDenied, then
// hashes it with HashDeEscrita; a failed hash is an internal error (code
// utils::kNoHashPermit when no permit came before the deadline).
utils::Result<SenhaNova> PrepararSenha(std::string_view perfil, std::string_view senha,
                                       utils::Deadline deadline = utils::Deadline::Never());

// Whether an error of PrepararSenha is a refusal of the password itself
// (empty or short) rather than a fault of the server.
bool SenhaRecusada(const utils::Error& e);

// GravarSenha stores the password of the live (not deleted) account `id`
// with atualizado_em = now, and deletes every row of `sessions` of the
// account except the one whose cookie value is `manter_sid` (empty: all of
// them). False when no live account has that id (nothing written).
utils::Result<bool> GravarSenha(pqxx::transaction_base& tx, const std::string& id, const SenhaNova& senha,
                                std::string_view manter_sid = {});

// TrocarSenha: PrepararSenha for the account's role, then GravarSenha in a
// transaction of its own under the deadline.
utils::Result<bool> TrocarSenha(database::Pool& db, utils::Deadline deadline, const std::string& id,
                                std::string_view perfil, std::string_view senha, std::string_view manter_sid = {});

}  // namespace contas
