/*
 * Serves the reseller's and the representative's panels with one Painel class whose differences
 * come from a Policy: whose clients count as owned, which balance view is read and which members
 * an answer carries. A handler takes the caller from the request, runs its queries under a
 * deadline and answers with JSON or httpx::Fail. OwnedCondition supplies the ownership clause for
 * client queries, and ownedClientIds uses it to filter the in-memory session list. The dashboard
 * and the balance combine several reads; they gather failures in a Faltas, which decides whether a
 * database trouble replaces the whole answer.
 */
#include "web/routers/painel/painel.hpp"

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include "internal/catalogo/catalogo.hpp"
#include "internal/sessions/manager.hpp"
#include "internal/utils/address.hpp"
#include "internal/utils/display.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/json_text.hpp"
#include "internal/utils/keyed_permits.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/rfc3339.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/auth.hpp"

namespace painel {

// ------------------------------------------------------------------ policy

const Policy& RevendaPolicy() {
  // A function-local static, so the returned reference stays valid for handlers that live until
  // the program ends. created_line must keep one %s followed by two %d, because CreateCliente
  // passes it a text and two ints.
  static const Policy p{.tag = "[revenda]", .produtos_tag = "[revenda/produtos]", .conta = creditos::Conta::Revenda,
                        .view = "v_revendas_saldo", .criado_por_tipo = "revenda",
                        .owns_representatives_clients = true, .show_criado_por = true, .reseller_figures = true,
                        .removal_answers_refund = false, .plan_reseller_price = false, .logs_list_failures = true,
                        .created_line = "[revenda] cliente criado usuario=%s conexoes=%d creditos_debitados=%d"};
  return p;
}

const Policy& RepresentantePolicy() {
  // Differs from the reseller in more than names: only directly created clients are owned, the
  // reseller-only figures are left out, a removal reports its refund, and each plan also shows the
  // reseller's price.
  static const Policy p{.tag = "[representante]", .produtos_tag = "[representante]",
                        .conta = creditos::Conta::Representante, .view = "v_representantes_saldo",
                        .criado_por_tipo = "representante", .owns_representatives_clients = false,
                        .show_criado_por = false, .reseller_figures = false, .removal_answers_refund = true,
                        .plan_reseller_price = true, .logs_list_failures = false,
                        .created_line = "[representante] cliente criado user=%s conexoes=%d creditos_debitados=%d"};
  return p;
}

// ----------------------------------------------------------------- answers

httpx::Response Ok(int status, const Json& body) { return httpx::Reply(status, nlohmann::json(body)); }

void Faltas::Nota(const utils::Error& e) {
  // The first trouble wins. An error that TroubleOf does not class leaves the field empty, so a
  // later one can still fill it; GetSaldo relies on this to tell a missing view row from a
  // database it could not read.
  if (!trouble_) trouble_ = database::TroubleOf(e);
}

std::optional<httpx::Response> Faltas::Resposta(const httpx::Request& req) const {
  // Nothing noted means the handler carries on. Otherwise the answer uses the error format the
  // request carries, or the panel's own when it has none.
  if (!trouble_) return std::nullopt;
  return httpx::TroubleAnswer(req.errors ? *req.errors : Erros(), *trouble_);
}

httpx::Response Escrita(const httpx::Request& req, utils::Deadline dl, const std::string& conta, int status,
                        const utils::Result<Json>& r) {
  if (r.ok()) return Ok(status, *r);
  // A permit refused while time is left means the account has too many writes waiting, which is
  // worth a log line; once the deadline has expired, the refusal says nothing about the queue.
  if (r.error().code == database::kNoPermit && !dl.Expired()) {
    utils::Logf("[painel] escrita recusada: conta %s com escritas demais em espera", conta.c_str());
  }
  return httpx::Fail(req, r.error());
}

// Yields the caller with its id as parsed by ParseUUID. No user and a malformed id both give
// nullopt, which the handlers answer as not authenticated.
std::optional<Caller> userFromCtx(const httpx::Request& req) {
  auto u = middleware::UserFromContext(req);
  if (!u) return std::nullopt;
  auto id = utils::ParseUUID(u->ID);
  if (!id) return std::nullopt;
  return Caller{*id, u->Role, u->RevendaID};
}

utils::Deadline RouteDeadline(const httpx::Request& req, std::chrono::seconds d) {
  return req.Budget(d);
}

// ------------------------------------------------------------------ bodies

// ----------------------------------------------------------------- display

std::string labelTipo(const std::string& tipo) {
  if (tipo == "compra") return "Compra de créditos";
  if (tipo == "manual") return "Ajuste manual";
  if (tipo == "consumo") return "Consumo";
  if (tipo == "estorno") return "Estorno";
  if (tipo == "bonus") return "Bônus";
  // An unknown type is shown under its own name rather than hidden.
  return tipo;
}

// Absolute value rounded to a whole number: "-12.75" gives "13". Text that is not a number gives
// "0", since strtold then returns zero.
std::string absF(const std::string& valor) {
  long double v = std::strtold(valor.c_str(), nullptr);
  return utils::Format("%.0Lf", std::fabs(v));
}

// Rewrites PostgreSQL's timestamp text by hand. The blank after the ten-character date becomes
// "T", so a time of 10:20:30.120000 ends as "T10:20:30.12Z". The "Z" is appended without any
// conversion, so the input has to be UTC text without an offset.
std::string TimestampJSON(const std::string& pg) {
  std::string s = pg;
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  auto dot = s.find('.');
  // Zeros are trimmed only behind a decimal point; without this test "10:20:00" would lose its
  // seconds. A fraction of nothing but zeros goes entirely, point included.
  if (dot != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s + "Z";
}

std::string NowRFC3339() {
  return utils::FormatRFC3339(std::chrono::system_clock::now(), utils::kRFC3339LocalNano);
}

// ----------------------------------------------------------------- handler

Painel::Painel(std::shared_ptr<database::Pool> db, const Policy& policy)
    : db_(std::move(db)), policy_(policy) {}

// A query that appends this clause must call the clientes table `c` and bind the owner as $1.
std::string Painel::OwnedCondition() const {
  if (policy_.owns_representatives_clients) {
    // The parentheses matter: callers join the clause with AND, and a bare OR would let the
    // representatives' clients past the other conditions.
    return "(c.criado_por_id = $1 OR c.criado_por_id IN "
           "(SELECT rp.id FROM representantes rp WHERE rp.revenda_id = $1))";
  }
  return "c.criado_por_id = $1";
}

// Tells whether the client is live and owned by `dono`. A failed query counts as no, so callers
// answer 404 instead of acting on an unconfirmed client.
bool Painel::clienteBelongsTo(utils::Deadline dl, const std::string& cliente_id,
                              const std::string& dono) {
  auto r = db_->Run(dl, [&](pqxx::nontransaction& t) {
    return !t
                .exec_params("SELECT 1 FROM clientes c JOIN usuarios u ON u.id = c.id "
                             "WHERE c.id = $2 AND u.deletado_em IS NULL AND " +
                                 OwnedCondition(),
                             dono, cliente_id)
                .empty();
  });
  return r.ok() && *r;
}

// Unlike clienteBelongsTo it does not ask whether the client was removed, so EncerrarSessao can
// still end a session left over from a removed client.
bool Painel::clienteOwned(utils::Deadline dl, const std::string& cliente_id, const std::string& dono) {
  auto r = db_->Run(dl, [&](pqxx::nontransaction& t) {
    return !t.exec_params("SELECT 1 FROM clientes c WHERE c.id = $2 AND " + OwnedCondition(), dono, cliente_id)
                .empty();
  });
  return r.ok() && *r;
}

// Fetches the ids once, so that the session list can be filtered in memory instead of with a query
// per session. Removed clients are included. The ids are PostgreSQL's uuid text and are compared
// with UsuarioID character by character.
utils::Result<std::unordered_set<std::string>> Painel::ownedClientIds(utils::Deadline dl,
                                                                      const std::string& dono) {
  return db_->Run(dl, [&](pqxx::nontransaction& t) {
    std::unordered_set<std::string> ids;
    for (const auto& row : t.exec_params("SELECT c.id::text FROM clientes c WHERE " +
                                             OwnedCondition(),
                                         dono)) {
      ids.insert(row[0].c_str());
    }
    return ids;
  });
}

utils::Result<std::vector<Json>> Painel::queryTransacoes(utils::Deadline dl,
                                                         const std::string& conta, int limit) {
  auto r = db_->Run(dl, [&](pqxx::nontransaction& t) {
    std::vector<Json> out;
    // Entries received by the account, newest first. The LEFT JOIN keeps those without a sender,
    // which are shown as coming from "Sistema".
    auto rows = t.exec_params(
        "SELECT t.id::text, t.valor::text, t.tipo::text, COALESCE(u.nome, 'Sistema'), "
        "to_char(t.criado_em, 'DD/MM HH24:MI'), COALESCE(t.observacao, '') "
        "FROM transacoes_credito t LEFT JOIN usuarios u ON u.id = t.de_usuario_id "
        "WHERE t.para_usuario_id = $1 ORDER BY t.criado_em DESC LIMIT $2",
        conta, limit);
    for (const auto& row : rows) {
      std::string valor = row[1].c_str();
      std::string tipo = row[2].c_str();
      const bool negativo = !valor.empty() && valor[0] == '-';
      Json j;
      j["id"] = row[0].c_str();
      // The sign decides before the type: "-3" is a debit whatever its type, while a positive
      // bonus is "bonus" and anything else, zero included, is "credit". The amount is then shown
      // without its sign.
      j["tipo"] = negativo ? "debit" : (tipo == "bonus" ? "bonus" : "credit");
      j["valor"] = absF(valor);
      j["nome"] = labelTipo(tipo);
      j["meta"] = std::string(row[3].c_str()) + " · " + row[4].c_str();
      j["obs"] = row[5].c_str();
      out.push_back(std::move(j));
    }
    return out;
  });
  if (!r.ok()) return r.error().Wrap("queryTransacoes: ");
  return r;
}

namespace {

// The figures of an account's balance-view row.
struct Figuras {
  int64_t saldo = 0, recebido = 0, consumido = 0, limite = 0;
  int uso = 0;
  std::optional<std::string> assinatura_status, assinatura_expira;
  std::optional<int> dias_rest;
};

// Reads one row of a balance view. The view's name is spliced into the SQL because an identifier
// cannot be a bound parameter, so it must come from a Policy and not from a request.
utils::Result<Figuras> LerView(database::Pool& db, utils::Deadline dl, const std::string& view,
                               const std::string& id) {
  auto r = db.Run(dl, [&](pqxx::nontransaction& t) -> std::optional<Figuras> {
    auto rows = t.exec_params(
        "SELECT COALESCE(saldo_creditos, 0)::bigint, COALESCE(total_recebido, 0)::bigint, "
        "COALESCE(total_consumido, 0)::bigint, COALESCE(limite_credito, 0)::bigint, "
        "COALESCE(uso_pct, 0)::int, status_assinatura::text, assinatura_expira_em::text, "
        "dias_restantes FROM " +
            view + " WHERE id = $1",
        id);
    if (rows.empty()) return std::nullopt;
    const auto& row = rows[0];
    Figuras f;
    f.saldo = row[0].as<int64_t>();
    f.recebido = row[1].as<int64_t>();
    f.consumido = row[2].as<int64_t>();
    f.limite = row[3].as<int64_t>();
    f.uso = row[4].as<int>();
    if (!row[5].is_null()) f.assinatura_status = row[5].c_str();
    if (!row[6].is_null()) {
      f.assinatura_expira = TimestampJSON(row[6].c_str());
      // Set together with the expiry, so without an expiry both go out as null.
      f.dias_rest = database::Get<int>(row[7], 0);
    }
    return f;
  });
  if (!r.ok()) return r.error();
  // A missing row becomes an error of its own here, so callers can fall back to other sources when
  // the account is not in the view.
  if (!r->has_value()) return utils::Error("no rows in result set");
  return **r;
}

// The cap alone, from the account's own row of the policy's table.
utils::Result<int64_t> LerLimite(database::Pool& db, utils::Deadline dl, const Policy& p,
                                 const std::string& id) {
  return db.Tx(dl, [&](pqxx::work& tx) -> int64_t {
    auto info = creditos::GetCreditoInfo(tx, id, p.conta);
    // The work returns a bare number and has no room for an error, so the failure leaves it as an
    // exception.
    if (!info.ok()) throw std::runtime_error(info.error().message);
    return info->Limite;
  });
}

Json Nullable(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// Collects the dashboard figures from independent reads. Each failed read is noted and leaves its
// figures at zero, so the remaining ones are still gathered; the caller decides through `faltas`
// whether such a result may be shown. Passing null discards the notes.
Json Painel::queryStats(utils::Deadline dl, const std::string& dono, Faltas* faltas) {
  Faltas ignoradas;
  Faltas& falta = faltas ? *faltas : ignoradas;
  Figuras f;
  auto view = LerView(*db_, dl, policy_.view, dono);
  if (view.ok()) {
    f = *view;
  } else {
    utils::Logf("%s queryStats %s: %s", policy_.tag.c_str(), policy_.view.c_str(),
                view.error().message.c_str());
    falta.Nota(view.error());
    // Without the view the cap can still be read from the account's own row; the other figures of
    // the view stay zero.
    auto lim = LerLimite(*db_, dl, policy_, dono);
    if (lim.ok()) {
      f.limite = *lim;
    } else {
      falta.Nota(lim.error());
    }
  }

  int64_t consumido30d = 0;
  // Debits are stored as negative amounts: -3 and -2 within the last 30 days give 5. With no
  // debits sum() is NULL, and COALESCE makes it 0.
  auto c30 = db_->Run(dl, [&](pqxx::nontransaction& t) {
    return t
        .exec_params("SELECT COALESCE(sum(abs(valor)), 0)::bigint FROM transacoes_credito "
                     "WHERE para_usuario_id = $1 AND valor < 0 "
                     "AND criado_em >= now() - interval '30 days'",
                     dono)[0][0]
        .as<int64_t>();
  });
  if (c30.ok()) {
    consumido30d = *c30;
  } else {
    utils::Logf("%s queryStats consumido30d: %s", policy_.tag.c_str(), c30.error().message.c_str());
    falta.Nota(c30.error());
  }

  struct Counts {
    int total = 0, ativos = 0, novos = 0;
  };
  Counts cc;
  auto counts = db_->Run(dl, [&](pqxx::nontransaction& t) {
    // All three counts come from one statement and thus from one snapshot, so the active clients
    // cannot exceed the total. Active means an enabled account with a running subscription; new
    // today follows the database's own date.
    auto row = t.exec_params(
        "SELECT count(*), count(*) FILTER (WHERE u.ativo AND EXISTS (SELECT 1 FROM "
        "assinaturas_clientes a WHERE a.cliente_id = c.id AND a.status = 'ativo' AND a.ativo "
        "AND a.expira_em > now())), count(*) FILTER (WHERE u.criado_em::date = current_date) "
        "FROM clientes c JOIN usuarios u ON u.id = c.id WHERE u.deletado_em IS NULL AND " +
            OwnedCondition(),
        dono)[0];
    return Counts{row[0].as<int>(), row[1].as<int>(), row[2].as<int>()};
  });
  if (counts.ok()) {
    cc = *counts;
  } else {
    utils::Logf("%s queryStats clientes: %s", policy_.tag.c_str(), counts.error().message.c_str());
    falta.Nota(counts.error());
  }

  int total_reps = 0, reps_ativos = 0;
  if (policy_.reseller_figures) {
    auto reps = db_->Run(dl, [&](pqxx::nontransaction& t) {
      auto row = t.exec_params("SELECT count(*), count(*) FILTER (WHERE ativo) "
                               "FROM representantes WHERE revenda_id = $1",
                               dono)[0];
      return std::pair<int, int>(row[0].as<int>(), row[1].as<int>());
    });
    if (reps.ok()) {
      std::tie(total_reps, reps_ativos) = *reps;
    } else {
      utils::Logf("%s queryStats representantes: %s", policy_.tag.c_str(),
                  reps.error().message.c_str());
      falta.Nota(reps.error());
    }
  }

  int online = 0;
  uint64_t dl_sum = 0, ul_sum = 0;
  // Online clients come from the in-memory session manager, not from the sessoes table. Each
  // session counts, so a client with two connections adds 2.
  if (auto ids = ownedClientIds(dl, dono); ids.ok()) {
    for (const auto& s : sessions::GetManager().Listar()) {
      if (!ids->count(s->UsuarioID)) continue;
      ++online;
      auto st = s->GetStats();
      // Bytes sent by the server are the client's download, and bytes received are its upload.
      dl_sum += st.BytesTx;
      ul_sum += st.BytesRx;
    }
  } else {
    falta.Nota(ids.error());
  }

  Json j;
  j["saldoCreditos"] = f.saldo;
  j["totalRecebido"] = f.recebido;
  j["totalConsumido"] = f.consumido;
  j["limiteCredito"] = f.limite;
  j["usoPct"] = f.uso;
  j["consumido30d"] = consumido30d;
  j["totalClientes"] = cc.total;
  j["clientesAtivos"] = cc.ativos;
  // Includes clients whose account is enabled but whose subscription has run out: 10 clients with
  // 7 active give 3.
  j["clientesInativos"] = cc.total - cc.ativos;
  j["novosHoje"] = cc.novos;
  j["onlineAgora"] = online;
  if (policy_.reseller_figures) {
    j["totalReps"] = total_reps;
    j["repsAtivos"] = reps_ativos;
  }
  j["dlTotal"] = utils::FormatBytesU(dl_sum);
  j["ulTotal"] = utils::FormatBytesU(ul_sum);
  if (policy_.reseller_figures) {
    j["assinaturaStatus"] = Nullable(f.assinatura_status);
    j["assinaturaExpira"] = Nullable(f.assinatura_expira);
    j["assinaturaDiasRest"] = f.dias_rest ? Json(*f.dias_rest) : Json(nullptr);
  }
  return j;
}

// Both hooks are optional: DashboardAPI tests each before calling it, and without this one the
// answer has no "representantes" member.
void Painel::SetDashboardExtra(DashboardExtra extra) { extra_ = std::move(extra); }
void Painel::SetDashboardObjects(DashboardObjects more) { more_ = std::move(more); }

// All reads share one deadline of eight seconds, so a slow early query leaves less time for the
// later ones.
httpx::Response Painel::DashboardAPI(httpx::Request& req) {
  auto caller = userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto dl = RouteDeadline(req, std::chrono::seconds(8));
  Faltas faltas;
  Json out;
  out["stats"] = queryStats(dl, caller->id, &faltas);
  // Stops here when the figures already met a database trouble, instead of sending four more reads
  // after it.
  if (auto r = faltas.Resposta(req)) return std::move(*r);
  // Turns a result into a JSON array. A failure is logged, noted and replaced by an empty array;
  // whether the caller sees that array or an error is settled by the check after the last read.
  auto lista = [&](const char* what, utils::Result<std::vector<Json>> r) {
    if (!r.ok()) {
      utils::Logf("%s %s error: %s", policy_.tag.c_str(), what, r.error().message.c_str());
      faltas.Nota(r.error());
      return Json::array();
    }
    Json a = Json::array();
    for (auto& x : *r) a.push_back(std::move(x));
    return a;
  };
  out["clientes"] = lista("clientes", queryClientes(dl, caller->id));
  if (extra_) out["representantes"] = lista("representantes", extra_(dl, caller->id));
  out["transacoes"] = lista("transacoes", queryTransacoes(dl, caller->id, 20));
  // Left empty here; ListSessoes reads the live sessions.
  out["sessoes"] = Json::array();
  out["planos"] = lista("planos", queryPlanos(dl, *caller));
  // Runs after the lists because it is handed the object built so far.
  if (more_) {
    if (auto st = more_(dl, caller->id, out); !st.ok()) faltas.Nota(st.error());
  }
  if (auto r = faltas.Resposta(req)) return std::move(*r);
  out["calculado_em"] = NowRFC3339();
  return Ok(200, out);
}

httpx::Response Painel::GetSaldo(httpx::Request& req) {
  auto caller = userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto dl = RouteDeadline(req, std::chrono::seconds(4));
  Faltas faltas;
  Figuras f;
  auto view = LerView(*db_, dl, policy_.view, caller->id);
  if (view.ok()) {
    f = *view;
  } else {
    utils::Logf("%s GetSaldo: %s", policy_.tag.c_str(), view.error().message.c_str());
    faltas.Nota(view.error());
    // Without a view row (an administrator, a deleted account) the ledger
    // sum and the cap stand in; a view the database could not read is
    // answered 503 below, not with these.
    if (!faltas.Problema()) {
      // Each failed read is noted on its own, so the work returns Ok even then, and the balance
      // can still be filled in when the cap is not.
      auto fb = database::TxResult(*db_, dl, [&](pqxx::work& tx) -> utils::Status {
        auto s = creditos::Saldo(tx, caller->id);
        if (s.ok()) f.saldo = *s;
        else faltas.Nota(s.error());
        auto info = creditos::GetCreditoInfo(tx, caller->id, policy_.conta);
        if (info.ok()) f.limite = info->Limite;
        else faltas.Nota(info.error());
        return utils::Status::Ok();
      });
      if (!fb.ok()) faltas.Nota(fb.error());
    }
  }
  // Reached with or without a view row: any trouble noted above replaces the figures, so a zero
  // left by a failed read is not shown as a balance.
  if (auto r = faltas.Resposta(req)) return std::move(*r);
  Json j;
  // Balance and cap each go out under two names carrying the same value; a change to one has to
  // reach its twin.
  j["saldo"] = f.saldo;
  j["saldo_creditos"] = f.saldo;
  j["total_recebido"] = f.recebido;
  j["total_consumido"] = f.consumido;
  j["limite"] = f.limite;
  j["limite_credito"] = f.limite;
  j["usoPct"] = f.uso;
  if (policy_.reseller_figures) {
    j["assinatura_status"] = Nullable(f.assinatura_status);
    j["assinatura_expira_em"] = Nullable(f.assinatura_expira);
    j["assinatura_dias_rest"] = f.dias_rest ? Json(*f.dias_rest) : Json(nullptr);
  }
  return Ok(200, j);
}

httpx::Response Painel::ListTransacoes(httpx::Request& req) {
  auto caller = userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto rows = queryTransacoes(RouteDeadline(req, std::chrono::seconds(6)), caller->id, 50);
  if (!rows.ok()) return httpx::Fail(req, utils::Error::Internal("erro interno"));
  Json a = Json::array();
  for (auto& x : *rows) a.push_back(std::move(x));
  return Ok(200, a);
}

httpx::Response Painel::ListSessoes(httpx::Request& req) {
  auto caller = userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto ids = ownedClientIds(RouteDeadline(req, std::chrono::seconds(6)), caller->id);
  if (!ids.ok()) return httpx::Fail(req, utils::Error::Internal("erro interno"));
  Json a = Json::array();
  for (const auto& s : sessions::GetManager().Listar()) {
    // The manager lists every account's sessions, and this test keeps other accounts' clients out
    // of the answer.
    if (!ids->count(s->UsuarioID)) continue;
    auto st = s->GetStats();
    Json row;
    row["id"] = s->ID;
    row["usuario"] = s->Usuario;
    row["ip"] = utils::SplitHostPort(s->RemoteAddr).first;
    row["protocolo"] = "SSH";
    row["tempo"] = utils::FormatDuration(sessions::Clock::now() - s->IniciadaEm);
    row["dl"] = utils::FormatBytesU(st.BytesTx);
    row["ul"] = utils::FormatBytesU(st.BytesRx);
    // Copied rather than moved, because the same row is reused below for the UDP entry.
    a.push_back(row);
    // A session with UDP connections gets a second row under its id plus "_udp". It repeats the
    // session's time and byte counters, so adding up the rows would count that traffic twice.
    if (s->GetUDPConns() > 0) {
      row["id"] = s->ID + "_udp";
      row["protocolo"] = "UDP";
      a.push_back(std::move(row));
    }
  }
  Json out;
  out["sessoes"] = std::move(a);
  return Ok(200, out);
}

// Finds the session in memory, checks that its client is owned by the caller, closes the tunnel
// and then marks the database row as ended.
httpx::Response Painel::EncerrarSessao(httpx::Request& req) {
  auto caller = userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  const std::string id = req.PathValue("id");
  sessions::SessaoPtr found;
  for (const auto& s : sessions::GetManager().Listar()) {
    if (!id.empty() && s->ID == id) {
      found = s;
      break;
    }
  }
  auto dl = RouteDeadline(req, std::chrono::seconds(3));
  // The ownership query runs for an unknown id too, so that neither the
  // answer nor its timing tells another account's session from none.
  const std::string dono = found ? found->UsuarioID : "00000000-0000-0000-0000-000000000000";
  // The order of the two tests matters: with `!found` first, the short circuit would skip the
  // query for an unknown id.
  if (!clienteOwned(dl, dono, caller->id) || !found) {
    return httpx::Fail(req, utils::Error::NotFound("sessão não encontrada"));
  }
  // The tunnel's own end takes the session out of the registry and writes
  // its final counters into the row.
  if (found->CloseFunc) found->CloseFunc();
  auto row = db_->Run(dl, [&](pqxx::nontransaction& t) {
    // The test on `ativa` leaves a row alone that was already closed, so its recorded end time is
    // not overwritten.
    t.exec_params("UPDATE sessoes SET ativa = false, finalizado_em = now() WHERE id = $1 AND ativa", found->ID);
  });
  (void)row;
  utils::Logf("%s sessão encerrada id=%s user_id=%s", policy_.tag.c_str(), found->ID.c_str(),
              found->UsuarioID.c_str());
  Json j;
  j["status"] = "encerrada";
  return Ok(200, j);
}

// ------------------------------------------------------------ plans, prices

utils::Result<std::vector<Json>> Painel::queryPlanos(utils::Deadline dl, const Caller& caller) {
  // Two layers of result: the outer one is an error of Run itself, the inner one an error from the
  // catalogue. Both are unwrapped below with the same prefix.
  auto r = db_->Run(dl, [&](pqxx::nontransaction& t) -> utils::Result<std::vector<Json>> {
    auto ruim = [&](const std::string& e) { utils::Logf("%s queryPlanos scan: %s", policy_.tag.c_str(), e.c_str()); };
    auto planos = catalogo::PlanosAVenda(t, caller.id, catalogo::OrdemPlanos::Nome, ruim);
    if (!planos.ok()) return planos.error();
    std::map<std::string, std::int64_t> da_revenda;
    // The reseller's prices are looked up just for the panel that shows them; otherwise the map
    // stays empty and unused.
    if (policy_.plan_reseller_price) {
      auto precos = catalogo::PrecosDaRevendaDe(t, caller.id);
      if (!precos.ok()) return precos.error();
      da_revenda = std::move(*precos);
    }
    // The caller's live, active clients on each plan.
    std::map<std::string, std::int64_t> clientes;
    // Counts clients the caller created itself and does not use OwnedCondition, so a reseller's
    // figure leaves out its representatives' clients.
    for (const auto& row : t.exec_params("SELECT c.plano_id::text, count(*) FROM clientes c JOIN usuarios u "
                                         "ON u.id = c.id WHERE c.criado_por_id = $1 AND c.ativo AND "
                                         "u.deletado_em IS NULL AND c.plano_id IS NOT NULL GROUP BY 1",
                                         caller.id)) {
      clientes[row[0].c_str()] = row[1].as<std::int64_t>();
    }
    // A plan without a price is listed at 0, unlike a missing limit, which becomes null.
    auto preco = [](std::optional<std::int64_t> c) { return c ? utils::CentsToJSON(*c) : nlohmann::json(0); };
    // A plan without a speed (or a connection count) has no such limit: the
    // member is null, and the plan is listed all the same.
    auto inteiro = [](std::optional<std::int32_t> v) { return v ? Json(*v) : Json(nullptr); };
    std::vector<Json> out;
    for (const auto& p : *planos) {
      auto n = clientes.find(p.id);
      Json j = {{"id", p.id},
                {"nome", p.nome},
                {"tag", p.tag},
                {"maximo_conexoes", inteiro(p.maximo_conexoes)},
                {"download_mbps", inteiro(p.download_mbps)},
                {"upload_mbps", inteiro(p.upload_mbps)},
                {"maximo_dias", p.maximo_dias},
                {"protocolo_ssh", p.protocolo_ssh},
                {"protocolo_v2ray", p.protocolo_v2ray},
                {"protocolo_udp", p.protocolo_udp},
                {"destaque", p.destaque},
                {"meu_preco", preco(p.preco_centavos)},
                {"meus_clientes", n == clientes.end() ? 0 : n->second}};
      if (policy_.plan_reseller_price) {
        auto rv = da_revenda.find(p.id);
        j["preco_revenda"] = preco(rv == da_revenda.end() ? std::nullopt : std::optional<std::int64_t>(rv->second));
      }
      out.push_back(std::move(j));
    }
    return out;
  });
  if (!r.ok()) return r.error().Wrap("queryPlanos: ");
  if (!r->ok()) return r->error().Wrap("queryPlanos: ");
  return std::move(*r).value();
}

httpx::Response Painel::ListPlanos(httpx::Request& req) {
  auto caller = userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto rows = queryPlanos(RouteDeadline(req, std::chrono::seconds(6)), *caller);
  if (!rows.ok()) {
    // Whether a failed list is logged depends on the policy; the answer is the same either way.
    if (policy_.logs_list_failures) {
      utils::Logf("%s ListPlanos: %s", policy_.produtos_tag.c_str(), rows.error().message.c_str());
    }
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  Json a = Json::array();
  for (auto& x : *rows) a.push_back(std::move(x));
  return Ok(200, a);
}

// Stores the caller's own price for a plan. Body and amount are judged before the plan id, so a
// request wrong in both is told about the body or the price.
httpx::Response Painel::SetPreco(httpx::Request& req) {
  auto caller = userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto campos = httpx::Fields::Read(req);
  if (!campos) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto preco = campos->Cents("preco");
  // Checked after Cents, so that a problem met while reading the field is caught as well as one in
  // the body.
  if (!campos->ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  // A missing price passes and is stored as 0 below; a negative or unreadable amount is refused.
  if (campos->bad_amount() || (preco && *preco < 0)) return httpx::Fail(req, utils::Error::Invalid("preço inválido"));
  auto plano = utils::ParseUUID(req.PathValue("plano_id"));
  if (!plano) return httpx::Fail(req, utils::Error::Invalid("plano_id inválido"));
  auto r = db_->Run(RouteDeadline(req, std::chrono::seconds(6)), [&](pqxx::nontransaction& t) {
    return catalogo::DefinirPreco(t, *plano, caller->id, preco.value_or(0), catalogo::AtivoDoPreco::Reativa);
  });
  // Folds the error of Run and the status of the write into one, so that both are handled below.
  const utils::Status st = r.ok() ? *r : utils::Status(r.error());
  if (!st.ok()) {
    // 23503 is PostgreSQL's foreign key violation: the id is well formed but no such plan exists.
    // That is the caller's mistake, so it is answered as invalid input and not logged as a fault.
    if (st.error().code == "23503") return httpx::Fail(req, utils::Error::Invalid("plano não encontrado"));
    utils::Logf("%s SetPreco: %s", policy_.produtos_tag.c_str(), st.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  Json j;
  j["status"] = "salvo";
  return Ok(200, j);
}

}  // namespace painel
