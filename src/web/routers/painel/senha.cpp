// The panels' own password change (reseller and representative).
#include "database/tx.hpp"
#include "internal/contas/senhas.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "middleware/password.hpp"
#include "web/routers/painel/painel.hpp"

namespace painel {

// Checks run from cheap to costly: the length and equality tests need no I/O, then comes one
// query, then the two hashes. A refused request therefore stops before the work it doesn't need.
utils::Result<contas::SenhaNova> NovaPropriaSenha(database::Pool& db, const httpx::Request& req,
                                                  const Caller& caller, const std::string& atual,
                                                  const std::string& nova, std::chrono::seconds prazo,
                                                  bool recusa_igual) {
  const std::size_t minima = contas::SenhaMinima(caller.role);
  if (nova.size() < minima) return utils::Error::Invalid(utils::Format("senha mínimo %zu caracteres", minima));
  if (recusa_igual && nova == atual) return utils::Error::Invalid("a nova senha deve ser diferente da atual");
  if (atual.empty()) return utils::Error::Denied("senha atual incorreta");
  // The route's time bounds each database step; the two hashes between
  // them (which may wait for a hashing permit) are not database work.
  auto hash = db.Run(RouteDeadline(req, prazo), [&](pqxx::nontransaction& t) -> std::optional<std::string> {
    // A deleted account matches no row and yields nullopt, which the caller turns into the same
    // 500 as a failed query.
    auto rows = t.exec_params("SELECT senha_hash FROM usuarios WHERE id = $1 AND deletado_em IS NULL", caller.id);
    if (rows.empty()) return std::nullopt;
    // Copied into a string because the text belongs to `rows`, which ends with this lambda.
    return std::string(rows[0][0].c_str());
  });
  if (!hash.ok() || !hash->has_value()) return utils::Error::Internal("erro interno");
  if (!middleware::CheckPassword(atual, **hash)) return utils::Error::Denied("senha atual incorreta");
  // Hashed before any write transaction is opened, so the slow work holds no row locks.
  auto senha = contas::PrepararSenha(caller.role, nova);
  if (!senha.ok()) return utils::Error::Internal("erro ao processar nova senha");
  return senha;
}

httpx::Response AlterarPropriaSenha(database::Pool& db, httpx::Request& req, std::chrono::seconds prazo,
                                    bool recusa_igual) {
  auto caller = userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto campos = httpx::Fields::Read(req);
  if (!campos) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // An absent field becomes empty text and is left to the checks in NovaPropriaSenha, which choose
  // the refusal.
  std::string atual = campos->BoundedText("senha_atual", SIZE_MAX).value_or("");
  std::string nova = campos->BoundedText("senha", SIZE_MAX).value_or("");
  if (!campos->ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto senha = NovaPropriaSenha(db, req, *caller, atual, nova, prazo, recusa_igual);
  if (!senha.ok()) return httpx::Fail(req, senha.error());
  const std::string sid = req.Cookie("sid").value_or("");
  // The deadline is computed afresh: with a `prazo` of 5 s and 3 s spent hashing, the write still
  // gets its own 5 s, less the queue wait and within the request's limit.
  auto feito = database::TxResult(db, RouteDeadline(req, prazo), [&](pqxx::work& w) -> utils::Result<bool> {
    return contas::GravarSenha(w, caller->id, *senha, sid);
  });
  // A failed transaction and a false from GravarSenha give the same answer; ok() must be tested
  // before `*feito` is read.
  if (!feito.ok() || !*feito) return httpx::Fail(req, utils::Error::Internal("erro interno"));
  utils::Logf("[%s] senha alterada user_id=%s", caller->role.c_str(), caller->id.c_str());
  Json j;
  j["status"] = "atualizado";
  return Ok(200, j);
}

}  // namespace painel
