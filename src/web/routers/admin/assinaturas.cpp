/*
 * Turns the results of the contas account and subscription calls into the admin panel's answers
 * and log lines, and runs the deletion of a panel account. The step functions work on a
 * transaction their caller opened: they log a failure under the caller's tag and hand back an
 * error, reworded to a fixed text except when cancelling. ExcluirContaPainel opens its own
 * transaction and touches the account's tunnels only after it has succeeded.
 */
#include "web/routers/admin/assinaturas.hpp"

#include "database/tx.hpp"
#include "internal/contas/contas.hpp"
#include "internal/contas/logins.hpp"
#include "internal/httpx/body.hpp"
#include "internal/utils/log.hpp"
#include "web/routers/admin/handler.hpp"

namespace admin {

// The initialiser is positional and must follow the member order of the struct: id, start, expiry,
// status, days left. The first four members are all optional strings, so swapping two of them
// would still compile.
assinaturaInfo assinaturaInfo::De(const contas::AssinaturaConta& a) {
  return assinaturaInfo{a.id, a.inicia_em, a.expira_em, a.status, a.dias_restantes};
}

void assinaturaInfo::toMap(nlohmann::json& out) const {
  // An absent member still gets its key, with null as the value, so an account without a
  // subscription has the same five keys as the others.
  auto valor = [](const auto& v) -> nlohmann::json {
    if (!v) return nullptr;
    return *v;
  };
  out["assinatura_id"] = valor(ID);
  out["status_assinatura"] = valor(Status);
  out["dias_restantes"] = valor(DiasRestantes);
  out["assinatura_inicia_em"] = valor(IniciaEm);
  out["assinatura_expira_em"] = valor(ExpiraEm);
}

bool ErroDeDado(const utils::Error& e) { return contas::Classificar(e) == contas::Falha::DadoInvalido; }

utils::Status InserirUsuarioConta(pqxx::transaction_base& tx, const std::string& id, const std::string& nome,
                                  const std::string& usuario, const std::string& email,
                                  const std::string& senha_hash, const char* perfil, const char* tag) {
  auto st = contas::InserirConta(tx, id, nome, usuario, email, senha_hash, perfil);
  if (st.ok()) return st;
  utils::Logf("%s insert usuario error: %s", tag, st.error().message.c_str());
  // The two login cases are told apart by exact error code before the broader test of ErroDeDado;
  // whatever matches none of them ends as the 500.
  if (st.error().code == contas::kCodigoConflito) return utils::Error::Conflict("usuário já existe");
  if (st.error().code == contas::kCodigoLoginReservado) return utils::Error::Conflict(contas::kTextoLoginReservado);
  if (ErroDeDado(st.error())) return utils::Error::Invalid("body inválido");
  return utils::Error::Internal("erro interno");
}

utils::Status AtualizarUsuarioConta(pqxx::transaction_base& tx, const std::string& id, const char* perfil,
                                    const std::optional<std::string>& nome, const std::optional<bool>& ativo,
                                    const char* tag) {
  auto st = contas::AtualizarConta(tx, id, perfil, nome, ativo);
  if (st.ok()) return st;
  utils::Logf("%s update usuarios error: %s", tag, st.error().message.c_str());
  if (ErroDeDado(st.error())) return utils::Error::Invalid("body inválido");
  return utils::Error::Internal("erro interno");
}

utils::Result<std::string> InserirAssinaturaUsuario(pqxx::transaction_base& tx, const std::string& usuario_id,
                                                    std::int32_t dias, const std::string& observacao,
                                                    const std::optional<std::string>& ator, const char* tag) {
  auto r = contas::IniciarAssinaturaConta(tx, usuario_id, dias, observacao, ator);
  if (r.ok()) return r;
  utils::Logf("%s insert assinatura error: %s", tag, r.error().message.c_str());
  if (ErroDeDado(r.error())) return utils::Error::Invalid("body inválido");
  return utils::Error::Internal("erro ao criar assinatura");
}

utils::Status RenovarAssinaturaUsuario(pqxx::transaction_base& tx, const std::string& usuario_id,
                                       std::int32_t dias, const std::string& observacao,
                                       const std::optional<std::string>& ator, const char* tag) {
  // Two layers come back: the outer result says whether the look-up worked, the optional inside it
  // whether a subscription was found. Only a look-up that worked and found none starts a new
  // subscription.
  auto achada = contas::UltimaAssinaturaConta(tx, usuario_id);
  if (!achada.ok()) {
    // The look-up's own failure counts as none: the insert then fails too.
    utils::Logf("%s insert assinatura error: %s", tag, achada.error().message.c_str());
    return utils::Error::Internal("erro ao criar assinatura");
  }
  if (!*achada) {
    auto nova = InserirAssinaturaUsuario(tx, usuario_id, dias, observacao, ator, tag);
    // The expiry text in nova is dropped, as this function returns only a status. A failure was
    // already logged and worded by InserirAssinaturaUsuario.
    if (!nova.ok()) return nova.error();
  } else {
    auto st = contas::RenovarAssinaturaConta(tx, **achada, dias, observacao, ator);
    if (!st.ok()) {
      utils::Logf("%s renovar assinatura error: %s", tag, st.error().message.c_str());
      if (ErroDeDado(st.error())) return utils::Error::Invalid("body inválido");
      return utils::Error::Internal("erro ao renovar assinatura");
    }
  }
  utils::Logf("%s assinatura renovada id=%s dias=%d", tag, usuario_id.c_str(), dias);
  return utils::Status::Ok();
}

utils::Status CancelarAssinaturasUsuario(pqxx::transaction_base& tx, const std::string& usuario_id,
                                         const std::string& observacao, const char* tag) {
  auto st = contas::CancelarAssinaturasConta(tx, usuario_id, observacao);
  if (!st.ok()) utils::Logf("%s cancel assinatura error: %s", tag, st.error().message.c_str());
  return st;
}

Response Handler::ExcluirContaPainel(Request& req, const ExclusaoConta& e) {
  auto id = pathID(req);
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido"));
  auto st = database::TxResult(*db, deadlineFor(req, std::chrono::seconds(4)), [&](pqxx::work& w) -> utils::Status {
    // Three outcomes: an error, false for no such account, which becomes the 404 text of e, or
    // true, after which the subscriptions are cancelled in the same transaction.
    auto feito = contas::ExcluirConta(w, *id, e.perfil);
    if (!feito.ok()) return feito.error();
    if (!*feito) return utils::Error::NotFound(e.nao_encontrado);
    return CancelarAssinaturasUsuario(w, *id, e.motivo, e.tag);
  });
  if (!st.ok()) return httpx::Fail(req, st.error());
  // Reached only when the transaction succeeded, so a refused or failed deletion leaves the
  // tunnels alone.
  contas::FecharTuneis(*id);
  utils::Logf("%s soft-delete id=%s", e.tag, id->c_str());
  return writeJSONData({{"message", e.mensagem}});
}

}  // namespace admin
