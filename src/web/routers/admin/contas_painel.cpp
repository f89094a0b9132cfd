/*
 * Updates reseller and representative accounts through one shared path, and builds and reads the
 * members both roles have in common. The whole body is read before the transaction opens,
 * including the role's own members, which ler turns into a step to run later. Inside the
 * transaction the order is live check, name and flag, role step, renewal, and the first failure
 * ends it.
 */
#include "web/routers/admin/contas_painel.hpp"

#include "database/tx.hpp"
#include "internal/contas/contas.hpp"
#include "web/routers/admin/assinaturas.hpp"

namespace admin {

nlohmann::json ContaJSON(const contas::ContaPainel& c) {
  return {{"id", c.id},         {"nome", c.nome},
          {"usuario", c.usuario}, {"email", c.email},
          {"ativo", c.ativo},   {"status", c.ativo ? "ativo" : "inativo"},
          {"criado_em", c.criado_em}};
}

NovaContaCorpo LerNovaConta(httpx::Fields& corpo) {
  NovaContaCorpo n;
  n.nome = corpo.Text("nome").value_or("");
  n.usuario = corpo.Text("usuario").value_or("");
  n.senha = corpo.Text("senha").value_or("");
  n.email = corpo.Text("email").value_or("");
  return n;
}

Response AtualizarContaPainel(
    Handler& h, Request& req, const AtualizacaoConta& a,
    const std::function<PassoConta(httpx::Fields& corpo, const std::string& observacao)>& ler) {
  auto id = pathID(req);
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido"));
  auto corpo = httpx::Fields::Read(req);
  if (!corpo) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto nome = corpo->Text("nome");
  auto ativo = corpo->Bool("ativo");
  auto renovar = corpo->Int32("renovar_dias");
  std::string observacao = corpo->Text("observacao").value_or("");
  // Both an empty ler and a ler that returns nothing leave passo empty, and the role step is then
  // skipped.
  PassoConta passo = ler ? ler(*corpo, observacao) : nullptr;
  // Checked once, after ler has read its members too, because a member of the wrong type marks the
  // body bad as it is read.
  if (!corpo->ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto ator = adminIDFromRequest(req);

  auto st = database::TxResult(*h.db, deadlineFor(req, a.prazo), [&](pqxx::work& w) -> utils::Status {
    auto viva = contas::ContaViva(w, *id, a.perfil);
    if (!viva.ok()) return viva.error();
    if (!*viva) return utils::Error::NotFound(a.nao_encontrado);
    auto u = AtualizarUsuarioConta(w, *id, a.perfil, nome, ativo, a.tag);
    if (!u.ok()) return u;
    if (passo) {
      auto p = passo(w, *id);
      if (!p.ok()) return p;
    }
    // With renovar_dias 30 the subscription is renewed for 30 days; absent, 0 or negative values
    // skip the renewal without an error.
    if (renovar && *renovar > 0) {
      return RenovarAssinaturaUsuario(w, *id, *renovar,
                                      observacao.empty() ? "Renovação manual pelo admin" : observacao, ator, a.tag);
    }
    return utils::Status::Ok();
  });
  if (!st.ok()) return httpx::Fail(req, st.error());
  // An absent ativo is not a deactivation: only an explicit false closes the tunnels.
  if (ativo && !*ativo) contas::FecharTuneis(*id);
  return writeJSONData({{"message", a.mensagem}});
}

}  // namespace admin
