#pragma once
// The data behind a CheckUser answer: the account from PostgreSQL and its
// live sessions from the registry.
#include <optional>
#include <string>

#include "database/pool.hpp"
#include "internal/checkuser/formats.hpp"
#include "internal/utils/deadline.hpp"
#include "internal/utils/result.hpp"

namespace checkuser {

// BuscarConta reads the non-deleted account named `usuario`: the one whose
// login matches exactly when there is one, else one matching without regard
// to letter case. Its connection limit (1 without a client row) and the
// latest end among its active subscriptions (past or not). None when no
// account matches.
utils::Result<std::optional<Conta>> BuscarConta(database::Pool& pool, const std::string& usuario,
                                                utils::Deadline deadline);

// The number of live sessions of the account in the registry (each session
// once, whatever UDP connections it holds).
int contarConexoes(const std::string& usuarioID);

}  // namespace checkuser
