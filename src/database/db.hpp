#pragma once
// DB: the pool wrapper handed to the tunnel side, with the tunnel's database
// operations. Each operation runs under its own deadline (not the caller's)
// and blocks: call them from the worker pool or an SSH session thread, never
// from an I/O thread. They log nothing; errors are returned. They borrow on
// the pool's tunnel lane, whose reserved connections the panel cannot take.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/plano.hpp"
#include "database/pool.hpp"
#include "internal/utils/result.hpp"

namespace database {

// The authenticated tunnel account.
struct Usuario {
  std::string ID;
  std::string Nome;
  std::string Usuario;  // login
  std::string Perfil;   // admin, revenda, representante or cliente
  int LimiteConexoes = 1;  // clientes.limite_conexoes, 1 without a clientes row
};

struct Login {
  Usuario usuario;
  std::optional<Plano> plano;  // none without a valid subscription
};

class DB {
 public:
  explicit DB(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  bool IsConnected() const { return pool_ != nullptr; }
  const std::shared_ptr<Pool>& pool() const { return pool_; }

  // Deadlines of the operations.
  static constexpr auto kLoginTimeout = std::chrono::seconds(5);
  static constexpr auto kQueryTimeout = std::chrono::seconds(3);
  static constexpr auto kLogTimeout = std::chrono::seconds(2);

  // AutenticarUsuario checks a tunnel login (exact, case-sensitive login of an
  // active, non-deleted account of any role) and reads the account's plan.
  // The account read and the hash share one deadline (kLoginTimeout); the
  // plan read after an accepted password has its own (kQueryTimeout). No
  // qualifying subscription, or a plan read failing for a reason of its own,
  // gives no plan; the database past that deadline or unreachable fails the
  // login instead ("auth: plano: %w"), never a login on a wrong plan.
  // Errors: "usuário não encontrado" and "senha inválida" (kind kDenied: an
  // answer about the credentials), "conta desativada ou removida" (kind
  // kForbidden: the right password of the login's newest inactive or removed
  // account, when no live one has it), "auth: %w" (kind kInternal: the database
  // unreachable or past the deadline, or no hashing permit before it), so
  // callers can tell an outage from a wrong login.
  utils::Result<Login> AutenticarUsuario(const std::string& login,
                                         const std::string& password) const;

  // AutenticarUsuarioAsync runs AutenticarUsuario on the shared worker pool
  // and calls done there with the outcome.
  void AutenticarUsuarioAsync(std::string login, std::string password,
                              std::function<void(utils::Result<Login>)> done) const;

  // Whether the client has a valid subscription. Error: "AssinaturaAtiva: %w".
  utils::Result<bool> AssinaturaAtiva(const std::string& cliente_id) const;

  // SemAcesso: an account of a live tunnel that would no longer be let in:
  // motivo "removida" (no such account, or deleted), "desativada" (not
  // active) or "expirada" (a client without a valid subscription), the
  // rules of AutenticarUsuario and AssinaturaAtiva.
  struct SemAcesso {
    std::string id;
    std::string motivo;
  };
  // ContasSemAcesso judges every id of `ids` (UUID texts; others are
  // skipped) in one statement and gives those without access, in no
  // particular order. Error: "ContasSemAcesso: %w".
  utils::Result<std::vector<SemAcesso>> ContasSemAcesso(const std::vector<std::string>& ids) const;

  // The first active, non-deleted plan of that exact name. Error: "ObterPlano: %w".
  utils::Result<std::optional<Plano>> ObterPlano(const std::string& nome) const;

  // A non-deleted account by id (active or not). Error: "ObterUsuarioPorID: %w".
  utils::Result<std::optional<Usuario>> ObterUsuarioPorID(const std::string& id) const;

  // CriarSessao records a tunnel session; an existing row with that id is
  // left as it is. The ip stored is the host part of remote_addr. `extra` is
  // not stored. Error: "CriarSessao: %w".
  utils::Status CriarSessao(const std::string& id, const std::string& usuario_id,
                            const std::string& remote_addr, const std::string& extra,
                            const std::string& tipo_conexao) const;

  // FinalizarSessao closes the session's row with its byte counts (the other
  // counters and the reason are not stored). A missing row is no error.
  utils::Status FinalizarSessao(const std::string& id, int64_t bytes_down, int64_t bytes_up,
                                int64_t packets_down, int64_t packets_up,
                                const std::string& motivo) const;

  // InserirLog writes an audit row {"nivel", "mensagem"}; an empty account id
  // is stored as null; the ip stored is the host part of `ip`.
  utils::Status InserirLog(const std::string& nivel, const std::string& acao,
                           const std::string& usuario_id, const std::string& ip,
                           const std::string& mensagem) const;

 private:
  std::shared_ptr<Pool> pool_;
};

// NewDB wraps the pool.
inline DB NewDB(std::shared_ptr<Pool> pool) { return DB(std::move(pool)); }

}  // namespace database
