#pragma once
// The panel operations shared by the reseller panel (package revenda) and
// the representative panel (package representante).
//
// Both panels run the same operations on their own clients, balance, ledger,
// live sessions and prices; they differ only in what a Policy record says.
// The packages revenda and representante are route tables over one Painel
// each (plus the few operations only one of them has).
//
// Answers: successes are JSON with "application/json; charset=utf-8";
// refusals and failures are {"erro": text} written as plain text.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/pool.hpp"
#include "database/tx.hpp"
#include "internal/contas/senhas.hpp"
#include "internal/creditos/creditos.hpp"
#include "internal/httpx/answer.hpp"
#include "internal/httpx/body.hpp"
#include "internal/httpx/http.hpp"
#include "internal/utils/keyed_permits.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/money.hpp"
#include "web/routers/mux.hpp"

namespace painel {

using Json = nlohmann::ordered_json;

// ------------------------------------------------------------------ policy

struct Policy {
  // Log tag of the panel's lines: "[revenda]" or "[representante]".
  std::string tag;
  // Log tag of the plan and price lines: "[revenda/produtos]" or "[representante]".
  std::string produtos_tag;
  // Whose cap table applies to the caller's spending.
  creditos::Conta conta = creditos::Conta::Revenda;
  // The balance view of the caller's kind.
  std::string view;
  // criado_por_tipo written on the panel's clients.
  std::string criado_por_tipo;
  // The caller owns its representatives' clients too (reseller panel).
  bool owns_representatives_clients = false;
  // Client display rows carry "criado_por".
  bool show_criado_por = false;
  // Statistics and balance carry the representative counts and the
  // caller's own subscription.
  bool reseller_figures = false;
  // A client removal answers "creditos_estorno" too.
  bool removal_answers_refund = false;
  // Plan items carry "preco_revenda" (the caller's reseller's price).
  bool plan_reseller_price = false;
  // A failed plan list is logged.
  bool logs_list_failures = false;
  // Success line of a creation (login, limit, credits).
  std::string created_line;
};

const Policy& RevendaPolicy();
const Policy& RepresentantePolicy();

// ----------------------------------------------------------------- answers

// The panels' error format: {"erro": text} and a line feed, sent as
// "text/plain; charset=utf-8" with nosniff.
inline const httpx::ErrorFormat& Erros() {
  static const httpx::ErrorFormat f{"erro", "text/plain; charset=utf-8", true, true, true, "erro interno"};
  return f;
}

httpx::Response Ok(int status, const Json& body);

// Faltas collects what a read route had to leave out. A read that failed
// because the database was slow, locked or away (database::TroubleOf) makes
// the whole answer 503 in the route's format, "timeout" or "banco de dados
// indisponível": a 200 with that part empty or at zero would not be true.
// Other failures (no row, a bad row) keep the route's documented fallbacks.
class Faltas {
 public:
  void Nota(const utils::Error& e);
  bool Problema() const { return trouble_.has_value(); }
  // The 503 to answer instead of the route's own answer; none without trouble.
  std::optional<httpx::Response> Resposta(const httpx::Request& req) const;

 private:
  std::optional<utils::Trouble> trouble_;
};

// The caller's id (canonical lower-case UUID) and role; none without a user.
struct Caller {
  std::string id;
  std::string role;
  std::optional<std::string> revenda_id;
};
std::optional<Caller> userFromCtx(const httpx::Request& req);

// ----------------------------------------------------------------- display

// Ledger labels.
std::string labelTipo(const std::string& tipo);
// Absolute value of a ledger amount (numeric text) as a whole number text.
std::string absF(const std::string& valor);

// "2026-12-25 14:05:00.5" (PostgreSQL timestamp text) -> "2026-12-25T14:05:00.5Z".
std::string TimestampJSON(const std::string& pg_text);
// The current local time as RFC 3339 with nanoseconds and the zone offset.
std::string NowRFC3339();

// ----------------------------------------------------------------- handler

class Painel {
 public:
  Painel(std::shared_ptr<database::Pool> db, const Policy& policy);

  httpx::Response DashboardAPI(httpx::Request& req);
  httpx::Response GetSaldo(httpx::Request& req);
  httpx::Response ListTransacoes(httpx::Request& req);
  httpx::Response ListSessoes(httpx::Request& req);
  httpx::Response ListClientes(httpx::Request& req);
  httpx::Response GetCliente(httpx::Request& req);
  httpx::Response CreateCliente(httpx::Request& req);
  httpx::Response UpdateCliente(httpx::Request& req);
  httpx::Response DeleteCliente(httpx::Request& req);
  httpx::Response ListPlanos(httpx::Request& req);
  httpx::Response SetPreco(httpx::Request& req);
  // DELETE .../sessoes/{id}: ends a live tunnel session of one of the
  // caller's clients through the session's own close; any other id (unknown,
  // another account's, a "_udp" row) answers the same 404.
  httpx::Response EncerrarSessao(httpx::Request& req);

  // The dashboard's "representantes" list (reseller panel only).
  using DashboardExtra =
      std::function<utils::Result<std::vector<Json>>(utils::Deadline, const std::string&)>;
  void SetDashboardExtra(DashboardExtra extra);
  // Further objects of the dashboard (reseller panel: "landing", "config");
  // the error of a read it could not make.
  using DashboardObjects = std::function<utils::Status(utils::Deadline, const std::string&, Json&)>;
  void SetDashboardObjects(DashboardObjects more);

