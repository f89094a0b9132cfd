/*
 * Answers the JSON requests of a financial area from PostgreSQL: a wallet summary, a payment list,
 * payment registration, overdue clients and the closing of a delinquency record. Each handler
 * first gets the caller from userInfo, whose optional scope goes into the SQL as a nullable
 * parameter, so one statement serves both the administrator and a single owner. Registration also
 * passes its body through LerRegistro, and only a fully checked Registro reaches the transaction.
 * Database failures are logged with their detail, while the client gets a generic message.
 */
#include "web/pagamentos/pagamentos.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "internal/httpx/answer.hpp"
#include "internal/utils/json_text.hpp"
#include "internal/utils/money.hpp"
#include "internal/utils/rfc3339.hpp"
#include "internal/utils/slog.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/auth.hpp"

namespace pagamentos {

namespace {

using nlohmann::ordered_json;
using utils::LogAttr;

// The limit handed to the request's budget for each database call.
constexpr auto kDeadline = std::chrono::seconds(8);
// Counted in characters by Caracteres, not in bytes.
constexpr std::size_t kGatewayRefMax = 150;

// The aggregate in p has no GROUP BY, so exactly one row comes back even without payments, and
// COALESCE turns its empty sums into 0. Carteira reads the columns by position, so their order is
// part of the contract. d30 is a rolling window of 30 days, hoje the current calendar date, and
// the last count starts at the first of the month. DISTINCT keeps a client with several open
// records from being counted more than once.
constexpr std::string_view kSQLCarteira = R"SQL(
WITH p AS (
  SELECT count(*) AS n,
         COALESCE(sum(valor_brl), 0) AS total,
         COALESCE(sum(valor_brl) FILTER (WHERE pago_em >= now() - interval '30 days'), 0) AS d30,
         COALESCE(sum(valor_brl) FILTER (WHERE pago_em::date = current_date), 0) AS hoje
    FROM pagamentos_recebidos
   WHERE ($1::uuid IS NULL OR dono_id = $1::uuid))
SELECT p.n, p.total::text, p.d30::text, p.hoje::text,
       (SELECT COALESCE(sum(h.valor_em_aberto), 0)::text FROM clientes_inadimplentes_hist h
         WHERE ($1::uuid IS NULL OR h.dono_id = $1::uuid)
           AND h.status IN ('aberto', 'notificado', 'bloqueado')),
       (SELECT count(DISTINCT h.cliente_id) FROM clientes_inadimplentes_hist h
         WHERE ($1::uuid IS NULL OR h.dono_id = $1::uuid)
           AND h.status IN ('aberto', 'notificado', 'bloqueado')),
       (SELECT count(*) FROM clientes c JOIN usuarios cu ON cu.id = c.id
         WHERE c.ativo AND cu.deletado_em IS NULL
           AND ($1::uuid IS NULL OR c.criado_por_id = $1::uuid)
           AND cu.criado_em >= date_trunc('month', now()))
  FROM p)SQL";

// ListPagamentos reads these columns by position. The two COALESCE calls make an unset gateway_ref
// or observacao an empty string, so those members need no null check there.
constexpr std::string_view kSQLPagamentos = R"SQL(
SELECT id::text, dono_id::text, dono_nome, dono_perfil::text,
       cliente_id::text, cliente_nome, cliente_login, pedido_id::text,
       valor_brl::text, metodo::text, COALESCE(gateway_ref, ''), COALESCE(observacao, ''),
       to_char(pago_em, 'DD/MM/YYYY HH24:MI'), to_char(criado_em, 'DD/MM/YYYY HH24:MI')
  FROM v_pagamentos_recebidos_detalhes
 WHERE ($1::uuid IS NULL OR dono_id = $1::uuid)
 ORDER BY pago_em DESC
 LIMIT $2 OFFSET $3)SQL";

// Has no LIMIT: the caller gets every row in its scope, the longest overdue first.
constexpr std::string_view kSQLInadimplentes = R"SQL(
SELECT cliente_id::text, cliente_nome, cliente_login, dono_id::text, criado_por_tipo::text,
       to_char(expira_em, 'DD/MM/YYYY'), dias_atraso, COALESCE(plano_nome, 'Sem plano')
  FROM v_clientes_inadimplentes
 WHERE ($1::uuid IS NULL OR dono_id = $1::uuid)
 ORDER BY dias_atraso DESC)SQL";

// RegistrarPagamento casts the chosen word to the database type metodo_pagamento, so a word added
// here must exist there too, or the insert fails with an internal error instead of a refusal.
constexpr std::array<std::string_view, 5> kMetodos = {"pix_proprio", "mercadopago", "efibank", "manual",
                                                       "credito_sistema"};

