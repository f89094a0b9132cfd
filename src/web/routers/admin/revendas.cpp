// Resellers: list, read, create, update, soft delete.
#include "database/tx.hpp"
#include "internal/contas/contas.hpp"
#include "internal/contas/senhas.hpp"
#include "internal/creditos/creditos.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/uuid.hpp"
#include "web/routers/admin/assinaturas.hpp"
#include "web/routers/admin/contas_painel.hpp"
#include "web/routers/admin/handler.hpp"

namespace admin {

namespace {

// Prefixes the log lines written here and is also passed to the shared account helpers, so their
// lines carry the same tag.
constexpr const char* kTag = "[admin/revendas]";
constexpr std::int64_t kLimitePadrao = 5000;

// Starts from the members ContaJSON gives to an account and lays the reseller's figures over them;
// update() replaces a member that has the same key. Balance and credit limit each go out under two
// names, so a change to one must be made to its twin. The counts are added only when `contagens`
// is true: the list asks for them, the single read does not.
nlohmann::json RevendaJSON(const contas::Revenda& r, bool contagens) {
  nlohmann::json o = ContaJSON(r);
  o.update({{"saldo_creditos", r.saldo},
            {"creditos", r.saldo},
            {"total_recebido", r.recebido},
            {"total_consumido", r.consumido},
            {"limite_credito", r.limite_credito},
            {"limite", r.limite_credito},
            {"diasBonus", r.dias_bonus},
            {"usoPct", r.uso_pct}});
  assinaturaInfo::De(r.assinatura).toMap(o);
  if (contagens) {
    o["clientes"] = r.clientes;
    o["reps"] = r.representantes;
  }
  return o;
}

}  // namespace

Response Handler::ListRevendas(Request& req) {
  // Only logs the text it is given and returns nothing, so it cannot by itself turn the list into
  // a failure.
  auto ruim = [](const std::string& e) { utils::Logf("%s scan error: %s", kTag, e.c_str()); };
  auto revendas = database::RunResult(*db, deadlineFor(req, std::chrono::seconds(6)),
                                      [&](pqxx::nontransaction& t) { return contas::ListarRevendas(t, ruim); });
  if (!revendas.ok()) {
    utils::Logf("%s list error: %s", kTag, revendas.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  // Made an array up front so that a database without resellers answers an empty list and not
  // null.
  auto out = nlohmann::json::array();
  for (const auto& r : *revendas) out.push_back(RevendaJSON(r, true));
  return writeJSONData(out);
}

Response Handler::GetRevenda(Request& req) {
  auto id = pathID(req);
  if (!id) return httpx::Fail(req, utils::Error::Invalid("ID inválido"));
  auto revenda = database::RunResult(*db, deadlineFor(req, std::chrono::seconds(4)),
                                     [&](pqxx::nontransaction& t) { return contas::LerRevenda(t, *id); });
  // Two layers are unwrapped here: ok() says whether the query ran, and the inner value whether a
  // reseller was found. The order matters, since the inner value may be read only after ok(). Both
  // cases give the same 404.
  if (!revenda.ok() || !*revenda) return httpx::Fail(req, utils::Error::NotFound("revenda não encontrada"));
  auto o = RevendaJSON(**revenda, false);
  // The answer carries the id as parsed from the path, replacing what ContaJSON may have put under
  // that key.
  o["id"] = *id;
  return writeJSONData(o);
}

// Works in three stages: the body is read and checked, then the hash and the id are made, and last
// one transaction writes the user, the reseller, its subscription and the optional opening
// credits. The early stages write nothing, so a refusal there leaves no trace in the database.
Response Handler::CreateRevenda(Request& req) {
  auto corpo = httpx::Fields::Read(req);
  if (!corpo) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  const auto [nome, usuario, senha, email] = LerNovaConta(*corpo);
  std::int64_t limite = corpo->Int64("limite_credito").value_or(0);
  std::int32_t dias_bonus = corpo->Int32("dias_bonus").value_or(0);
  std::int32_t duracao = corpo->Int32("duracao_dias").value_or(0);
  std::int64_t creditos = corpo->Int64("creditos_iniciais").value_or(0);
  std::string observacao = corpo->Text("observacao").value_or("");
  // Asked once, after the last member has been read, so that it answers for all of them. The
  // defaults above would otherwise hide a member that could not be read.
  if (!corpo->ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  if (nome.empty() || usuario.empty() || senha.empty()) {
    return httpx::Fail(req, utils::Error::Invalid("nome, usuario e senha são obrigatórios"));
  }
  if (const std::size_t minima = contas::SenhaMinima("revenda"); senha.size() < minima) {
    return httpx::Fail(req, utils::Error::Invalid(utils::Format("senha precisa ter mínimo %zu caracteres", minima)));
  }
  // An absent duration became 0 above, so it gets the same refusal as an explicit 0 or a negative
  // one.
  if (duracao < 1) {
    return httpx::Fail(req, utils::Error::Invalid("duracao_dias é obrigatório e deve ser maior que zero"));
  }
  // An absent, zero or negative limit becomes the default: -10 is stored as 5000, while 1 stays 1.
  if (limite <= 0) limite = kLimitePadrao;

  // Hashing is slow by design, so it is done before the transaction opens and holds no connection
  // or row lock meanwhile.
  auto hash = contas::HashDeEscrita(senha, req.deadline);
  if (!hash.ok()) return httpx::Fail(req, utils::Error::Internal("erro interno"));
  auto id = utils::NewUUID();
  if (!id.ok()) return httpx::Fail(req, utils::Error::Internal("erro interno"));
  auto ator = adminIDFromRequest(req);

  auto expira = database::TxResult(*db, deadlineFor(req, std::chrono::seconds(8)), [&](pqxx::work& w)
                                                                                        -> utils::Result<std::string> {
    // An error returned from any step abandons the transaction, so no user is left without its
    // reseller row or subscription.
    auto st = InserirUsuarioConta(w, *id, nome, usuario, email, *hash, "revenda", kTag);
    if (!st.ok()) return st.error();
    auto rv = contas::InserirRevenda(w, *id, limite, dias_bonus);
    if (!rv.ok()) {
      utils::Logf("%s insert revenda error: %s", kTag, rv.error().message.c_str());
      return utils::Error::Internal("erro interno");
    }
    // The expiry text that comes back is the value of the whole transaction. An empty note gets a
    // default text for the subscription only; the credit entry below receives the note as sent.
    auto exp = InserirAssinaturaUsuario(w, *id, duracao,
                                        observacao.empty() ? "Assinatura criada junto com a revenda" : observacao,
                                        ator, kTag);
    if (!exp.ok()) return exp.error();
    // Zero or less books no entry at all.
    if (creditos > 0) {
      auto b = creditos::BookCreditosIniciaisRevenda(w, *id, creditos, observacao);
      if (!b.ok()) {
        utils::Logf("%s insert creditos_iniciais error: %s", kTag, b.error().message.c_str());
        return utils::Error::Internal("erro ao lançar créditos iniciais");
      }
    }
    return exp;
  });
  // Errors built inside the transaction already have the wording for the client; the database
  // detail of the reseller and credit steps went to the log there.
  if (!expira.ok()) return httpx::Fail(req, expira.error());
  utils::Logf("%s criada id=%s usuario=%s duracao=%dd expira=%s", kTag, id->c_str(), usuario.c_str(), duracao,
              expira->c_str());
  return writeCreated({{"id", *id},
                       {"message", "revenda criada"},
                       {"expira_em", *expira},
                       {"creditos_iniciais", creditos}});
}

Response Handler::UpdateRevenda(Request& req) {
  // The reseller's own members: its cap, bonus days and a credit adjustment.
  auto ler = [](httpx::Fields& corpo, const std::string& observacao) -> PassoConta {
    // Kept as optionals so that an absent member stays distinct from an explicit 0. Unlike
    // creation, no default limit is filled in here.
    auto limite = corpo.Int64("limite_credito");
    auto dias_bonus = corpo.Int32("dias_bonus");
    auto ajuste = corpo.Int64("creditos_adicionar");
    // Reading and writing are split: `ler` takes the members from the body, and the step it
    // returns runs later with a transaction. It must capture by value, because the locals above
    // are gone by then; the note is copied too.
    return [=](pqxx::work& w, const std::string& id) -> utils::Status {
      auto rv = contas::AtualizarRevenda(w, id, limite, dias_bonus);
      if (!rv.ok()) {
        utils::Logf("%s update revendas error: %s", kTag, rv.error().message.c_str());
        return utils::Error::Internal("erro interno");
      }
      // A negative adjustment is booked as well: -50 reaches the ledger call, while 0 or an absent
      // member books nothing. An error here also abandons the update of the reseller row above.
      if (ajuste && *ajuste != 0) {
        auto b = creditos::BookAjusteAdmin(w, id, *ajuste, observacao);
        if (!b.ok()) {
          utils::Logf("%s ledger error: %s", kTag, b.error().message.c_str());
          return utils::Error::Internal("erro ao lançar créditos");
        }
      }
      return utils::Status::Ok();
    };
  };
  return AtualizarContaPainel(*this, req,
                              {"revenda", "revenda não encontrada", kTag, "revenda atualizada", std::chrono::seconds(8)},
                              ler);
}

// Supplies only the role, the texts and the log tag; the removal itself is done by the helper for
// panel accounts.
Response Handler::DeleteRevenda(Request& req) {
  return ExcluirContaPainel(req, {"revenda", "revenda não encontrada", "Revenda removida pelo admin", kTag,
                                  "revenda removida"});
}

}  // namespace admin
