// The panels' own password change (reseller and representative).
#include "database/tx.hpp"
#include "internal/contas/senhas.hpp"
#include "internal/utils/format.hpp"
#include "middleware/password.hpp"
#include "web/routers/painel/painel.hpp"

namespace painel {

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

}  // namespace painel
