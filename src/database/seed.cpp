/*
 * Looks for a live administrator with the configured login and, when none is found, hashes the
 * initial password, generates an ID and inserts the account in a transaction. A failure at any
 * step comes back prefixed with the step's name.
 */
#include "database/seed.hpp"

#include <cstdlib>

#include "database/argon2.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/uuid.hpp"

namespace database {

namespace {

std::string AdminPassword(const config::Config& cfg) {
  std::string pass = cfg.GetAdminPass();
  if (!pass.empty()) return pass;
  const char* env = std::getenv(kAdminInitialPasswordEnv);
  return (env != nullptr && *env != '\0') ? env : kAdminInitialPasswordDefault;
}


}  // namespace

utils::Status SeedAdmin(utils::Deadline deadline, Pool& pool, const config::Config& cfg) {
  std::string login = cfg.GetAdminUser();
  if (login.empty()) login = "admin";

  // The query does not test ativo, so a disabled administrator still counts as existing.
  auto exists = pool.Run(deadline, [&](pqxx::nontransaction& t) {
    return !t.exec_params(
                 "SELECT 1 FROM usuarios WHERE usuario = $1 AND perfil = 'admin' "
                 "AND deletado_em IS NULL",
                 login)
                .empty();
  });
  if (!exists.ok()) return exists.error().Wrap("seed: verificando admin existente: ");
  if (*exists) {
    utils::Logf("[seed] admin '%s' já existe  nenhuma ação necessária", login.c_str());
    return utils::Status::Ok();
  }

  auto hash = seedHashPassword(AdminPassword(cfg));
  if (!hash.ok()) return hash.error().Wrap("seed: gerando hash: ");
  auto id = utils::NewUUID();
  if (!id.ok()) return id.error().Wrap("seed: gerando hash: ");

  // Which step failed decides the message.
  const char* stage = "seed: iniciando transação: ";
  // The body moves stage on by reference: if the transaction never opens, the first text stands;
  // if the INSERT throws, the second does; once the body has returned, a failure is the commit's.
  auto st = pool.Tx(deadline, [&](pqxx::work& w) {
    stage = "seed: inserindo admin: ";
    w.exec_params(
        "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, ativo) "
        "VALUES ($1, 'Administrador', $2, $3, 'admin', true)",
        *id, login, *hash);
    stage = "seed: commit: ";
  });
  if (!st.ok()) return st.error().Wrap(stage);
  return utils::Status::Ok();
}

}  // namespace database
