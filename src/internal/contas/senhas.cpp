#include "internal/contas/senhas.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "database/tx.hpp"
#include "database/web_sessions.hpp"
#include "internal/utils/password.hpp"
#include "internal/utils/semaphore.hpp"
#include "internal/utils/trouble.hpp"
#include "internal/utils/worker_pool.hpp"

namespace contas {

namespace {

struct Regra {
  std::string_view perfil;
  std::size_t minima;
};

// One minimum per role, the same on every road that creates or changes an
// account of that role. Clients keep 6: their tunnel passwords are typed
// into phone apps, and imported accounts come with passwords of that kind.
constexpr std::array<Regra, 4> kRegras{{
    {"admin", 8},
    {"revenda", 6},
    {"representante", 6},
    {"cliente", 6},
}};

std::size_t MaiorMinima() {
  std::size_t m = 0;
  for (const auto& r : kRegras) m = std::max(m, r.minima);
  return m;
}

// The turns of account writes at the panel's hashing permits: no more
// writes hash or wait for a permit at once than there are permits.
utils::Semaphore& VezDeHash() {
  static utils::Semaphore vez(static_cast<std::ptrdiff_t>(
      std::max<size_t>(1, utils::HashPermit::Capacity(utils::HashSide::kPanel))));
  return vez;
}

utils::Error SenhaNegada(const char* texto, const char* codigo) {
  utils::Error e = utils::Error::Denied(texto);
  e.code = codigo;
  return e;
}

}  // namespace

std::size_t SenhaMinima(std::string_view perfil) {
  for (const auto& r : kRegras) {
    if (r.perfil == perfil) return r.minima;
  }
  return MaiorMinima();
}

utils::Result<std::string> HashDeEscrita(std::string_view senha, utils::Deadline deadline) {
  bool vez = true;
  {
    // Waiting for a turn: not a worker's work (the hash itself is).
    utils::WorkerPool::WaitScope waiting;
    if (deadline.IsNever()) {
      VezDeHash().acquire();
    } else {
      vez = VezDeHash().try_acquire_until(deadline.At());
    }
  }
  if (!vez) {
    utils::NoteTrouble(utils::Trouble::kTimeout);
    return utils::Error("sem vez para o hash antes do prazo", utils::kNoHashPermit);
  }
  struct Devolve {
    ~Devolve() { VezDeHash().release(); }
  } devolve;
  return utils::NewPasswordHash(senha, utils::HashSide::kPanel, deadline);
}

utils::Result<SenhaNova> PrepararSenha(std::string_view perfil, std::string_view senha, utils::Deadline deadline) {
  if (senha.empty()) return SenhaNegada("senha vazia", kCodigoSenhaVazia);
  if (senha.size() < SenhaMinima(perfil)) return SenhaNegada("senha curta", kCodigoSenhaCurta);
  auto hash = HashDeEscrita(senha, deadline);
  if (!hash.ok()) return hash.error();
  return SenhaNova(std::move(*hash));
}

bool SenhaRecusada(const utils::Error& e) {
  return e.code == kCodigoSenhaVazia || e.code == kCodigoSenhaCurta;
}

utils::Result<bool> GravarSenha(pqxx::transaction_base& tx, const std::string& id, const SenhaNova& senha,
                                std::string_view manter_sid) {
  try {
    auto r = tx.exec_params(
        "UPDATE usuarios SET senha_hash = $2, atualizado_em = now() WHERE id = $1 AND deletado_em IS NULL", id,
        senha.hash());
    if (r.affected_rows() == 0) return false;
    database::EndWebSessions(tx, id, manter_sid);
    return true;
  } catch (const std::exception& e) {
    return database::ToError(e);
  }
}

utils::Result<bool> TrocarSenha(database::Pool& db, utils::Deadline deadline, const std::string& id,
                                std::string_view perfil, std::string_view senha, std::string_view manter_sid) {
  auto nova = PrepararSenha(perfil, senha, deadline);
  if (!nova.ok()) return nova.error();
  return database::TxResult(db, deadline,
                            [&](pqxx::work& w) -> utils::Result<bool> { return GravarSenha(w, id, *nova, manter_sid); });
}

}  // namespace contas
