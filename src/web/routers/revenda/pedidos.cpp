// Credit packages and the reseller's top-up orders.
#include <limits>

#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/auth.hpp"
#include "web/routers/revenda/revenda.hpp"

namespace revenda {

namespace {

using painel::Erro;
using painel::Json;
using painel::Ok;

// A NUMERIC amount as a JSON number with at most two decimals; none when it
// has more.
std::optional<nlohmann::json> Numero(const pqxx::field& f) {
  auto c = utils::ParseCents(f.c_str());
  if (!c.ok()) return std::nullopt;
  return utils::CentsToJSON(*c);
}

Json Features(const char* text) {
  Json out = Json::array();
  auto v = nlohmann::json::parse(text ? text : "", nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& x : v) {
    if (!x.is_string()) return Json::array();
    out.push_back(x.get<std::string>());
  }
  return out;
}

}  // namespace

httpx::Response Handler::ListPacotes(httpx::Request& req) {
  auto r = db_->Run(painel::RouteDeadline(req, std::chrono::seconds(5)), [&](pqxx::nontransaction& t) {
    Json a = Json::array();
    auto rows = t.exec(
        "SELECT id::text, nome, COALESCE(descricao, ''), creditos::text, preco_brl::text, "
        "COALESCE(slug, ''), COALESCE(badge, ''), COALESCE(periodo, ''), features::text, "
        "destaque, ordem FROM pacotes_credito WHERE ativo ORDER BY ordem, criado_em");
    for (const auto& row : rows) {
      auto creditos = Numero(row[3]);
      auto preco = Numero(row[4]);
      if (!creditos || !preco) {
        utils::Logf("[revenda/produtos] ListPacotes scan: pacote %s com valor ilegível", row[0].c_str());
        continue;
      }
      Json j;
      j["id"] = row[0].c_str();
      j["nome"] = row[1].c_str();
      j["descricao"] = row[2].c_str();
      j["creditos"] = *creditos;
      j["preco_brl"] = *preco;
      j["slug"] = row[5].c_str();
      j["badge"] = row[6].c_str();
      j["periodo"] = row[7].c_str();
      j["features"] = Features(row[8].is_null() ? nullptr : row[8].c_str());
      j["destaque"] = row[9].as<bool>();
      j["ordem"] = row[10].as<int>();
      a.push_back(std::move(j));
    }
    return a;
  });
  if (!r.ok()) {
    utils::Logf("[revenda/produtos] ListPacotes: %s", r.error().message.c_str());
    return Erro(500, "erro interno");
  }
  return Ok(200, *r);
}

httpx::Response Handler::ListPedidos(httpx::Request& req) {
  auto caller = painel::userFromCtx(req);
  if (!caller) return Erro(401, "não autenticado");
  auto r = db_->Run(painel::RouteDeadline(req, std::chrono::seconds(5)), [&](pqxx::nontransaction& t) {
    Json a = Json::array();
    auto rows = t.exec_params(
        "SELECT p.id::text, p.status::text, p.creditos::text, p.valor_brl::text, "
        "to_char(p.criado_em, 'DD/MM/YYYY HH24:MI'), COALESCE(pc.nome, '') "
        "FROM pedidos_recarga p LEFT JOIN pacotes_credito pc ON pc.id = p.pacote_id "
        "WHERE p.usuario_id = $1 ORDER BY p.criado_em DESC LIMIT 50",
        caller->id);
    for (const auto& row : rows) {
      auto creditos = Numero(row[2]);
      auto valor = Numero(row[3]);
      if (!creditos || !valor) {
        utils::Logf("[revenda/produtos] ListPedidos scan: pedido %s com valor ilegível", row[0].c_str());
        continue;
      }
      Json j;
      j["id"] = row[0].c_str();
      j["status"] = row[1].c_str();
      j["creditos"] = *creditos;
      j["valor_brl"] = *valor;
      j["criado_em"] = row[4].c_str();
      j["pacote_nome"] = row[5].c_str();
      a.push_back(std::move(j));
    }
    return a;
  });
  if (!r.ok()) {
    utils::Logf("[revenda/produtos] ListPedidos: %s", r.error().message.c_str());
    return Erro(500, "erro interno");
  }
  return Ok(200, *r);
}

httpx::Response Handler::CreatePedido(httpx::Request& req) {
  auto caller = painel::userFromCtx(req);
  if (!caller) return Erro(401, "não autenticado");
  auto campos = painel::Campos::Parse(req);
  if (!campos) return Erro(400, "body inválido");
  auto pacote_id = campos->Texto("pacote_id").value_or("");
  // Credits are whole; the amount has at most two decimals.
  int64_t creditos = campos->Inteiro("creditos", std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max())
                         .value_or(0);
  int64_t valor = campos->Cents("valor_brl").value_or(0);
  if (!campos->ok() || campos->bad_amount()) return Erro(400, "body inválido");

  if (!pacote_id.empty()) {
    // With a package, the order carries the package's own credits and price.
    auto id = utils::ParseUUID(pacote_id);
    if (!id) return Erro(400, "pacote inválido ou inativo");
    auto pkg = db_->Run(painel::RouteDeadline(req, std::chrono::seconds(3)),
                        [&](pqxx::nontransaction& t) -> std::optional<std::pair<std::string, std::string>> {
                          auto rows = t.exec_params(
                              "SELECT creditos::text, preco_brl::text FROM pacotes_credito "
                              "WHERE id = $1 AND ativo",
                              *id);
                          if (rows.empty()) return std::nullopt;
                          return std::pair<std::string, std::string>(rows[0][0].c_str(),
                                                                     rows[0][1].c_str());
                        });
    if (!pkg.ok() || !pkg->has_value()) return Erro(400, "pacote inválido ou inativo");
    auto c = utils::ParseCents((*pkg)->first);
    auto v = utils::ParseCents((*pkg)->second);
    if (!c.ok() || !v.ok() || *c % 100 != 0) return Erro(400, "pacote inválido ou inativo");
    pacote_id = *id;
    creditos = *c / 100;
    valor = *v;
  }
  if (creditos <= 0 || valor <= 0) return Erro(400, "creditos e valor_brl devem ser positivos");

  auto r = db_->Run(painel::RouteDeadline(req, std::chrono::seconds(5)), [&](pqxx::nontransaction& t) {
    return std::string(
        t.exec_params("INSERT INTO pedidos_recarga (id, usuario_id, pacote_id, creditos, valor_brl, "
                      "status) VALUES (gen_random_uuid(), $1, $2, $3::bigint, $4::numeric, "
                      "'pendente') RETURNING id::text",
                      caller->id,
                      pacote_id.empty() ? std::nullopt : std::optional<std::string>(pacote_id),
                      creditos, utils::CentsText(valor))[0][0]
            .c_str());
  });
  if (!r.ok()) {
    utils::Logf("[revenda/produtos] CreatePedido: %s", r.error().message.c_str());
    return Erro(500, "erro ao registrar pedido");
  }
  utils::Logf("[revenda/produtos] pedido criado id=%s revenda=%s creditos=%lld valor=%s", r->c_str(),
              caller->id.c_str(), static_cast<long long>(creditos), utils::CentsText(valor).c_str());
  Json j;
  j["id"] = *r;
  j["status"] = "pendente";
  j["message"] = "Pedido registrado. Aguardando processamento/aprovação.";
  return Ok(201, j);
}

}  // namespace revenda
