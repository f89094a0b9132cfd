// PUT /api/admin/perfil/senha: the administrator changes its own password;
// every web session of the account, this one included, ends with the change.
#include "database/tx.hpp"
#include "internal/contas/senhas.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "middleware/auth.hpp"
#include "middleware/password.hpp"
#include "web/routers/admin/handler.hpp"
#include "web/routers/admin/senha.hpp"
#include "web/routers/admin/servicos.hpp"

namespace admin {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A member that must be a text when present; false on another type.
bool TextMember(const json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  // An absent or null member counts as well formed and leaves `out` as it was. AlterarSenha passes
  // empty strings, so such a member is refused later as required, not as a bad body.
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// Runs the checks from cheap to costly: presence, length and equality need only the request, then
// the stored hash is read and compared, and only then is the new password hashed. Each refusal
// ends the run, so a short password never reaches the database.
utils::Result<contas::SenhaNova> PrepararPropriaSenha(Servicos& s, httpx::Request& req, const middleware::User& user,
                                                      const std::string& atual, const std::string& nova,
                                                      const char* rota) {
  if (atual.empty() || nova.empty()) {
    return utils::Error::Invalid("senha_atual e nova_senha são obrigatórios");
  }
  // The minimum depends on the role of the signed-in user, so callers must pass the user of this
  // request.
  const std::size_t minima = contas::SenhaMinima(user.Role);
  if (nova.size() < minima) {
    return utils::Error::Unprocessable(utils::Format("nova_senha deve ter no mínimo %zu caracteres", minima));
  }
  if (nova == atual) return utils::Error::Unprocessable("nova_senha não pode ser igual à senha atual");

  auto deadline = req.Budget(8s);
  const char* uid = user.ID.c_str();
  // A removed account gives no row and so an empty optional, which keeps "no such account" apart
  // from a failed query.
  auto stored = s.db().Run(deadline, [&](pqxx::nontransaction& t) -> std::optional<std::string> {
    auto r = t.exec_params("SELECT senha_hash FROM usuarios WHERE id = $1 AND deletado_em IS NULL", user.ID);
    if (r.empty()) return std::nullopt;
    return r[0][0].as<std::string>();
  });
  // The client gets the same internal error for both cases; only the log tells them apart. ok()
  // must come first, since the optional exists only on success.
  if (!stored.ok() || !stored->has_value()) {
    utils::Logf("[%s] db error user=%s: %s", rota, uid,
                stored.ok() ? "usuário não encontrado" : stored.error().message.c_str());
    return utils::Error::Internal("erro interno");
  }
  // The double dereference goes through the result and then the optional, both proved present just
  // above.
  if (!middleware::CheckPassword(atual, **stored)) {
    utils::Logf("[%s] wrong current password user=%s", rota, uid);
    return utils::Error::Denied("senha atual incorreta");
  }
  // Done while no transaction is open, so the slow hash keeps no row locked. The caller passes the
  // outcome to GravarPropriaSenha.
  auto senha = contas::PrepararSenha(user.Role, nova);
  if (!senha.ok()) {
    utils::Logf("[%s] hash error user=%s: %s", rota, uid, senha.error().message.c_str());
    return utils::Error::Internal("erro interno");
  }
  return senha;
}

utils::Result<bool> GravarPropriaSenha(pqxx::work& w, const middleware::User& user, const contas::SenhaNova& senha) {
  // No session is kept: the one that asked ends too.
  return contas::GravarSenha(w, user.ID, senha);
}

// Reads the two members from the body, lets PrepararPropriaSenha check and hash, then stores the
// outcome in a short transaction of its own. Refusals from the checks go back to the client
// unchanged.
Response Handler::AlterarSenha(Request& req) {
  Servicos& s = *servicos;
  auto user = middleware::UserFromContext(req);
  if (!user) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto body = req.Body();
  if (!body.ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // With exceptions turned off, malformed text yields a discarded value instead of a throw. The
  // test below must therefore look at that and at the object type before searching for members.
  json doc = json::parse(*body, nullptr, false);
  std::string atual, nova;
  if (doc.is_discarded() || !doc.is_object() || !TextMember(doc, "senha_atual", atual) ||
      !TextMember(doc, "nova_senha", nova)) {
    return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  }
  auto senha = PrepararPropriaSenha(s, req, *user, atual, nova, "admin/perfil/senha");
  if (!senha.ok()) return httpx::Fail(req, senha.error());
  // The new hash and the end of every web session (this one included)
  // commit together.
  auto feito = database::TxResult(s.db(), req.deadline.Within(8s), [&](pqxx::work& w) -> utils::Result<bool> {
    return GravarPropriaSenha(w, *user, *senha);
  });
  // A false value means the write found no account to change, for example one removed after the
  // checks. It is answered as an internal error, like a failed transaction.
  if (!feito.ok() || !*feito) {
    utils::Logf("[admin/perfil/senha] update error user=%s: %s", user->ID.c_str(),
                feito.ok() ? "nenhuma linha alterada" : feito.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  return writeOrderedJSON({{"message", "senha alterada com sucesso — faça login novamente"}});
}

}  // namespace admin
