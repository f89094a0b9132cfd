// Representatives: list (optionally of one reseller), read, create, update,
// soft delete. The administrator moves no credits here.
#include "database/tx.hpp"
#include "internal/contas/contas.hpp"
#include "internal/contas/senhas.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/auth.hpp"
#include "web/routers/admin/assinaturas.hpp"
#include "web/routers/admin/contas_painel.hpp"
#include "web/routers/admin/handler.hpp"

namespace admin {

namespace {

constexpr const char* kTag = "[admin/representantes]";

// Starts from the account fields that ContaJSON gives and adds the representative's own and the
// subscription's to the same object. nome_revenda adds the reseller's name: the list passes true,
// the single read false.
nlohmann::json RepresentanteJSON(const contas::Representante& r, bool nome_revenda) {
  nlohmann::json o = ContaJSON(r);
  o.update({{"revenda_id", r.revenda_id},
            {"total_clientes", r.total_clientes},
            {"saldo_creditos", r.saldo},
            {"limite_credito", r.limite_credito},
            {"usoPct", r.uso_pct}});
  assinaturaInfo::De(r.assinatura).toMap(o);
  if (nome_revenda) o["revenda_nome"] = r.revenda_nome;
  return o;
}

}  // namespace

Response Handler::ListRepresentantes(Request& req) {
  // Empty means no filter, so representatives of all resellers are listed. A filter that was sent
  // but is not a UUID is refused below, rather than being dropped and widening the list.
  std::optional<std::string> revenda;
  std::string filtro = httpx::QueryValue(req, "revenda_id");
  if (!filtro.empty()) {
    revenda = utils::ParseUUID(filtro);
    if (!revenda) return httpx::Fail(req, utils::Error::Invalid("revenda_id inválido"));
  }
  // Passed to ListarRepresentantes to report errors; it logs the text and nothing else.
  auto ruim = [](const std::string& e) { utils::Logf("%s scan error: %s", kTag, e.c_str()); };
  auto reps = database::RunResult(*db, deadlineFor(req, std::chrono::seconds(6)), [&](pqxx::nontransaction& t) {
    return contas::ListarRepresentantes(t, revenda, ruim);
  });
  if (!reps.ok()) {
    utils::Logf("%s list error: %s", kTag, reps.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  auto out = nlohmann::json::array();
  for (const auto& r : *reps) out.push_back(RepresentanteJSON(r, true));
  return writeJSONData(out);
}

Response Handler::GetRepresentante(Request& req) {
  auto id = pathID(req);
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido"));
  auto rep = database::RunResult(*db, deadlineFor(req, std::chrono::seconds(4)),
                                 [&](pqxx::nontransaction& t) { return contas::LerRepresentante(t, *id); });
  // A failed read and a missing representative get the same answer; ok() goes first because the
  // optional can be opened only on success.
  if (!rep.ok() || !*rep) return httpx::Fail(req, utils::Error::NotFound("representante não encontrado"));
  return writeJSONData(RepresentanteJSON(**rep, false));
}

// Checks the whole body first, then prepares the hash and id, and only then opens a transaction
// that inserts the account, the representative and the subscription. A late failure therefore
// cannot leave an account without its other rows.
Response Handler::CreateRepresentante(Request& req) {
  auto corpo = httpx::Fields::Read(req);
  if (!corpo) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // The names bind by position, so their order must follow the members of what LerNovaConta
  // returns; a swap between text fields would still compile.
  const auto [nome, usuario, senha, email] = LerNovaConta(*corpo);
  std::string revenda_texto = corpo->Text("revenda_id").value_or("");
  std::int32_t duracao = corpo->Int32("duracao_dias").value_or(0);
  std::string observacao = corpo->Text("observacao").value_or("");
  // Placed after the last read so that it covers LerNovaConta's fields as well as the three read
  // here.
  if (!corpo->ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  if (nome.empty() || usuario.empty() || senha.empty() || revenda_texto.empty()) {
    return httpx::Fail(req, utils::Error::Invalid("nome, usuario, senha e revenda_id são obrigatórios"));
  }
  // The minimum is looked up by role and kept in one variable, so the check and the message cannot
  // disagree.
  if (const std::size_t minima = contas::SenhaMinima("representante"); senha.size() < minima) {
    return httpx::Fail(req, utils::Error::Invalid(utils::Format("senha precisa ter mínimo %zu caracteres", minima)));
  }
  // An absent duration was turned into 0 above and is refused here together with negative ones;
  // the shortest accepted is 1.
  if (duracao < 1) {
    return httpx::Fail(req, utils::Error::Invalid("duracao_dias é obrigatório e deve ser maior que zero"));
  }
  auto revenda = utils::ParseUUID(revenda_texto);
  if (!revenda) return httpx::Fail(req, utils::Error::Invalid("revenda_id inválido"));

  // Done before the transaction opens, so the time spent hashing does not hold it open.
  auto hash = contas::HashDeEscrita(senha, req.deadline);
  if (!hash.ok()) return httpx::Fail(req, utils::Error::Internal("erro interno"));
  auto id = utils::NewUUID();
  if (!id.ok()) return httpx::Fail(req, utils::Error::Internal("erro interno"));
  auto ator = adminIDFromRequest(req);

  // The callback returns the expiry text on success. An error returned at any step skips the
  // remaining inserts and reaches the client unchanged, which is why the raw database text is
  // logged here and replaced with a plain message.
  auto expira = database::TxResult(*db, deadlineFor(req, std::chrono::seconds(6)), [&](pqxx::work& w)
                                                                                        -> utils::Result<std::string> {
    // The account goes in first because the two later inserts carry the same id.
    auto st = InserirUsuarioConta(w, *id, nome, usuario, email, *hash, "representante", kTag);
    if (!st.ok()) return st.error();
    auto rp = contas::InserirRepresentante(w, *id, *revenda);
    if (!rp.ok()) {
      utils::Logf("%s insert representante error: %s", kTag, rp.error().message.c_str());
      // A revenda_id of no reseller (foreign key).
      if (rp.error().code == "23503") return utils::Error::Invalid("revenda_id inválido");
      return utils::Error::Internal("erro interno");
    }
    // The last insert supplies the callback's result, which becomes expira. An empty note is
    // replaced with a fixed text, so the subscription gets a description either way.
    return InserirAssinaturaUsuario(
        w, *id, duracao, observacao.empty() ? "Assinatura criada junto com o representante" : observacao, ator, kTag);
  });
  if (!expira.ok()) return httpx::Fail(req, expira.error());
  utils::Logf("%s criado id=%s revenda=%s duracao=%dd expira=%s", kTag, id->c_str(), revenda->c_str(), duracao,
              expira->c_str());
  return writeCreated({{"id", *id}, {"message", "representante criado"}, {"expira_em", *expira}});
}

Response Handler::UpdateRepresentante(Request& req) {
  // The steps live in AtualizarContaPainel; this handler supplies only the role, texts, log tag
  // and time budget. The braces are filled by position, so their order matters: several neighbours
  // are plain strings and a swap would compile.
  return AtualizarContaPainel(*this, req,
                              {"representante", "representante não encontrado", kTag, "representante atualizado",
                               std::chrono::seconds(6)},
                              nullptr);
}

Response Handler::DeleteRepresentante(Request& req) {
  // Delegates like the update, but with a different set of values: the third text is the reason
  // for the removal, and no time budget is given.
  return ExcluirContaPainel(req, {"representante", "representante não encontrado",
                                  "Representante removido pelo admin", kTag, "representante removido"});
}

}  // namespace admin
