/*
 * Takes one request through method check, format detection, account lookup and answer, stopping at
 * the first step that fails. The detected format also decides how a failure looks: CONECTA gets
 * status 200 with a "Null" answer where the others get 404 or 403.
 */
#include "internal/checkuser/handler.hpp"

#include "internal/checkuser/lookup.hpp"
#include "internal/utils/log.hpp"

namespace checkuser {

Resposta handleCheckUser(const RequestInfo& r, database::Pool& pool, Rotation& rotation,
                         std::chrono::system_clock::time_point now) {
  if (r.method != "GET" && r.method != "POST") return {405, RespostaErro("metodo nao permitido")};
  std::string ip = clientIP(r);
  Deteccao d = detectarFormato(r, ip, rotation);
  if (d.usuario.empty()) return {400, RespostaErro("username obrigatorio")};
  utils::Logf("[checkuser] %s %s  ip=%s  app=%s  user=%s", utils::CutForLog(r.method).c_str(),
              utils::CutForLog(r.path).c_str(), utils::CutForLog(ip).c_str(), NomeFormato(d.formato),
              utils::CutForLog(d.usuario).c_str());

  auto conta = BuscarConta(pool, d.usuario, utils::Deadline::In(std::chrono::seconds(5)));
  bool found = conta.ok() && conta->has_value();
  // A failed query is treated like a missing account. The test of found comes first because conta
  // may hold nothing to dereference.
  if (!found || !(*conta)->ativo) {
    if (d.formato == kConecta) return {200, RespostaNula(d.usuario)};
    if (!found) return {404, RespostaErro("usuario nao encontrado")};
    return {403, RespostaErro("usuario inativo")};
  }
  const Conta& c = **conta;
  return {200, RespostaOK(d.formato, c, contarConexoes(c.id), now)};
}

}  // namespace checkuser
