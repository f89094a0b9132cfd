// The panels' client operations: list, read, create, change and remove the
// caller's end clients against the caller's credit balance.
//
// Every write locks the caller's usuarios row, then the client's (the
// client's last), re-checks that the client is live under that lock and
// reads its limit there: a reseller and its representative acting on the
// same client run one after the other, so a removal refunds exactly the
// limit left by a lowering that committed before it.
#include "internal/contas/contas.hpp"
#include "internal/contas/senhas.hpp"
#include "internal/creditos/creditos.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/auth.hpp"
#include "web/routers/painel/painel.hpp"

namespace painel {

namespace {

// The refusal of an error of the client-account rule set; any other error
// is logged and answered as a fault.
utils::Error FalhaDaConta(const Policy& p, const char* step, const utils::Error& e) {
  // Recusar tells a refusal the user may read, which keeps its own status and text, from an
  // unexpected error. The detail of the latter goes to the log, and the caller sees a generic
  // message.
  if (auto r = contas::Recusar(e, "login já existe")) return utils::Error::Of(httpx::KindOf(r->status), r->texto);
  utils::Logf("%s %s: %s", p.tag.c_str(), step, e.message.c_str());
  return utils::Error::Internal("erro interno");
}

// True for a query that succeeded and returned a non-null true. An error, an empty result and SQL
// NULL all count as false, so the range checks below refuse what they cannot confirm. After a
// failed query PostgreSQL rejects further statements in that transaction, so a caller has to leave
// it with an error, as both callers do.
bool True(const utils::Result<pqxx::result>& r) {
  return r.ok() && !r->empty() && !(*r)[0][0].is_null() && (*r)[0][0].as<bool>();
}

// A new subscription of `dias` calendar days from now ends before year 10000.
bool CreationExpiryInRange(pqxx::work& tx, int32_t dias) {
  // A very large `dias` makes PostgreSQL fail with a timestamp out of range instead of comparing;
  // True turns that into false as well, so it is refused like any other late expiry.
  return True(Exec(tx, "SELECT now()::timestamp + make_interval(days => $1) < '10000-01-01'", dias));
}

// A renewal of the client's latest active subscription ends before year 10000.
bool RenewalExpiryInRange(pqxx::work& tx, const std::string& id, int32_t dias) {
  // The days count from the later of now and the current expiry. With 5 days left, adding 30 is
  // tested at 35 days from now; with a subscription that lapsed 10 days ago, or none, it is tested
  // at 30.
  return True(Exec(tx,
                   "SELECT GREATEST(now()::timestamp, COALESCE((SELECT max(expira_em) FROM "
                   "assinaturas_clientes WHERE cliente_id = $1 AND ativo), now()::timestamp)) + "
                   "make_interval(days => $2) < '10000-01-01'",
                   id, dias));
}

}  // namespace

// Builds the JSON rows for both the list and the single read. Without `cliente_id` it returns the
// owner's live clients, newest first; with it, at most that one client.
utils::Result<std::vector<Json>> Painel::queryClientes(utils::Deadline dl, const std::string& dono,
                                                       const std::optional<std::string>& cliente_id) {
  auto r = db_->Run(dl, [&](pqxx::nontransaction& t) {
    std::vector<Json> out;
    // The LEFT JOINs keep clients that have no plan or no subscription. The lateral subquery picks
    // one row, the latest active expiry, so a client with several subscriptions is still listed
    // once. Both variants of the condition mention $2, because the same two parameters are bound
    // either way.
    auto rows = t.exec_params(
        "SELECT u.id::text, u.nome, u.usuario, COALESCE(u.email, ''), p.nome, " +
            contas::SQLMicros("a.expira_em") +
            ", u.ativo, (SELECT count(*) FROM sessoes s WHERE s.usuario_id = c.id AND s.ativa), "
            "c.limite_conexoes, c.criado_por_tipo::text, to_char(u.criado_em, 'DD/MM/YYYY') "
            "FROM clientes c JOIN usuarios u ON u.id = c.id "
            "LEFT JOIN planos p ON p.id = c.plano_id "
            "LEFT JOIN LATERAL (SELECT expira_em FROM assinaturas_clientes WHERE cliente_id = c.id "
            "AND ativo ORDER BY expira_em DESC LIMIT 1) a ON true "
            "WHERE u.deletado_em IS NULL AND " +
            OwnedCondition() + (cliente_id ? " AND c.id = $2" : " AND $2::uuid IS NULL") +
            " ORDER BY u.criado_em DESC",
        dono, cliente_id);
    // One instant for the whole list, so that rows with equal expiries cannot get different
    // statuses within one answer.
    const auto agora = contas::Clock::now();
    for (const auto& row : rows) {
      // A row whose values cannot be converted is logged and skipped, and the rest of the list is
      // still returned.
      try {
        std::optional<contas::Instante> expira;
        if (!row[5].is_null()) expira = contas::InstanteDeMicros(row[5].as<int64_t>());
        Json j;
        j["id"] = row[0].c_str();
        j["nome"] = row[1].c_str();
        j["login"] = row[2].c_str();
        j["email"] = row[3].c_str();
        j["plano"] = row[4].is_null() ? "Sem plano" : row[4].c_str();
        j["expiracao"] = expira ? contas::DataBR(*expira) : "";
        j["status"] = contas::statusCliente(row[6].as<bool>(), expira, agora,
                                            contas::Limites::Inclusivos);
        // Active sessions over the limit: 2 sessions with a limit of 5 read "2/5".
        j["conexoes"] = utils::Format("%lld/%d", row[7].as<long long>(), row[8].as<int>());
        if (policy_.show_criado_por) j["criado_por"] = row[9].c_str();
        j["criado_em"] = row[10].c_str();
        out.push_back(std::move(j));
      } catch (const std::exception& e) {
        utils::Logf("%s queryClientes scan: %s", policy_.tag.c_str(), e.what());
      }
    }
    return out;
  });
  if (!r.ok()) return r.error().Wrap("queryClientes: ");
  return r;
}

httpx::Response Painel::ListClientes(httpx::Request& req) {
  auto caller = userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto rows = queryClientes(RouteDeadline(req, std::chrono::seconds(6)), caller->id);
  if (!rows.ok()) {
    utils::Logf("%s ListClientes: %s", policy_.tag.c_str(), rows.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  Json a = Json::array();
  for (auto& x : *rows) a.push_back(std::move(x));
  return Ok(200, a);
}

// Ownership check and row query share one deadline of six seconds.
httpx::Response Painel::GetCliente(httpx::Request& req) {
  auto caller = userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto dl = RouteDeadline(req, std::chrono::seconds(6));
  const std::string id = req.PathValue("id");
  auto canon = utils::ParseUUID(id);
  // A malformed id, another account's client and a failed ownership query all get the same 404, so
  // the answer does not tell whether the id exists.
  if (!canon || !clienteBelongsTo(dl, *canon, caller->id)) {
    return httpx::Fail(req, utils::Error::NotFound("não encontrado"));
  }
  auto rows = queryClientes(dl, caller->id, *canon);
  if (!rows.ok()) return httpx::Fail(req, utils::Error::Internal("erro interno"));
  // The row answers only to its exact id text: an upper-case path id finds none.
  for (auto& row : *rows) {
    if (row["id"] == id) return Ok(200, row);
  }
  return httpx::Fail(req, utils::Error::NotFound("não encontrado"));
}

// Validates the body first, then waits for the account's turn, then hashes the password and last
// opens the transaction. Cheap refusals thus come before the expensive hash, and the hash is done
// before any row is locked.
httpx::Response Painel::CreateCliente(httpx::Request& req) {
  auto caller = userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto body = req.Body();
  if (!body.ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto c = contas::DecodificarCriacao(*body);
  if (!c.ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  if (c->Nome.empty() || c->Usuario.empty() || c->Senha.empty()) {
    return httpx::Fail(req, utils::Error::Invalid("nome, usuario e senha são obrigatórios"));
  }
  if (const std::size_t minima = contas::SenhaMinima("cliente"); c->Senha.size() < minima) {
    return httpx::Fail(req, utils::Error::Invalid(utils::Format("senha mínimo %zu caracteres", minima)));
  }
  // The limit is judged only if the body stated one. AplicarPadroes has to run after this check,
  // since the check is about what the caller sent.
  if (c->LimiteInformado) {
    if (auto recusa = contas::RecusaLimite(c->LimiteConexoes)) return httpx::Fail(req, utils::Error::Invalid(*recusa));
  }
  contas::AplicarPadroes(*c);
  if (auto plano = contas::ParsePlanoID(c->PlanoID); !plano.ok()) {
    return httpx::Fail(req, utils::Error::Invalid("plano_id inválido"));
  }
  auto dl = RouteDeadline(req, std::chrono::seconds(10));
  // The account's turn before the hash: a write its queue refuses costs none.
  auto vez = database::AccountWriteTurn(caller->id, dl);
  if (!vez.ok()) return Escrita(req, dl, caller->id, 201, vez.error());
  if (auto livre = creditos::EsperarContaLivre(*db_, dl, *vez); !livre.ok()) {
    return Escrita(req, dl, caller->id, 201, livre.error());
  }
  auto hash = contas::HashDeEscrita(c->Senha, dl);
  if (!hash.ok()) return httpx::Fail(req, utils::Error::Internal("erro ao processar senha"));

  // A connection costs one credit: the same number is the client's limit, the amount checked
  // against the balance and the amount booked.
  const int64_t n = c->LimiteConexoes;
  std::string novo_id;
  auto escrita = [&](pqxx::work& tx) -> utils::Result<Json> {
    // The lock has to come before the balance is read. Otherwise two creations running together
    // could both see a balance of 5 and each spend it.
    if (!creditos::LockUsuario(tx, caller->id).ok()) return utils::Error::Internal("erro interno");
    auto info = creditos::GetCreditoInfo(tx, caller->id, policy_.conta);
    if (!info.ok()) {
      utils::Logf("%s CreateCliente getCreditoInfo: %s", policy_.tag.c_str(),
                  info.error().message.c_str());
      return utils::Error::Internal("erro ao verificar créditos");
    }
    if (auto recusa = creditos::validarCredito(info->Saldo, info->Limite, n)) {
      return utils::Error::PaymentRequired(*recusa);
    }
    // A creation without a plan skips the expiry check; with one, the days must keep the expiry
    // before year 10000.
    if (!c->PlanoID.empty() && !CreationExpiryInRange(tx, c->Dias)) {
      return utils::Error::Invalid("body inválido");
    }
    const contas::NovaConta nova = contas::NovaContaDe(*c, *hash, {caller->id, policy_.criado_por_tipo});
    auto criada = contas::CriarCliente(tx, contas::PoliticaPainel(), nova);
    if (!criada.ok()) return FalhaDaConta(policy_, "CreateCliente usuarios", criada.error());
    novo_id = criada->id;
    // The debit is booked in the same transaction as the new account and names its id, so it has
    // to follow CriarCliente. A booking error is returned from the work, so that no client is
    // reported as created without its debit.
    auto st = creditos::BookCriacaoCliente(tx, caller->id, novo_id, c->Usuario, n, c->PlanoID,
                                           c->Dias);
    if (!st.ok()) {
      utils::Logf("%s CreateCliente debito credito: %s", policy_.tag.c_str(),
                  st.error().message.c_str());
      return utils::Error::Internal("erro ao debitar créditos");
    }
    Json j;
    j["id"] = novo_id;
    j["status"] = "criado";
    j["creditos_gastos"] = n;
    // Computed from the balance read under the lock rather than read again: a balance of 10 and a
    // limit of 3 give 7.
    j["saldo_restante"] = info->Saldo - n;
    return j;
  };
  // Hands over the turn obtained above instead of queueing for the account a second time.
  auto feito_tx = database::TxResult(*db_, dl, escrita, creditos::EscritaDaConta(*vez));
  auto resp = Escrita(req, dl, caller->id, 201, feito_tx);
  if (resp.status == 201) {
    // created_line is a format string that takes one text and two ints, in this order. The casts
    // match its %d, and `n` appears twice, as connections and as credits. The line is written only
    // once the write has been answered 201.
    utils::Logf(policy_.created_line.c_str(), c->Usuario.c_str(), static_cast<int>(n),
                static_cast<int>(n));
  }
  return resp;
}

// Checks ownership before it reads the body, so a foreign id gets 404 even with a malformed body.
// Fields the body leaves out stay empty optionals in `m`. Credits are checked before the change
// and booked after it, within one transaction.
httpx::Response Painel::UpdateCliente(httpx::Request& req) {
  auto caller = userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto dl = RouteDeadline(req, std::chrono::seconds(8));
  auto id = utils::ParseUUID(req.PathValue("id"));
  if (!id || !clienteBelongsTo(dl, *id, caller->id)) return httpx::Fail(req, utils::Error::NotFound("não encontrado"));
  auto body = req.Body();
  if (!body.ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto u = contas::DecodificarAtualizacao(*body);
  if (!u.ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // A new password: the client role's rule first; its hash once the
  // account's turn came, before any lock.
  if (u->Senha && u->Senha->size() < contas::SenhaMinima("cliente")) {
    return httpx::Fail(
        req, utils::Error::Invalid(utils::Format("senha mínimo %zu caracteres", contas::SenhaMinima("cliente"))));
  }
  if (u->PlanoID && !contas::ParsePlanoID(*u->PlanoID).ok()) {
    return httpx::Fail(req, utils::Error::Invalid("plano_id inválido"));
  }
  contas::MudancaCliente m;
  m.nome = u->Nome;
  m.ativo = u->Ativo;
  m.plano_id = u->PlanoID;
  m.dias_adicionar = u->DiasAdicionar;
  if (auto recusa = contas::RecusaLimite(u->LimiteConexoes)) return httpx::Fail(req, utils::Error::Invalid(*recusa));
  m.limite_conexoes = u->LimiteConexoes;
  auto vez = database::AccountWriteTurn(caller->id, dl);
  if (!vez.ok()) return Escrita(req, dl, caller->id, 200, vez.error());
  // Stays empty unless the body brings a password. The wait for a free account is needed just for
  // that case, where it comes before the costly hash.
  std::optional<contas::SenhaNova> senha;
  if (u->Senha) {
    if (auto livre = creditos::EsperarContaLivre(*db_, dl, *vez); !livre.ok()) {
      return Escrita(req, dl, caller->id, 200, livre.error());
    }
    auto s = contas::PrepararSenha("cliente", *u->Senha, dl);
    if (!s.ok()) {
      utils::Logf("%s UpdateCliente hash: %s", policy_.tag.c_str(), s.error().message.c_str());
      return httpx::Fail(req, utils::Error::Internal("erro ao processar senha"));
    }
    senha = std::move(*s);
  }

  bool desativado = false;
  auto escrita = [&](pqxx::work& tx) -> utils::Result<Json> {
    if (!creditos::LockUsuario(tx, caller->id).ok()) return utils::Error::Internal("erro interno");
    auto viva = contas::ContaViva(tx, *id, "cliente");
    if (!viva.ok()) return utils::Error::Internal("erro interno");
    if (!*viva) return utils::Error::NotFound("não encontrado");
    if (m.limite_conexoes) {
      auto o = contas::LimiteConexoes(tx, *id);
      if (!o.ok()) return FalhaDaConta(policy_, "UpdateCliente limite_conexoes", o.error());
      // Only a raise needs credit: from 3 to 5 connections asks for 2, while from 5 to 3 gives -2
      // and skips the balance check. The cast keeps the subtraction in 64 bits.
      const int64_t need = static_cast<int64_t>(*m.limite_conexoes) - *o;
      if (need > 0) {
        auto info = creditos::GetCreditoInfo(tx, caller->id, policy_.conta);
        if (!info.ok()) {
          utils::Logf("%s UpdateCliente getCreditoInfo: %s", policy_.tag.c_str(),
                      info.error().message.c_str());
          return utils::Error::Internal("erro ao verificar créditos");
        }
        if (auto recusa = creditos::validarCredito(info->Saldo, info->Limite, need)) {
          return utils::Error::PaymentRequired(*recusa);
        }
      }
    }
    // Zero or negative days cannot push the expiry past the bound, so the range query is spared
    // for them.
    if (m.dias_adicionar && *m.dias_adicionar > 0 &&
        !RenewalExpiryInRange(tx, *id, *m.dias_adicionar)) {
      return utils::Error::Invalid("body inválido");
    }
    auto feito = contas::AtualizarCliente(tx, contas::PoliticaPainel(), *id, m);
    if (!feito.ok()) return FalhaDaConta(policy_, "UpdateCliente", feito.error());
    // Kept outside the work because the tunnels are closed after the transaction has ended.
    desativado = feito->desativado;
    // A new password ends every web session of the client.
    if (senha) {
      auto gravada = contas::GravarSenha(tx, *id, *senha);
      // An ok result holding false is a failure too; reporting success would leave the user
      // believing the password had changed.
      if (!gravada.ok() || !*gravada) return utils::Error::Internal("erro interno");
    }
    // A deactivated client's web sessions end with the change.
    if (desativado && !contas::EncerrarSessoesWeb(tx, *id).ok()) return utils::Error::Internal("erro interno");
    // Taken from the limits the update itself reports. Going from 5 to 3 books -2, and an
    // unchanged limit books nothing.
    const int64_t delta = static_cast<int64_t>(feito->limite_novo) - feito->limite_anterior;
    if (delta != 0) {
      // A lowering refunds no more than the client holds in the ledger.
      auto st = creditos::BookAjusteConexoes(tx, caller->id, *id, delta);
      if (!st.ok()) {
        utils::Logf("%s UpdateCliente ledger diferenca: %s", policy_.tag.c_str(),
                    st.error().message.c_str());
        return utils::Error::Internal("erro interno");
      }
    }
    Json j;
    j["status"] = "atualizado";
    return j;
  };
  auto feito_tx = database::TxResult(*db_, dl, escrita, creditos::EscritaDaConta(*vez));
  auto resp = Escrita(req, dl, caller->id, 200, feito_tx);
  // Closing tunnels cannot be rolled back, so it waits for a successful answer; done inside the
  // work, a failed update would already have cut the client's connections.
  if (resp.status == 200 && desativado) contas::FecharTuneis(*id);
  return resp;
}

// Removes the client and refunds its credits in one transaction, then closes its tunnels. The
// first ownership check runs without a lock, hence the second look at the client inside the work.
httpx::Response Painel::DeleteCliente(httpx::Request& req) {
  auto caller = userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto dl = RouteDeadline(req, std::chrono::seconds(6));
  auto id = utils::ParseUUID(req.PathValue("id"));
  if (!id || !clienteBelongsTo(dl, *id, caller->id)) return httpx::Fail(req, utils::Error::NotFound("não encontrado"));
  // Filled in by the work; `estorno` is read again for the log line after the transaction.
  int64_t limite = 0, estorno = 0;
  auto escrita = [&](pqxx::work& tx) -> utils::Result<Json> {
    if (!creditos::LockUsuario(tx, caller->id).ok()) return utils::Error::Internal("erro interno");
    auto viva = contas::ContaViva(tx, *id, "cliente");
    if (!viva.ok()) return utils::Error::Internal("erro interno");
    if (!*viva) return utils::Error::NotFound("não encontrado");
    // The limit is read before the removal because it is the amount asked for as refund.
    auto l = contas::LimiteConexoes(tx, *id);
    if (!l.ok()) return FalhaDaConta(policy_, "DeleteCliente", l.error());
    limite = *l;
    auto excluida = contas::ExcluirConta(tx, *id, "cliente");
    if (!excluida.ok()) return FalhaDaConta(policy_, "DeleteCliente", excluida.error());
    if (!*excluida) return utils::Error::NotFound("não encontrado");
    // The refund is the limit, but never more than the client holds in the
    // ledger (a client sold by the store before it was paid for holds nothing).
    auto st = creditos::BookEstornoExclusaoCliente(tx, caller->id, *id, limite);
    if (!st.ok()) {
      utils::Logf("%s DeleteCliente estorno: %s", policy_.tag.c_str(), st.error().message.c_str());
      return utils::Error::Internal("erro interno");
    }
    // The booked amount may be below the limit: with a limit of 5 and 2 credits held in the
    // ledger, the refund is 2. The answer and the log both report this figure.
    estorno = *st;
    Json j;
    j["status"] = "removido";
    if (policy_.removal_answers_refund) j["creditos_estorno"] = estorno;
    return j;
  };
  // There is no password to hash here, so no turn is taken beforehand and the write is given the
  // account id instead.
  auto feito_tx = database::TxResult(*db_, dl, escrita, creditos::EscritaDaConta(caller->id));
  auto resp = Escrita(req, dl, caller->id, 200, feito_tx);
  if (resp.status == 200) {
    contas::FecharTuneis(*id);
    utils::Logf("%s cliente removido id=%s estorno=%lld", policy_.tag.c_str(), id->c_str(),
                static_cast<long long>(estorno));
  }
  return resp;
}

}  // namespace painel
