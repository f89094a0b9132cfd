#pragma once
// The database operations the SSH server needs, as blocking calls each
// bounded by its own deadline. Production wraps database::DB (DBAccounts).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/db.hpp"
#include "internal/sessions/manager.hpp"
#include "internal/utils/result.hpp"

namespace proxy {

struct Account {
  std::string ID;
  std::string Nome;
  std::string Usuario;
  std::string Perfil;
  int LimiteConexoes = 1;
};

struct Login {
  Account account;
  std::optional<sessions::PlanoDB> plano;
};

class Accounts {
 public:
  virtual ~Accounts() = default;
  virtual utils::Result<Login> AutenticarUsuario(const std::string& login, const std::string& password) = 0;
  virtual utils::Result<bool> AssinaturaAtiva(const std::string& id) = 0;
  virtual utils::Result<std::optional<sessions::PlanoDB>> ObterPlano(const std::string& nome) = 0;
  virtual utils::Result<std::optional<Account>> ObterUsuarioPorID(const std::string& id) = 0;
  virtual utils::Status CriarSessao(const std::string& id, const std::string& usuario_id,
                                    const std::string& remote, const std::string& tipo) = 0;
  virtual utils::Status FinalizarSessao(const std::string& id, uint64_t bytes_down, uint64_t bytes_up,
                                        uint64_t pacotes_down, uint64_t pacotes_up,
                                        const std::string& motivo) = 0;
  virtual utils::Status InserirLog(const std::string& nivel, const std::string& acao,
                                   const std::string& usuario_id, const std::string& ip,
                                   const std::string& msg) = 0;
  // The accounts among `ids` that would no longer be let in (removed,
  // deactivated, or a client whose subscription ended), judged in one
  // database round trip; see database::DB::ContasSemAcesso. Accounts that
  // cannot tell (fakes) know of none.
  virtual utils::Result<std::vector<database::DB::SemAcesso>> ContasSemAcesso(const std::vector<std::string>& ids) {
    (void)ids;
    return std::vector<database::DB::SemAcesso>{};
  }
};

}  // namespace proxy