  // Shared with the route tables.
  const std::shared_ptr<database::Pool>& db() const { return db_; }
  const Policy& policy() const { return policy_; }

  // The client display rows of the caller (newest first); with an id, only
  // that client's row (when the caller owns it).
  utils::Result<std::vector<Json>> queryClientes(utils::Deadline dl, const std::string& dono,
                                                 const std::optional<std::string>& cliente_id = {});
  // The newest `limit` ledger display rows of an account.
  utils::Result<std::vector<Json>> queryTransacoes(utils::Deadline dl, const std::string& conta,
                                                   int limit);
  // The plan items with the caller's price and client count.
  utils::Result<std::vector<Json>> queryPlanos(utils::Deadline dl, const Caller& caller);
  // The statistics object; each group that cannot be read is left at zero
  // or null and its failure noted in `faltas` (when given).
  Json queryStats(utils::Deadline dl, const std::string& dono, Faltas* faltas = nullptr);
  // Whether the caller owns a live client with that id.
  bool clienteBelongsTo(utils::Deadline dl, const std::string& cliente_id,
                        const std::string& dono);
  // Whether the caller owns the client with that id, deleted accounts
  // included (the accounts whose sessions the session list shows).
  bool clienteOwned(utils::Deadline dl, const std::string& cliente_id, const std::string& dono);

 private:
  // Ids of every client the caller owns, deleted accounts included.
  utils::Result<std::unordered_set<std::string>> ownedClientIds(utils::Deadline dl,
                                                                const std::string& dono);
  // SQL condition on c.criado_por_id ($1 = the caller) for owned clients.
  std::string OwnedCondition() const;

  std::shared_ptr<database::Pool> db_;
  const Policy& policy_;
  DashboardExtra extra_;
  DashboardObjects more_;
};

// ------------------------------------------------------------ transactions

// Exec runs one statement, returning a database failure as a value.
template <class... A>
utils::Result<pqxx::result> Exec(pqxx::transaction_base& tx, const std::string& sql, A&&... args) {
  try {
    return tx.exec_params(sql, std::forward<A>(args)...);
  } catch (const std::exception& e) {
    return database::ToError(e);
  }
}

// The answer of a panel write run by database::TxResult with the options
// of database::AccountWrite(conta), or of its turn refused by
// database::AccountWriteTurn: the value with `status` when it committed;
// otherwise the error (a fault without its own text: 500 "erro interno").
// A flood of waiting writes of the account is logged.
httpx::Response Escrita(const httpx::Request& req, utils::Deadline dl, const std::string& conta, int status,
                        const utils::Result<Json>& r);

// ---------------------------------------------------------------- password

// AlterarPropriaSenha is the panels' own password route (reseller and
// representative), body {"senha_atual", "senha"}: a new password empty or
// shorter than its role's minimum answers 400 "senha mínimo N caracteres";
// with `recusa_igual`, one equal to the current answers 400 "a nova senha
// deve ser diferente da atual"; an empty or wrong current password 401
// "senha atual incorreta"; a failed hash 500 "erro ao processar nova senha";
// a database failure 500 "erro interno". On success, 200 {"status":
// "atualizado"}, and every other web session of the account has ended; the
// request's own session stays. `prazo` bounds each database step.
httpx::Response AlterarPropriaSenha(database::Pool& db, httpx::Request& req, std::chrono::seconds prazo,
                                    bool recusa_igual);

// NovaPropriaSenha runs the checks of AlterarPropriaSenha (the same refusals,
// as errors whose kinds give those statuses) and hashes the new password,
// writing nothing: for a route that stores it with other changes in one
// transaction (contas::GravarSenha).
utils::Result<contas::SenhaNova> NovaPropriaSenha(database::Pool& db, const httpx::Request& req,
                                                  const Caller& caller, const std::string& atual,
                                                  const std::string& nova, std::chrono::seconds prazo,
                                                  bool recusa_igual);

// The deadline of a route: `d` from now, less the time the request waited
// queued before its handler (see httpx::Request::Budget), never past the
// request's own.
utils::Deadline RouteDeadline(const httpx::Request& req, std::chrono::seconds d);

// Rotas mounts a panel package's routes on the multiplexer, each behind the
// guard: Proprias for the package handler's own methods, Compartilhadas for
// the shared panel's (through H::painel()). The handler is kept alive by
// every route.
template <class H>
class Rotas {
 public:
  Rotas(routers::Mux& mux, const httpx::Middleware& guard, std::shared_ptr<H> self)
      : mux_(mux), guard_(guard), self_(std::move(self)) {}

  void Proprias(const char* pattern, httpx::Response (H::*m)(httpx::Request&)) {
    mux_.Handle(pattern, guard_([self = self_, m](httpx::Request& r) { return ((*self).*m)(r); }), Erros());
  }
  void Compartilhadas(const char* pattern, httpx::Response (Painel::*m)(httpx::Request&)) {
    mux_.Handle(pattern, guard_([self = self_, m](httpx::Request& r) { return (self->painel().*m)(r); }), Erros());
  }

 private:
  routers::Mux& mux_;
  const httpx::Middleware& guard_;
  std::shared_ptr<H> self_;
};

}  // namespace painel
