#pragma once
// Queries of password recovery by e-mailed code, and the digest that stores a
// recovery code. They run under the caller's deadline and block: call them
// from the worker pool. Database errors are returned unchanged unless a text
// is given below.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "database/pool.hpp"
#include "internal/utils/result.hpp"

namespace database {

struct UsuarioRecuperacao {
  std::string ID;
  std::string Nome;
  std::string Email;  // empty when the account has none
  bool Ativo = false;
  std::string Perfil;  // the account's role
};

struct TokenRecuperacao {
  std::string ID;
  std::string UsuarioID;
  std::chrono::system_clock::time_point ExpiraEm;
};

struct SMTPConfig {
  std::string Server;  // "host:porta"
  std::string User;
  std::string Password;
  std::string Sender;
};

// HashCodigoRecuperacao: lowercase hex SHA-256 of "<account id>:<code>".
std::string HashCodigoRecuperacao(const std::string& usuario_id, const std::string& codigo);

// The non-deleted account whose login matches ignoring letter case (active or
// not: the caller looks at Ativo); none when there is no such account.
utils::Result<std::optional<UsuarioRecuperacao>> GetUsuarioAtivoByUsuario(
    utils::Deadline deadline, Pool& pool, const std::string& login);

// senha_hash of a non-deleted account. Error: "usuário não encontrado".
utils::Result<std::string> GetSenhaHashByID(utils::Deadline deadline, Pool& pool,
                                            const std::string& usuario_id);

// Whether another non-deleted account holds the e-mail (ignoring case).
utils::Result<bool> EmailJaVinculado(utils::Deadline deadline, Pool& pool,
                                     const std::string& email, const std::string& usuario_id);

// Sets the e-mail of a non-deleted account.
// Error: "usuário não encontrado ou já deletado".
utils::Status VincularEmailUsuario(utils::Deadline deadline, Pool& pool,
                                   const std::string& usuario_id, const std::string& email);

// In one transaction: marks the account's unused, unexpired reset tokens used
// and inserts the new one, so that only the newest code is valid.
utils::Status CreateTokenRecuperacao(utils::Deadline deadline, Pool& pool,
                                     const std::string& usuario_id, const std::string& digest,
                                     std::chrono::system_clock::time_point expira_em);

// The unused, unexpired reset token with that digest whose account is active
// and not deleted; none otherwise. Disabling or deleting an account marks
// its codes used (a trigger on usuarios), so a code issued before a
// disablement stays void after the account is enabled again.
utils::Result<std::optional<TokenRecuperacao>> GetTokenRecuperacaoValido(
    utils::Deadline deadline, Pool& pool, const std::string& digest);

// Per-account bounds of recovery: at most `max` events of a kind in a window
// that starts at the kind's first event and restarts once `janela` has gone
// by. The counters live in recuperacao_limites, so they hold across restarts
// and processes.
struct LimiteRecuperacao {
  int max = 0;
  std::chrono::seconds janela{3600};
};

// Counts one code issued to the account; allowed when it is within the
// bound of codes and the account's wrong codes have not used up theirs (a
// code issued then would be void at once). The count is taken atomically,
// so parallel requests cannot pass the bound together. A refusal says how
// long until every bound that refused it has ended (whole seconds, at
// least 1).
struct ReservaCodigo {
  bool permitido = false;
  std::chrono::seconds espera{0};
};
utils::Result<ReservaCodigo> ReservarCodigoRecuperacao(utils::Deadline deadline, Pool& pool,
                                                       const std::string& usuario_id,
                                                       const LimiteRecuperacao& codigos,
                                                       const LimiteRecuperacao& falhas);

// Counts one code tried for the account, before the code is looked at, and
// returns the account's count of tries in the current window, this one
// included.
utils::Result<int64_t> ContarTentativaRecuperacao(utils::Deadline deadline, Pool& pool,
                                                  const std::string& usuario_id, std::chrono::seconds janela);

// Forgets the account's tries after a right code.
utils::Status LimparTentativasRecuperacao(utils::Deadline deadline, Pool& pool, const std::string& usuario_id);

// Marks every live reset code of the account used.
utils::Status InvalidarCodigosRecuperacao(utils::Deadline deadline, Pool& pool, const std::string& usuario_id);

utils::Status MarcarTokenUsado(utils::Deadline deadline, Pool& pool, const std::string& token_id);

// The four notif_email_* settings; a key without a row reads as empty.
utils::Result<SMTPConfig> GetSMTPConfig(utils::Deadline deadline, Pool& pool);

}  // namespace database
