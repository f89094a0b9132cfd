// GET /api/admin/auditoria and /api/admin/webhooks: the audit log and the
// log of received payment notifications, newest first.
#include <algorithm>

#include "internal/utils/log.hpp"
#include "web/routers/admin/handler.hpp"
#include "web/routers/admin/servicos.hpp"

namespace admin {

namespace {
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;
}  // namespace

// Both filters are optional: a missing acao or tabela stays an empty string, which the query's `$n
// = ''` test treats as "match everything". Rows become JSON inside the callback, so only the
// finished array leaves it.
Response Handler::ListAuditoria(Request& req) {
  Servicos& s = *servicos;
  // The page size defaults to 100 and is capped at 500: limit=1000 reads 500 rows. With offset,
  // limit=100 and offset=200 give the third page.
  long long limit = std::min(QueryInt(req, "limit", 100), 500LL);
  long long offset = QueryInt(req, "offset", 0);
  std::string acao = httpx::QueryValue(req, "acao");
  std::string tabela = httpx::QueryValue(req, "tabela");
  auto rows = s.db().Run(req.Budget(6s), [&](pqxx::nontransaction& t) {
    // ordered_json keeps keys in insertion order, where plain nlohmann::json would sort them, so
    // the assignments below fix the order the client sees.
    ordered_json out = ordered_json::array();
    // COALESCE turns NULLs into empty strings because as<std::string>() throws on a NULL field.
    // The LEFT JOIN keeps entries whose user is absent, with an empty usuario.
    auto r = t.exec_params(
        "SELECT a.id::text, COALESCE(u.usuario, ''), a.acao, COALESCE(a.tabela, ''), "
        "COALESCE(a.registro_id::text, ''), COALESCE(a.ip, ''), "
        "to_char(a.criado_em, 'DD/MM/YYYY HH24:MI:SS'), a.payload::text "
        "FROM auditoria a LEFT JOIN usuarios u ON u.id = a.usuario_id "
        "WHERE ($1 = '' OR a.acao = $1) AND ($2 = '' OR a.tabela = $2) "
        "ORDER BY a.criado_em DESC LIMIT $3 OFFSET $4",
        acao, tabela, limit, offset);
    for (const auto& row : r) {
      ordered_json e;
      e["id"] = row[0].as<std::string>();
      e["usuario"] = row[1].as<std::string>();
      e["acao"] = row[2].as<std::string>();
      e["tabela"] = row[3].as<std::string>();
      e["registro_id"] = row[4].as<std::string>();
      e["ip"] = row[5].as<std::string>();
      e["criado_em"] = row[6].as<std::string>();
      // payload is selected without COALESCE, so NULL must be tested before reading it; the key is
      // then left out. When present it goes out as a string holding the column's text, not as a
      // nested object.
      if (!row[7].is_null()) e["payload"] = row[7].as<std::string>();
      out.push_back(std::move(e));
    }
    return out;
  });
  if (!rows.ok()) {
    utils::Logf("[admin/auditoria] list error: %s", rows.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  return writeOrderedJSON(*rows);
}

Response Handler::ListWebhooks(Request& req) {
  Servicos& s = *servicos;
  long long limit = std::min(QueryInt(req, "limit", 50), 200LL);
  std::string origem = httpx::QueryValue(req, "origem");
  std::string sucesso = httpx::QueryValue(req, "sucesso");
  // A three-state filter: "true" and "false" select one outcome, while an absent or different
  // value leaves it empty. It then reaches the query as NULL and `$2::boolean IS NULL` lets both
  // outcomes through.
  std::optional<bool> filtro;
  if (sucesso == "true") filtro = true;
  if (sucesso == "false") filtro = false;
  auto rows = s.db().Run(req.Budget(4s), [&](pqxx::nontransaction& t) {
    ordered_json out = ordered_json::array();
    auto r = t.exec_params(
        "SELECT id::text, origem, evento, COALESCE(ip, ''), sucesso, COALESCE(erro, ''), "
        "to_char(criado_em, 'DD/MM/YYYY HH24:MI:SS') FROM webhook_logs "
        "WHERE ($1 = '' OR origem = $1) AND ($2::boolean IS NULL OR sucesso = $2::boolean) "
        "ORDER BY criado_em DESC LIMIT $3",
        origem, filtro, limit);
    for (const auto& row : r) {
      ordered_json e;
      e["id"] = row[0].as<std::string>();
      e["origem"] = row[1].as<std::string>();
      e["evento"] = row[2].as<std::string>();
      e["ip"] = row[3].as<std::string>();
      e["sucesso"] = row[4].as<bool>();
      e["erro"] = row[5].as<std::string>();
      e["criado_em"] = row[6].as<std::string>();
      out.push_back(std::move(e));
    }
    return out;
  });
  if (!rows.ok()) {
    utils::Logf("[admin/webhooks] list error: %s", rows.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  return writeOrderedJSON(*rows);
}

}  // namespace admin
