// The panels' own password change (reseller and representative).
#include "database/tx.hpp"
#include "internal/contas/senhas.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "middleware/password.hpp"
#include "web/routers/painel/painel.hpp"

namespace painel {

namespace {

std::optional<httpx::Response> TrocarPropriaSenha(database::Pool& db, const httpx::Request& req,
                                                  const Caller& caller, const std::string& atual,
                                                  const std::string& nova, std::chrono::seconds prazo,
                                                  bool recusa_igual) {
  const std::size_t minima = contas::SenhaMinima(caller.role);
  if (nova.size() < minima) return Erro(400, utils::Format("senha mínimo %zu caracteres", minima));
  if (recusa_igual && nova == atual) return Erro(400, "a nova senha deve ser diferente da atual");
  if (atual.empty()) return Erro(401, "senha atual incorreta");
  // The route's time bounds each database step; the two hashes between
  // them (which may wait for a hashing permit) are not database work.
  auto hash = db.Run(RouteDeadline(req, prazo), [&](pqxx::nontransaction& t) -> std::optional<std::string> {
    auto rows = t.exec_params("SELECT senha_hash FROM usuarios WHERE id = $1 AND deletado_em IS NULL", caller.id);
    if (rows.empty()) return std::nullopt;
    return std::string(rows[0][0].c_str());
  });
  if (!hash.ok() || !hash->has_value()) return Erro(500, "erro interno");
  if (!middleware::CheckPassword(atual, **hash)) return Erro(401, "senha atual incorreta");
  auto senha = contas::PrepararSenha(caller.role, nova);
  if (!senha.ok()) return Erro(500, "erro ao processar nova senha");
  const std::string sid = req.Cookie("sid").value_or("");
  auto feito = database::TxResult(db, RouteDeadline(req, prazo), [&](pqxx::work& w) -> utils::Result<bool> {
    return contas::GravarSenha(w, caller.id, *senha, sid);
  });
  if (!feito.ok() || !*feito) return Erro(500, "erro interno");
  return std::nullopt;
}

}  // namespace

httpx::Response AlterarPropriaSenha(database::Pool& db, httpx::Request& req, std::chrono::seconds prazo,
                                    bool recusa_igual) {
  auto caller = userFromCtx(req);
  if (!caller) return Erro(401, "não autenticado");
  auto campos = Campos::Parse(req);
  if (!campos) return Erro(400, "body inválido");
  std::string atual = campos->Texto("senha_atual").value_or("");
  std::string nova = campos->Texto("senha").value_or("");
  if (!campos->ok()) return Erro(400, "body inválido");
  if (auto recusa = TrocarPropriaSenha(db, req, *caller, atual, nova, prazo, recusa_igual)) return std::move(*recusa);
  utils::Logf("[%s] senha alterada user_id=%s", caller->role.c_str(), caller->id.c_str());
  Json j;
  j["status"] = "atualizado";
  return Ok(200, j);
}

}  // namespace painel
