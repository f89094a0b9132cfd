#pragma once
// The administrator's own password change in two steps, shared by
// PUT /api/admin/perfil/senha and the settings (which may carry a change):
// the checks and the hash first, without writing anything; then the write,
// in the caller's transaction, which ends every web session of the account.
#include <string>

#include <pqxx/pqxx>

#include "internal/contas/senhas.hpp"
#include "internal/httpx/http.hpp"
#include "internal/utils/result.hpp"
#include "middleware/auth.hpp"

namespace admin {

class Servicos;

// Checks the new password against the role's rule and the current one
// against the stored hash, then hashes the new one. The refusals are the
// answers of the password route ("senha atual incorreta" is kDenied); no
// row is written. `rota` tags the log lines.
utils::Result<contas::SenhaNova> PrepararPropriaSenha(Servicos& s, httpx::Request& req, const middleware::User& user,
                                                      const std::string& atual, const std::string& nova,
                                                      const char* rota);

// Stores the prepared password in `w` and ends every web session of the
// account (this one included); false when the account is gone.
utils::Result<bool> GravarPropriaSenha(pqxx::work& w, const middleware::User& user, const contas::SenhaNova& senha);

}  // namespace admin
