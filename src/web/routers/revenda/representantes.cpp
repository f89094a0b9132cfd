// The reseller's representatives: list, create (with initial credits and a
// first subscription), change (credit transfers both ways, renewals) and
// remove (the balance returns to the reseller).
#include <limits>

#include "internal/contas/contas.hpp"
#include "internal/contas/logins.hpp"
#include "internal/contas/revendas.hpp"
#include "internal/contas/senhas.hpp"
#include "internal/creditos/creditos.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/auth.hpp"
#include "web/routers/revenda/revenda.hpp"

namespace revenda {

namespace {

using painel::Json;
using painel::Ok;

// Fields are read with -kI64Max as the lower bound, one above the smallest int64_t, so a value can
// always be negated without overflow.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

void Logf(const char* what, const utils::Error& e) {
  utils::Logf("[revenda/afiliados] %s: %s", what, e.message.c_str());
}

// Transferivel admits moving a credits from the reseller to its
// representative (a above 0) or -a back (a below 0): the refusal text, or
// nothing when admitted. Both accounts are locked.
utils::Result<std::optional<std::string>> Transferivel(pqxx::work& tx, const std::string& revenda_id,
                                                       const std::string& representante_id, int64_t a) {
  // The side that gives must have the balance: a = 5 is checked against the reseller's credits, a
  // = -5 against 5 of the representative's. An error means the balance could not be read, which
  // callers must keep apart from a refusal text.
  if (a > 0) {
    auto info = creditos::GetCreditoInfo(tx, revenda_id, creditos::Conta::Revenda);
    if (!info.ok()) return info.error();
    return creditos::validarTransferencia(info->Saldo, a);
  }
  if (a < 0) {
    auto saldo = creditos::Saldo(tx, representante_id);
    if (!saldo.ok()) return saldo.error();
    // -a cannot overflow, because UpdateRepresentante does not accept the smallest int64_t.
    return creditos::validarTransferencia(*saldo, -a);
  }
  return std::optional<std::string>();
}

// Renovar renews the representative's subscription by the panel's policy,
// or starts one; the refusal when a step fails.
std::optional<utils::Error> Renovar(pqxx::work& tx, const contas::PoliticaConta& p, const std::string& revenda_id,
                                    const std::string& id, int32_t dias) {
  // Three cases follow: a subscription to renew, a failed read, and none yet, which starts a new
  // one credited to the reseller's id.
  auto atual = contas::UltimaAssinaturaConta(tx, p, id);
  if (atual.ok() && *atual) {
    if (auto st = contas::RenovarAssinaturaConta(tx, p, **atual, dias, "", std::nullopt); !st.ok()) {
      Logf("UpdateRepresentante renovar assinatura", st.error());
      return utils::Error::Internal("erro ao renovar assinatura");
    }
    return std::nullopt;
  }
  // Without this test a failed read would look like an account with no subscription and a second
  // one would be started.
  if (!atual.ok()) return utils::Error::Internal("erro interno");
  auto nova = contas::IniciarAssinaturaConta(tx, id, dias, "Renovação via painel revenda", revenda_id);
  if (!nova.ok()) {
    Logf("UpdateRepresentante nova assinatura", nova.error());
    return utils::Error::Internal("erro ao criar assinatura");
  }
  return std::nullopt;
}

}  // namespace

// True when the representative belongs to this reseller and its account is not marked deleted. It
// runs ahead of the write and holds no lock, so the writers test for deletion again once they have
// locked the row.
bool Handler::representanteBelongsTo(utils::Deadline dl, const std::string& id,
                                     const std::string& revenda_id) {
  auto r = db_->Run(dl, [&](pqxx::nontransaction& t) {
    return !t
                .exec_params("SELECT 1 FROM representantes r JOIN usuarios u ON u.id = r.id "
                             "WHERE r.id = $1 AND r.revenda_id = $2 AND u.deletado_em IS NULL",
                             id, revenda_id)
                .empty();
  });
  // A failed query counts as "does not belong", so a database error refuses access and never
  // grants it.
  return r.ok() && *r;
}

utils::Result<std::vector<Json>> Handler::queryRepresentantes(utils::Deadline dl,
                                                              const std::string& revenda_id) {
  auto r = db_->Run(dl, [&](pqxx::nontransaction& t) {
    std::vector<Json> out;
    // The rows are read by position, 0 for the id up to 14 for dias_restantes, so a column added
    // in the middle shifts every later index. The formatted date carries no alias on purpose of
    // the sort: ORDER BY criado_em then means the view's own column, whereas an alias of that name
    // would order the DD/MM/YYYY text by day.
    auto rows = t.exec_params(
        "SELECT id::text, nome, usuario, COALESCE(email, ''), ativo, saldo_creditos::bigint, "
        "total_recebido::bigint, total_consumido::bigint, COALESCE(limite_credito, 0)::bigint, "
        "COALESCE(uso_pct, 0)::int, total_clientes, to_char(criado_em, 'DD/MM/YYYY'), "
        "status_assinatura::text, assinatura_expira_em::text, dias_restantes "
        "FROM v_representantes_saldo WHERE revenda_id = $1 ORDER BY criado_em DESC",
        revenda_id);
    for (const auto& row : rows) {
      // The guard is per row: a value that does not convert is logged and drops that
      // representative alone. The object is appended last, so no half-filled entry gets into the
      // list.
      try {
        Json j;
        j["id"] = row[0].c_str();
        j["nome"] = row[1].c_str();
        j["login"] = row[2].c_str();
        j["email"] = row[3].c_str();
        j["status"] = row[4].as<bool>() ? "ativo" : "inativo";
        // The balance goes out under two names, creditos and saldo_creditos, and the limit below
        // likewise as limite and limite_credito; a change to one must be made to its twin.
        j["creditos"] = row[5].as<int64_t>();
        j["saldo_creditos"] = row[5].as<int64_t>();
        j["total_recebido"] = row[6].as<int64_t>();
        j["total_consumido"] = row[7].as<int64_t>();
        j["limite"] = row[8].as<int64_t>();
        j["limite_credito"] = row[8].as<int64_t>();
        j["usoPct"] = row[9].as<int>();
        j["clientes"] = row[10].as<int64_t>();
        j["criado_em"] = row[11].c_str();
        // c_str() gives an empty string for an SQL NULL, so NULL is tested first to reach the
        // client as a JSON null.
        j["assinatura_status"] = row[12].is_null() ? Json(nullptr) : Json(row[12].c_str());
        // The expiry date decides both members: without it the remaining days are null too,
        // whatever column 14 holds.
        if (row[13].is_null()) {
          j["assinatura_expira_em"] = nullptr;
          j["assinatura_dias_rest"] = nullptr;
        } else {
          j["assinatura_expira_em"] = painel::TimestampJSON(row[13].c_str());
          j["assinatura_dias_rest"] = database::Get<int>(row[14], 0);
        }
        out.push_back(std::move(j));
      } catch (const std::exception& e) {
        utils::Logf("[revenda/afiliados] queryRepresentantes scan: %s", e.what());
      }
    }
    return out;
  });
  if (!r.ok()) return r.error().Wrap("queryRepresentantes: ");
  return r;
}

httpx::Response Handler::ListRepresentantes(httpx::Request& req) {
  auto caller = painel::userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto rows = queryRepresentantes(painel::RouteDeadline(req, std::chrono::seconds(6)), caller->id);
  if (!rows.ok()) {
    Logf("ListRepresentantes", rows.error());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  Json a = Json::array();
  for (auto& x : *rows) a.push_back(std::move(x));
  return Ok(200, a);
}

// Creates the account, its representative row, an optional first subscription and an optional
// credit transfer in one transaction. The order before it matters: cheap checks on the body, then
// the account's turn, then the wait for a free account when credits move, then the password hash,
// and only then the transaction. All these steps share the deadline dl.
httpx::Response Handler::CreateRepresentante(httpx::Request& req) {
  auto caller = painel::userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto campos = httpx::Fields::Read(req);
  if (!campos) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  std::string nome = campos->BoundedText("nome", 100).value_or("");
  std::string usuario = campos->BoundedText("usuario", 50).value_or("");
  std::string senha = campos->BoundedText("senha", SIZE_MAX).value_or("");
  std::string email = campos->BoundedText("email", 254).value_or("");
  int64_t limite = campos->Int("limite_credito", -kI64Max, kI64Max).value_or(0);
  int64_t iniciais = campos->Int("creditos_iniciais", -kI64Max, kI64Max).value_or(0);
  // The bounds are exactly those of int32_t, computed in 64 bits, so the casts to int32_t further
  // down lose nothing. Zero or a negative number means no subscription.
  int64_t dias = campos->Int("dias_assinatura", -kI32Max - 1, kI32Max).value_or(0);
  if (!campos->ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  if (nome.empty() || usuario.empty() || senha.empty()) {
    return httpx::Fail(req, utils::Error::Invalid("nome, usuario e senha são obrigatórios"));
  }
  if (const std::size_t minima = contas::SenhaMinima("representante"); senha.size() < minima) {
    return httpx::Fail(req, utils::Error::Invalid(utils::Format("senha mínimo %zu caracteres", minima)));
  }
  // A negative amount is treated as none: -5 becomes 0, and the new account starts without a
  // transfer.
  const int64_t n = iniciais > 0 ? iniciais : 0;
  auto dl = painel::RouteDeadline(req, std::chrono::seconds(10));
  // The account's turn before the hash: a write its queue refuses costs none.
  auto vez = database::AccountWriteTurn(caller->id, dl);
  if (!vez.ok()) return painel::Escrita(req, dl, caller->id, 201, vez.error());
  // Needed only when credits move, since only then does the transaction lock the reseller's row.
  if (n > 0) {
    if (auto livre = creditos::EsperarContaLivre(*db_, dl, *vez); !livre.ok()) {
      return painel::Escrita(req, dl, caller->id, 201, livre.error());
    }
  }
  // Done before the transaction opens, so that no row stays locked while the hash is computed.
  auto hash = contas::HashDeEscrita(senha, dl);
  if (!hash.ok()) return httpx::Fail(req, utils::Error::Internal("erro ao processar senha"));

  const auto& politica = contas::ContaPelaRevenda();
  std::string novo_id;
  auto escrita = [&](pqxx::work& tx) -> utils::Result<Json> {
    // UpdateRepresentante passes the representative's id here; a new account has none yet, hence
    // nullopt. The test comes before the first insert.
    if (dias > 0 && !contas::AssinaturaCabe(tx, std::nullopt, static_cast<int32_t>(dias))) {
      return utils::Error::Invalid("body inválido");
    }
    if (n > 0) {
      // The lock precedes the balance read and holds until the transaction ends. Otherwise two
      // requests of 60 credits could both read a balance of 100 and both be admitted.
      if (!creditos::LockUsuario(tx, caller->id).ok()) return utils::Error::Internal("erro interno");
      auto info = creditos::GetCreditoInfo(tx, caller->id, creditos::Conta::Revenda);
      if (!info.ok()) {
        Logf("CreateRepresentante getCreditoInfo", info.error());
        return utils::Error::Internal("erro ao verificar créditos");
      }
      if (auto recusa = creditos::validarTransferencia(info->Saldo, n)) return utils::Error::PaymentRequired(*recusa);
    }
    auto u = contas::InserirConta(tx, politica,
                                  contas::ContaNova{"", nome, usuario, email, *hash, "representante", caller->id});
    if (!u.ok()) {
      // The e-mail test comes before the general conflict code, so that a taken e-mail is not
      // reported as a taken login.
      if (contas::EmailTomado(u.error())) return utils::Error::Conflict("e-mail já está em uso");
      if (u.error().code == contas::kCodigoConflito) return utils::Error::Conflict("login já existe");
      if (u.error().code == contas::kCodigoLoginReservado) {
        return utils::Error::Conflict(contas::kTextoLoginReservado);
      }
      Logf("CreateRepresentante usuarios", u.error());
      return utils::Error::Internal("erro interno");
    }
    // The new id ties the remaining writes together, as representantes and usuarios share it. It
    // lives outside the callback because the log line after the transaction needs it.
    novo_id = *u;
    if (auto rp = contas::InserirRepresentante(tx, novo_id, caller->id, limite); !rp.ok()) {
      Logf("CreateRepresentante representantes", rp.error());
      return utils::Error::Internal("erro interno");
    }
    if (dias > 0) {
      auto a = contas::IniciarAssinaturaConta(tx, novo_id, static_cast<int32_t>(dias),
                                              "Assinatura inicial via painel revenda", caller->id);
      if (!a.ok()) {
        Logf("CreateRepresentante assinatura", a.error());
        return utils::Error::Internal("erro ao registrar assinatura");
      }
    }
    if (n > 0) {
      // Counts the ledger entries written before a failure: 0 means the reseller's debit failed,
      // anything more that the representative's credit did. It only selects the message; either
      // way an error is returned.
      std::size_t gravadas = 0;
      if (auto st = creditos::BookCreditosIniciaisRepresentante(tx, caller->id, novo_id, usuario, n, &gravadas);
          !st.ok()) {
        Logf(gravadas == 0 ? "CreateRepresentante debito revenda" : "CreateRepresentante credito rep", st.error());
        return utils::Error::Internal(gravadas == 0 ? "erro ao debitar créditos da revenda"
                                                    : "erro ao creditar representante");
      }
    }
    Json j;
    j["id"] = novo_id;
    j["status"] = "criado";
    // Reports the amount after negatives were turned into 0, not the number the client sent.
    j["creditos_transferidos"] = n;
    j["assinatura_criada"] = dias > 0;
    return j;
  };
  // Without credits to transfer the reseller's row is not locked.
  auto opcoes = n > 0 ? creditos::EscritaDaConta(*vez) : database::AccountWrite(*vez);
  auto feito_tx = database::TxResult(*db_, dl, escrita, opcoes);
  auto resp = painel::Escrita(req, dl, caller->id, 201, feito_tx);
  // The status is set to 201 only for a finished write, so refused or failed creations are not
  // logged as created.
  if (resp.status == 201) {
    utils::Logf("[revenda/afiliados] representante criado id=%s transferencia=%lld assinatura_dias=%lld",
                novo_id.c_str(), static_cast<long long>(n), static_cast<long long>(dias));
  }
  return resp;
}

// Common start of UpdateRepresentante and DeleteRepresentante: yields either the caller, the
// checked id and a deadline, or the response to send back at once.
std::variant<Handler::Alvo, httpx::Response> Handler::representanteDoChamador(httpx::Request& req) {
  auto caller = painel::userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto id = utils::ParseUUID(req.PathValue("id"));
  // Set once and carried along in Alvo, so the ownership query and the later write draw on the
  // same 8 seconds.
  auto dl = painel::RouteDeadline(req, std::chrono::seconds(8));
  // A malformed id, an unknown one and another reseller's representative get the same answer, so
  // the reply does not tell whether an account exists. The parse test comes first because *id
  // needs a value.
  if (!id || !representanteBelongsTo(dl, *id, caller->id)) {
    return httpx::Fail(req, utils::Error::NotFound("não encontrado"));
  }
  return Alvo{std::move(*caller), std::move(*id), dl};
}

// Changes any mix of name, active flag, password, limit, credits and subscription, all in one
// transaction. What needs no lock is settled first: the body, the password rule, the account's
// turn and the hash. Inside, the checks on credits and subscription length come before the first
// write.
httpx::Response Handler::UpdateRepresentante(httpx::Request& req) {
  auto alvo = representanteDoChamador(req);
  if (auto* r = std::get_if<httpx::Response>(&alvo)) return std::move(*r);
  // The three names refer into alvo, which therefore has to live until the method returns.
  const auto& [caller, id, dl] = std::get<Alvo>(alvo);
  auto campos = httpx::Fields::Read(req);
  if (!campos) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto nome = campos->BoundedText("nome", 100);
  auto ativo = campos->Bool("ativo");
  auto senha = campos->BoundedText("senha", SIZE_MAX);
  auto limite = campos->Int("limite_credito", -kI64Max, kI64Max);
  // The sign gives the direction: above 0 moves credits to the representative, below 0 takes them
  // back, and an absent field means 0 and books nothing.
  const int64_t a = campos->Int("ajuste_creditos", -kI64Max, kI64Max).value_or(0);
  // Only a number above 0 renews; zero and negative values pass the range check and then have no
  // effect.
  const int64_t dias = campos->Int("renovar_dias", -kI32Max - 1, kI32Max).value_or(0);
  if (!campos->ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // A new password: the representative role's rule first; its hash once the
  // account's turn came, before any lock.
  if (senha && senha->size() < contas::SenhaMinima("representante")) {
    return httpx::Fail(req, utils::Error::Invalid(
                                utils::Format("senha mínimo %zu caracteres", contas::SenhaMinima("representante"))));
  }
  auto vez = database::AccountWriteTurn(caller.id, dl);
  if (!vez.ok()) return painel::Escrita(req, dl, caller.id, 200, vez.error());
  std::optional<contas::SenhaNova> nova_senha;
  // Only a password change waits here and hashes; other changes go straight to the transaction
  // with the turn already held.
  if (senha) {
    if (auto livre = creditos::EsperarContaLivre(*db_, dl, *vez); !livre.ok()) {
      return painel::Escrita(req, dl, caller.id, 200, livre.error());
    }
    auto h = contas::PrepararSenha("representante", *senha, dl);
    if (!h.ok()) {
      Logf("UpdateRepresentante hash", h.error());
      return httpx::Fail(req, utils::Error::Internal("erro ao processar senha"));
    }
    nova_senha = std::move(*h);
  }

  const auto& politica = contas::ContaPelaRevenda();
  auto escrita = [&](pqxx::work& tx) -> utils::Result<Json> {
    // Reseller first, then the representative; then make sure it is still ours.
    if (!creditos::LockUsuario(tx, caller.id).ok()) return utils::Error::Internal("erro interno");
    // DeleteRepresentante takes these two locks in the same order. Reversing it in one of them
    // would let two requests each hold one row and wait for the other.
    auto rep = creditos::LockUsuario(tx, id);
    if (!rep.ok()) return utils::Error::Internal("erro interno");
    if (!rep->existe || rep->deletado) return utils::Error::NotFound("não encontrado");
    // Relies on both locks taken above, so the balance that is checked is still the one the
    // booking meets further down. An error becomes an internal error, a text the refusal for lack
    // of credits.
    if (auto r = Transferivel(tx, caller.id, id, a); !r.ok()) {
      Logf("UpdateRepresentante getCreditoInfo", r.error());
      return utils::Error::Internal("erro ao verificar créditos");
    } else if (*r) {
      return utils::Error::PaymentRequired(**r);
    }
    // Tested ahead of the updates, so a term that does not fit is refused before anything is
    // written.
    if (dias > 0 && !contas::AssinaturaCabe(tx, id, static_cast<int32_t>(dias))) {
      return utils::Error::Invalid("body inválido");
    }
    // nome and ativo are passed as optionals, so a field absent from the body arrives as nullopt
    // rather than as an empty name or false.
    if (auto st = contas::AtualizarConta(tx, politica, id, "representante", nome, ativo); !st.ok()) {
      Logf("UpdateRepresentante usuarios", st.error());
      return utils::Error::Internal("erro interno");
    }
    if (auto st = contas::AtualizarRepresentante(tx, id, limite); !st.ok()) {
      Logf("UpdateRepresentante limite", st.error());
      return utils::Error::Internal("erro interno");
    }
    if (nova_senha) {
      // Every web session of the representative ends with the change.
      auto r = contas::GravarSenha(tx, id, *nova_senha);
      // The account was found under the lock, so a result of false is treated as a failure as
      // well; only a real error has a message to log.
      if (!r.ok() || !*r) {
        if (!r.ok()) Logf("UpdateRepresentante senha", r.error());
        return utils::Error::Internal("erro interno");
      }
    }
    if (a != 0) {
      // a goes in with its sign, so this one call books both directions.
      if (auto st = creditos::BookAjusteRepresentante(tx, caller.id, id, a); !st.ok()) {
        Logf("UpdateRepresentante ledger", st.error());
        return utils::Error::Internal("erro ao lançar créditos");
      }
    }
    if (dias > 0) {
      // Renovar gives back an error to return, or nothing when the subscription was renewed or
      // started.
      if (auto r = Renovar(tx, politica, caller.id, id, static_cast<int32_t>(dias)); r) return *r;
    }
    Json j;
    j["status"] = "atualizado";
    return j;
  };
  // Uses the credit write options even when a is 0, because this transaction locks the reseller's
  // row in every case, unlike a creation without credits.
  auto feito_tx = database::TxResult(*db_, dl, escrita, creditos::EscritaDaConta(*vez));
  auto resp = painel::Escrita(req, dl, caller.id, 200, feito_tx);
  // Runs only after the write succeeded, so a failed change does not cut the connections of an
  // account that is still active. An absent "ativo" leaves them open; only an explicit false
  // closes them.
  if (resp.status == 200 && ativo && !*ativo) contas::FecharTuneis(id);
  return resp;
}

// Removes the representative and returns its whole balance to the reseller in one transaction, so
// the account cannot vanish while its credits stay behind.
httpx::Response Handler::DeleteRepresentante(httpx::Request& req) {
  auto alvo = representanteDoChamador(req);
  if (auto* r = std::get_if<httpx::Response>(&alvo)) return std::move(*r);
  const auto& [caller, id, dl] = std::get<Alvo>(alvo);
  // Kept outside the callback because the log line after the transaction reports the returned
  // amount.
  int64_t s = 0;
  auto escrita = [&](pqxx::work& tx) -> utils::Result<Json> {
    if (!creditos::LockUsuario(tx, caller.id).ok()) return utils::Error::Internal("erro interno");
    auto rep = creditos::LockUsuario(tx, id);
    if (!rep.ok()) return utils::Error::Internal("erro interno");
    if (!rep->existe || rep->deletado) return utils::Error::NotFound("não encontrado");
    // Read under the representative's lock and before the account is removed, so the amount
    // returned is the final balance.
    auto saldo = creditos::Saldo(tx, id);
    if (!saldo.ok()) return utils::Error::Internal("erro interno");
    s = *saldo;
    auto feito = contas::ExcluirConta(tx, contas::ContaPelaRevenda(), id, "representante", "");
    if (!feito.ok()) {
      Logf("DeleteRepresentante", feito.error());
      return utils::Error::Internal("erro interno");
    }
    // false means there was no account left to remove; returning here keeps the credits from being
    // booked back.
    if (!*feito) return utils::Error::NotFound("não encontrado");
    std::size_t gravadas = 0;
    // gravadas tells the failing side as in CreateRepresentante, with the roles swapped: here the
    // representative is debited first and the reseller credited second.
    if (auto st = creditos::BookEstornoExclusaoRepresentante(tx, caller.id, id, s, &gravadas); !st.ok()) {
      Logf(gravadas == 0 ? "DeleteRepresentante debito rep" : "DeleteRepresentante credito revenda", st.error());
      return utils::Error::Internal(gravadas == 0 ? "erro ao estornar créditos do representante"
                                                  : "erro ao devolver créditos à revenda");
    }
    Json j;
    j["status"] = "removido";
    j["creditos_estorno"] = s;
    return j;
  };
  // Takes the caller's id instead of a turn obtained beforehand, as there is no password to hash
  // before the transaction.
  auto feito_tx = database::TxResult(*db_, dl, escrita, creditos::EscritaDaConta(caller.id));
  auto resp = painel::Escrita(req, dl, caller.id, 200, feito_tx);
  if (resp.status == 200) {
    // Comes after the successful write for the same reason as in UpdateRepresentante, but without
    // a condition on the active flag.
    contas::FecharTuneis(id);
    utils::Logf("[revenda/afiliados] representante removido id=%s estorno_creditos=%lld",
                id.c_str(), static_cast<long long>(s));
  }
  return resp;
}

}  // namespace revenda