// ordered_json keeps insertion order, so members appear in the answer in the order the handlers
// assign them.
httpx::Response Respond(int status, const ordered_json& v) {
  return httpx::Response::Json(status, utils::EncodeJSON(v) + "\n", "application/json; charset=utf-8");
}

// The error format of the financial routes (their route table's data).
const httpx::ErrorFormat& Erros() {
  static const httpx::ErrorFormat f{"erro", "application/json; charset=utf-8", true, false, true, "erro interno"};
  return f;
}

std::string Agora() { return utils::FormatRFC3339(std::chrono::system_clock::now()); }

// The caller and its scope (none for the administrator).
struct Chamador {
  std::string id;
  std::optional<std::string> escopo;
};

// None when the request carries no user or its ID is not a UUID; the handlers then refuse the
// request. Only the exact role "admin" leaves the scope empty, so an unknown or new role sees just
// its own rows.
std::optional<Chamador> userInfo(const httpx::Request& req) {
  auto u = middleware::UserFromContext(req);
  if (!u) return std::nullopt;
  auto id = utils::ParseUUID(u->ID);
  if (!id) return std::nullopt;
  Chamador c{*id, std::nullopt};
  if (u->Role != "admin") c.escopo = *id;
  return c;
}


// A whole number above zero, else none.
std::optional<std::int64_t> Positivo(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12" gives 12, while "12a", " 5" and "+5" give none. A number
  // beyond 64 bits sets ec and gives none as well.
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

std::size_t Caracteres(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "não" has 4 bytes, the
  // second byte of ã is skipped, and the result is 3.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A text member of the body: absent or null is "", another type is none.
std::optional<std::string> Texto(const nlohmann::json& body, const char* chave) {
  auto it = body.find(chave);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> Nullable(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return std::string(f.c_str());
}

// Lets an empty text be stored as NULL instead of as an empty string.
std::optional<std::string> NaoVazio(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::string_view SQLCarteira() { return kSQLCarteira; }
std::string_view SQLPagamentos() { return kSQLPagamentos; }
std::string_view SQLInadimplentes() { return kSQLInadimplentes; }

// The comparison is exact, so "Manual" is not accepted for "manual".
bool MetodoValido(std::string_view metodo) {
  for (auto m : kMetodos) {
    if (m == metodo) return true;
  }
  return false;
}

Paginacao LerPaginacao(std::string_view page, std::string_view limit) {
  Paginacao p;
  p.page = Positivo(page).value_or(1);
  // The limit ends up between 1 and 200, which also keeps the division below from dividing by
  // zero.
  p.limit = std::min<std::int64_t>(Positivo(limit).value_or(50), 200);
  // Tests by division because the product itself could overflow. Page 3 with limit 50 gives offset
  // 100; page 9223372036854775807 with limit 50 exceeds the quotient 184467440737095516, so the
  // page is marked empty and offset stays 0.
  if (p.page - 1 > std::numeric_limits<std::int64_t>::max() / p.limit) {
    p.vazia = true;
  } else {
    p.offset = (p.page - 1) * p.limit;
  }
  return p;
}

std::shared_ptr<Handler> New(std::shared_ptr<database::Pool> db) { return std::make_shared<Handler>(std::move(db)); }

void Handler::RegisterRoutes(routers::Mux& mux, const httpx::Middleware& guard) {
  // Needs a Handler already owned by a shared_ptr, as New makes it. Each route's lambda holds a
  // copy, so the handler lives as long as its routes do.
  auto self = shared_from_this();
  auto add = [&](const char* pattern, httpx::Response (Handler::*m)(httpx::Request&)) {
    mux.Handle(pattern, guard([self, m](httpx::Request& r) { return ((*self).*m)(r); }), Erros());
  };
  add("GET /api/financeiro/carteira", &Handler::Carteira);
  add("GET /api/financeiro/pagamentos", &Handler::ListPagamentos);
  add("POST /api/financeiro/pagamentos", &Handler::RegistrarPagamento);
  add("GET /api/financeiro/inadimplentes", &Handler::ListInadimplentes);
  add("PUT /api/financeiro/inadimplentes/{id}/resolver", &Handler::ResolverInadimplencia);
}

httpx::Response Handler::Carteira(httpx::Request& req) {
  auto c = userInfo(req);
  if (!c) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto r = db_->Run(req.Budget(kDeadline), [&](pqxx::nontransaction& t) {
    // Taking row 0 unchecked relies on the statement returning one row for any scope.
    auto row = t.exec_params(std::string(kSQLCarteira), c->escopo)[0];
    ordered_json j;
    j["totalPagamentos"] = row[0].as<std::int64_t>();
    // Amounts arrive as text and are turned into cents, so no sum passes through a floating-point
    // column read.
    j["totalRecebido"] = utils::CentsToJSON(utils::StoredCents(row[1].c_str()));
    j["recebido30d"] = utils::CentsToJSON(utils::StoredCents(row[2].c_str()));
    j["recebidoHoje"] = utils::CentsToJSON(utils::StoredCents(row[3].c_str()));
    j["totalInadimplente"] = utils::CentsToJSON(utils::StoredCents(row[4].c_str()));
    j["clientesInadimplentes"] = row[5].as<std::int64_t>();
    j["novosClientesMes"] = row[6].as<std::int64_t>();
    j["calculadoEm"] = Agora();
    return j;
  });
  if (!r.ok()) {
    utils::SlogWarn("pagamentos: queryCarteira view vazia", {{"user_id", c->id}, {"err", r.error().message}});
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  return Respond(200, *r);
}

httpx::Response Handler::ListPagamentos(httpx::Request& req) {
  auto c = userInfo(req);
  if (!c) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto pg = LerPaginacao(httpx::QueryValue(req, "page"), httpx::QueryValue(req, "limit"));
  ordered_json lista = ordered_json::array();
  // An offset that cannot be expressed skips the database; the answer is still 200, with an empty
  // list.
  if (!pg.vazia) {
    auto r = db_->Run(req.Budget(kDeadline), [&](pqxx::nontransaction& t) {
      return t.exec_params(std::string(kSQLPagamentos), c->escopo, pg.limit, pg.offset);
    });
    if (!r.ok()) {
      utils::SlogError("pagamentos: ListPagamentos query", {{"user_id", c->id}, {"err", r.error().message}});
      return httpx::Fail(req, utils::Error::Internal("erro interno"));
    }
    // The result owns its rows, so they can be read after the database call has ended.
    for (const auto& row : *r) {
      ordered_json p;
      p["id"] = row[0].c_str();
      // The three owner members come together or not at all: a payment without owner omits them,
      // and a missing name or profile beside an owner becomes "".
      if (!row[1].is_null()) {
        p["dono_id"] = row[1].c_str();
        p["dono_nome"] = row[2].is_null() ? "" : row[2].c_str();
        p["dono_perfil"] = row[3].is_null() ? "" : row[3].c_str();
      }
      p["cliente_id"] = row[4].c_str();
      p["cliente_nome"] = row[5].c_str();
      p["cliente_login"] = row[6].c_str();
      if (!row[7].is_null()) p["pedido_id"] = row[7].c_str();
      // Sent as the database's text, hence a JSON string and not a number.
      p["valor_brl"] = row[8].c_str();
      p["metodo"] = row[9].c_str();
      p["gateway_ref"] = row[10].c_str();
      p["observacao"] = row[11].c_str();
      p["pago_em"] = row[12].c_str();
      p["criado_em"] = row[13].c_str();
      lista.push_back(std::move(p));
    }
  }
  ordered_json out;
  out["pagamentos"] = std::move(lista);
  // These are the values applied, not those asked for: a request with limit=500 reads 200 here.
  out["page"] = pg.page;
  out["limit"] = pg.limit;
  out["calculado_em"] = Agora();
  return Respond(200, out);
}

namespace {

// A registration that has passed the checks: UUIDs parsed, the amount above zero, the method one
// of kMetodos. An empty optional reaches the insert as NULL.
struct Registro {
  std::string cliente_id;
  std::int64_t centavos = 0;
  std::string metodo;
  std::optional<std::string> gateway_ref, pedido_id, observacao;
  std::optional<std::int64_t> pago_em_micros;  // none: the time of the request
};

// Reads and checks the registration body; an answer when it is refused.
std::variant<Registro, httpx::Response> LerRegistro(httpx::Request& req) {
  auto texto = req.Body();
  if (!texto.ok()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto body = utils::ParseJSONBody(*texto);
  if (!body.ok() || !body->value.is_object()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  const auto& v = body->value;
  auto cliente = Texto(v, "cliente_id");
  auto metodo = Texto(v, "metodo");
  auto ref = Texto(v, "gateway_ref");
  auto pedido = Texto(v, "pedido_id");
  auto obs = Texto(v, "observacao");
  auto pago = Texto(v, "pago_em");
  auto valor = v.find("valor_brl");
  // A missing or null amount passes here on purpose of order: it gets its own message further
  // down, after the cliente_id check.
  bool valor_ok = valor == v.end() || valor->is_null() || valor->is_number();
  if (!cliente || !metodo || !ref || !pedido || !obs || !pago || !valor_ok) {
    return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  }

  Registro r;
  if (cliente->empty()) return httpx::Fail(req, utils::Error::Invalid("cliente_id obrigatório"));
  if (valor == v.end() || valor->is_null()) {
    return httpx::Fail(req, utils::Error::Invalid("valor_brl deve ser positivo"));
  }
  auto texto_valor = body->NumberText("/valor_brl");
  // The sign is taken from the number as written. If Cents refuses both -0.001 and 0.001, the
  // first is still reported as not positive and the second as invalid.
  bool negativo = texto_valor && !texto_valor->empty() && (*texto_valor)[0] == '-';
  auto centavos = body->Cents("/valor_brl");
  if (!centavos.ok()) {
    // A non-positive amount is refused as such whatever its decimals.
    if (negativo || (valor->is_number() && valor->get<double>() <= 0)) {
      return httpx::Fail(req, utils::Error::Invalid("valor_brl deve ser positivo"));
    }
    return httpx::Fail(req, utils::Error::Invalid("valor_brl inválido"));
  }
  // Catches amounts that convert well but are not positive, such as 0 or -5.
  if (*centavos <= 0) return httpx::Fail(req, utils::Error::Invalid("valor_brl deve ser positivo"));
  r.centavos = *centavos;

  // An absent, null or empty method means "manual".
  r.metodo = metodo->empty() ? "manual" : *metodo;
  if (!MetodoValido(r.metodo)) return httpx::Fail(req, utils::Error::Invalid("metodo inválido"));
  if (Caracteres(*ref) > kGatewayRefMax) return httpx::Fail(req, utils::Error::Invalid("gateway_ref muito longo"));
  auto cid = utils::ParseUUID(*cliente);
  // A malformed id gets the same answer as an unknown client, whereas a malformed pedido_id below
  // is an invalid request.
  if (!cid) return httpx::Fail(req, utils::Error::NotFound("cliente não encontrado"));
  r.cliente_id = *cid;
  if (!pedido->empty()) {
    auto pid = utils::ParseUUID(*pedido);
    if (!pid) return httpx::Fail(req, utils::Error::Invalid("pedido_id inválido"));
    r.pedido_id = *pid;
  }
  r.gateway_ref = NaoVazio(*ref);
  r.observacao = NaoVazio(*obs);
  // An offset is resolved into the instant: "1970-01-01T01:00:01+01:00" becomes 1000000
  // microseconds. Text that does not parse, the empty one included, leaves the field none.
  if (auto t = utils::ParseRFC3339(*pago)) {
    r.pago_em_micros = std::chrono::duration_cast<std::chrono::microseconds>(t->time_since_epoch()).count();
  }
  return r;
}

}  // namespace

httpx::Response Handler::RegistrarPagamento(httpx::Request& req) {
  auto c = userInfo(req);
  if (!c) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto lido = LerRegistro(req);
  // LerRegistro has already built the refusal, so it is passed on before the database is touched.
  if (auto* resp = std::get_if<httpx::Response>(&lido)) return std::move(*resp);
  const auto& r = std::get<Registro>(lido);

  // Carries the reason for a refusal out of the transaction. An early return there is not a
  // database error, so the empty id alone would look like a success.
  enum class Falta { Nada, Cliente, Pedido };
  Falta falta = Falta::Nada;
  auto res = db_->Tx(req.Budget(kDeadline), [&](pqxx::work& w) -> std::string {
    // With a scope, the client must have been created by the caller; someone else's client is
    // answered like a missing one.
    auto cli = w.exec_params("SELECT 1 FROM clientes WHERE id = $1 AND ($2::uuid IS NULL OR criado_por_id = $2::uuid)",
                             r.cliente_id, c->escopo);
    if (cli.empty()) {
      falta = Falta::Cliente;
      return "";
    }
    // The order must be the caller's own top-up order (any order for the
    // administrator): another reseller's order is as unknown as a missing one.
    if (r.pedido_id && w.exec_params("SELECT 1 FROM pedidos_recarga WHERE id = $1 AND "
                                     "($2::uuid IS NULL OR usuario_id = $2::uuid)",
                                     *r.pedido_id, c->escopo)
                           .empty()) {
      falta = Falta::Pedido;
      return "";
    }
    // An instant with an offset is stored as that instant in the process's
    // zone (the column keeps local wall time).
    auto row = w.exec_params(
        "INSERT INTO pagamentos_recebidos (dono_id, cliente_id, pedido_id, valor_brl, metodo, gateway_ref, "
        "observacao, pago_em) VALUES ($1, $2, $3, $4::numeric, $5::metodo_pagamento, $6, $7, "
        "COALESCE((timestamptz 'epoch' + $8::bigint * interval '1 microsecond')::timestamp, now())) "
        "RETURNING id::text",
        c->escopo, r.cliente_id, r.pedido_id, utils::CentsText(r.centavos), r.metodo, r.gateway_ref, r.observacao,
        r.pago_em_micros)[0];
    return row[0].c_str();
  });
  // Both refusals are tested before res, whose value is only an id when falta is still Nada.
  if (falta == Falta::Cliente) return httpx::Fail(req, utils::Error::NotFound("cliente não encontrado"));
  if (falta == Falta::Pedido) return httpx::Fail(req, utils::Error::NotFound("pedido não encontrado"));
  if (!res.ok()) {
    utils::SlogError("pagamentos: RegistrarPagamento insert", {{"user_id", c->id}, {"err", res.error().message}});
    return httpx::Fail(req, utils::Error::Internal("erro ao registrar pagamento"));
  }
  ordered_json out;
  out["id"] = *res;
  out["status"] = "registrado";
  return Respond(201, out);
}

httpx::Response Handler::ListInadimplentes(httpx::Request& req) {
  auto c = userInfo(req);
  if (!c) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto r = db_->Run(req.Budget(kDeadline), [&](pqxx::nontransaction& t) {
    return t.exec_params(std::string(kSQLInadimplentes), c->escopo);
  });
  if (!r.ok()) {
    utils::SlogError("pagamentos: ListInadimplentes query", {{"user_id", c->id}, {"err", r.error().message}});
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  ordered_json lista = ordered_json::array();
  for (const auto& row : *r) {
    ordered_json i;
    i["cliente_id"] = row[0].c_str();
    i["cliente_nome"] = row[1].c_str();
    i["cliente_login"] = row[2].c_str();
    // Owner and expiry date are left out of the object when NULL, so clients must treat both as
    // optional.
    if (!row[3].is_null()) i["dono_id"] = row[3].c_str();
    i["criado_por_tipo"] = row[4].c_str();
    if (!row[5].is_null()) i["expira_em"] = row[5].c_str();
    i["dias_atraso"] = row[6].as<std::int64_t>();
    i["plano"] = row[7].c_str();
    lista.push_back(std::move(i));
  }
  // Taken before the list is moved into the answer, after which its size would no longer be
  // reliable. Without paging it equals the number of entries sent.
  std::size_t total = lista.size();
  ordered_json out;
  out["inadimplentes"] = std::move(lista);
  out["total"] = total;
  out["calculado_em"] = Agora();
  return Respond(200, out);
}

httpx::Response Handler::ResolverInadimplencia(httpx::Request& req) {
  auto c = userInfo(req);
  if (!c) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  std::string bruto = req.PathValue("id");
  if (bruto.empty()) return httpx::Fail(req, utils::Error::Invalid("id obrigatório"));
  auto id = utils::ParseUUID(bruto);
  // A malformed id, an unknown one, a record of another owner and one already resolved share this
  // answer, so the caller cannot tell them apart.
  if (!id) return httpx::Fail(req, utils::Error::NotFound("registro não encontrado ou já resolvido"));
  // The conditions and the change sit in one UPDATE, so no transaction block is needed. Of two
  // simultaneous requests for one record, the second finds it already 'resolvido', changes 0 rows
  // and is answered as not found; resolvido_em keeps the first time.
  auto r = db_->Run(req.Budget(kDeadline), [&](pqxx::nontransaction& t) {
    return t
        .exec_params("UPDATE clientes_inadimplentes_hist SET status = 'resolvido', resolvido_em = now() "
                     "WHERE id = $1 AND status <> 'resolvido' AND ($2::uuid IS NULL OR dono_id = $2::uuid)",
                     *id, c->escopo)
        .affected_rows();
  });
  if (!r.ok()) {
    utils::SlogError("pagamentos: ResolverInadimplencia exec",
                     {{"user_id", c->id}, {"inadID", *id}, {"err", r.error().message}});
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  if (*r == 0) return httpx::Fail(req, utils::Error::NotFound("registro não encontrado ou já resolvido"));
  ordered_json out;
  out["status"] = "resolvido";
  return Respond(200, out);
}

}  // namespace pagamentos
