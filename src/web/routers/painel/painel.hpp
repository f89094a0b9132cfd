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

// Wrapper kept for the panels' handlers until they answer through
// httpx::Fail with a utils::Error (the status comes from the error's kind).
inline httpx::Response Erro(int status, const std::string& message) {
  return httpx::ErrorAnswer(Erros(), status, message);
}
httpx::Response Ok(int status, const Json& body);

// The caller's id (canonical lower-case UUID) and role; none without a user.
struct Caller {
  std::string id;
  std::string role;
  std::optional<std::string> revenda_id;
};
std::optional<Caller> userFromCtx(const httpx::Request& req);

// ------------------------------------------------------------------ bodies

// Campos reads a JSON object body field by field with the checks the panels
// need; any type or range fault marks the body invalid (400 "body inválido").
// Absent and null members read as none.
//
// Wrapper kept for the panels' handlers over the one body reader,
// httpx::Fields, until they call it directly.
class Campos {
 public:
  // Parses the request body; none when it is not a JSON object.
  static std::optional<Campos> Parse(httpx::Request& req) {
    auto f = httpx::Fields::Read(req);
    if (!f) return std::nullopt;
    return Campos(std::move(*f));
  }

  // Text of at most max_chars characters without NUL.
  std::optional<std::string> Texto(const char* key, size_t max_chars = SIZE_MAX) {
    return f_.BoundedText(key, max_chars);
  }
  // Whole number within [lo, hi] (a fraction or an exponent form is refused).
  std::optional<int64_t> Inteiro(const char* key, int64_t lo, int64_t hi) { return f_.Int(key, lo, hi); }
  std::optional<bool> Bool(const char* key) { return f_.Bool(key); }
  // Amount in cents with at most two decimals; sets `bad_amount` (not
  // `bad`) when the number has more decimals.
  std::optional<int64_t> Cents(const char* key) { return f_.Cents(key); }
  bool Has(const char* key) const { return f_.Has(key); }

  bool ok() const { return f_.ok(); }
  bool bad_amount() const { return f_.bad_amount(); }

 private:
  explicit Campos(httpx::Fields f) : f_(std::move(f)) {}
  httpx::Fields f_;
};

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
  // Further objects of the dashboard (reseller panel: "landing", "config").
  using DashboardObjects = std::function<void(utils::Deadline, const std::string&, Json&)>;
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
  // The statistics object.
  Json queryStats(utils::Deadline dl, const std::string& dono);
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

// The write permits of the panels' accounts. Each account's writes wait for
// its own row lock (the paying account is locked first), so running more
// than two of them at once gains nothing; a row held elsewhere then keeps at
// most two of the pool's connections. The others wait for their turn until
// their deadline; only a flood beyond 64 waiting writes of one account is
// refused at once.
inline utils::KeyedPermits& WritePermits() {
  static utils::KeyedPermits permits(2, 64);
  return permits;
}

// RunTx runs fn in one READ COMMITTED transaction and answers what fn
// answers: a 2xx answer is committed (a failed commit, or one past the
// deadline, answers 500 "erro interno"), any other answer rolls everything
// back. `conta` is the account whose credits and rows the write locks: its
// writes take one of the account's write permits first (see WritePermits);
// past the deadline, beyond 64 waiting writes of the account, or failing
// to open the transaction, the answer is 500 "erro interno".
//
// Wrapper kept for the panels' handlers over the one runner,
// database::TxResult with the account's permit, until they return
// utils::Result themselves.
inline httpx::Response RunTx(database::Pool& db, utils::Deadline dl, const std::string& conta,
                             const std::function<httpx::Response(pqxx::work&)>& fn) {
  std::optional<httpx::Response> answer;
  database::TxOptions opts;
  opts.permits = &WritePermits();
  opts.permit_key = conta;
  opts.drop_after_fault = true;
  auto st = database::TxResult(
      db, dl,
      [&](pqxx::work& w) -> utils::Status {
        answer = fn(w);
        if (answer->status >= 200 && answer->status <= 299) return utils::Status::Ok();
        // A refusal rolls back; a failure may have been a cancelled or
        // broken statement (an error without a code: the connection is
        // not handed on).
        if (answer->status >= 500) return utils::Error("resposta de falha");
        return utils::Error::Of(httpx::KindOf(answer->status), "resposta de recusa");
      },
      opts);
  if (st.ok()) return *answer;
  if (answer && (answer->status < 200 || answer->status > 299)) return *answer;
  if (st.error().code == database::kNoPermit && !dl.Expired()) {
    utils::Logf("[painel] escrita recusada: conta %s com escritas demais em espera", conta.c_str());
  }
  return Erro(500, "erro interno");
}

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
    mux_.Handle(pattern, guard_([self = self_, m](httpx::Request& r) { return ((*self).*m)(r); }));
  }
  void Compartilhadas(const char* pattern, httpx::Response (Painel::*m)(httpx::Request&)) {
    mux_.Handle(pattern, guard_([self = self_, m](httpx::Request& r) { return (self->painel().*m)(r); }));
  }

 private:
  routers::Mux& mux_;
  const httpx::Middleware& guard_;
  std::shared_ptr<H> self_;
};

}  // namespace painel
