// Credit packages and the reseller's top-up orders.
#include <limits>

#include "internal/catalogo/catalogo.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/uuid.hpp"
#include "middleware/auth.hpp"
#include "web/routers/revenda/revenda.hpp"

namespace revenda {

namespace {

using painel::Json;
using painel::Ok;

// Turns the stored feature list into a JSON array of strings. The parser is told not to throw, so
// malformed text gives a discarded value, which is not an array and ends as [] like any other
// non-array.
Json Features(const char* text) {
  Json out = Json::array();
  auto v = nlohmann::json::parse(text ? text : "", nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& x : v) {
    // One element that is not a string empties the whole list: ["a","b"] is kept, while ["a",1]
    // gives [] and not ["a"].
    if (!x.is_string()) return Json::array();
    out.push_back(x.get<std::string>());
  }
  return out;
}

}  // namespace

httpx::Response Handler::ListPacotes(httpx::Request& req) {
  auto ruim = [](const std::string& e) { utils::Logf("[revenda/produtos] ListPacotes scan: %s", e.c_str()); };
  auto r = db_->Run(painel::RouteDeadline(req, std::chrono::seconds(5)),
                    [&](pqxx::nontransaction& t) { return catalogo::PacotesAtivos(t, ruim); });
  // Two results are nested: the outer one is the database run's, the inner one the catalogue's.
  // Lifting the inner error outwards leaves a single check below, and r->value() is reached only
  // when both succeeded.
  if (r.ok() && !r->ok()) r = r->error();
  if (!r.ok()) {
    utils::Logf("[revenda/produtos] ListPacotes: %s", r.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  Json a = Json::array();
  for (const auto& p : r->value()) {
    Json j = {{"id", p.id},
              {"nome", p.nome},
              {"descricao", p.descricao.value_or("")},
              {"creditos", utils::CentsToJSON(p.creditos_centavos)},
              {"preco_brl", utils::CentsToJSON(p.preco_centavos)},
              {"slug", p.slug.value_or("")},
              {"badge", p.badge.value_or("")},
              {"periodo", p.periodo.value_or("")},
              {"features", Features(p.features_json ? p.features_json->c_str() : nullptr)},
              {"destaque", p.destaque},
              {"ordem", p.ordem}};
    a.push_back(std::move(j));
  }
  return Ok(200, a);
}

httpx::Response Handler::ListPedidos(httpx::Request& req) {
  auto caller = painel::userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto ruim = [](const std::string& e) { utils::Logf("[revenda/produtos] ListPedidos scan: %s", e.c_str()); };
  // The account is the caller's id from the request context; no id is read from the query or the
  // path.
  auto r = db_->Run(painel::RouteDeadline(req, std::chrono::seconds(5)),
                    [&](pqxx::nontransaction& t) { return catalogo::PedidosDaConta(t, caller->id, ruim); });
  // The same lifting of the inner error as in ListPacotes.
  if (r.ok() && !r->ok()) r = r->error();
  if (!r.ok()) {
    utils::Logf("[revenda/produtos] ListPedidos: %s", r.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro interno"));
  }
  Json a = Json::array();
  for (const auto& p : r->value()) {
    Json j;
    j["id"] = p.id;
    j["status"] = p.status;
    j["creditos"] = utils::CentsToJSON(p.creditos_centavos);
    j["valor_brl"] = utils::CentsToJSON(p.valor_centavos);
    j["criado_em"] = p.criado_em;
    j["pacote_nome"] = p.pacote;
    a.push_back(std::move(j));
  }
  return Ok(200, a);
}

httpx::Response Handler::CreatePedido(httpx::Request& req) {
  auto caller = painel::userFromCtx(req);
  if (!caller) return httpx::Fail(req, utils::Error::Denied("não autenticado"));
  auto campos = httpx::Fields::Read(req);
  if (!campos) return httpx::Fail(req, utils::Error::Invalid("body inválido"));
  auto pacote_id = campos->BoundedText("pacote_id", SIZE_MAX).value_or("");
  // Credits are whole; the amount has at most two decimals.
  int64_t creditos =
      campos->Int("creditos", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()).value_or(0);
  // Held in cents from here on, while creditos counts whole credits; an absent field becomes 0 and
  // is refused by the positive check further down.
  int64_t valor = campos->Cents("valor_brl").value_or(0);
  // The readers record their failures in campos, so one check after the last read covers all three
  // fields; a malformed amount has its own flag beside ok().
  if (!campos->ok() || campos->bad_amount()) return httpx::Fail(req, utils::Error::Invalid("body inválido"));

  if (!pacote_id.empty()) {
    // With a package, the order carries the package's own credits and price.
    auto id = utils::ParseUUID(pacote_id);
    if (!id) return httpx::Fail(req, utils::Error::Invalid("pacote inválido ou inativo"));
    auto pkg = db_->Run(painel::RouteDeadline(req, std::chrono::seconds(3)),
                        [&](pqxx::nontransaction& t) { return catalogo::PacoteAtivo(t, *id); });
    // The order of the tests matters: each level is opened only after the one around it is known
    // to hold a value. The last test is the case of no active package with this id.
    if (!pkg.ok() || !pkg->ok() || !pkg->value()) {
      return httpx::Fail(req, utils::Error::Invalid("pacote inválido ou inativo"));
    }
    const catalogo::Pacote& pacote = *pkg->value();
    // The package stores credits in hundredths, but an order takes whole ones. 1000 becomes 10;
    // 1050 leaves a remainder of 50 and is refused, since the division below would quietly drop
    // half a credit.
    if (pacote.creditos_centavos % 100 != 0) {
      return httpx::Fail(req, utils::Error::Invalid("pacote inválido ou inativo"));
    }
    // From here the parsed form of the id replaces the text the client sent, and the client's own
    // creditos and valor_brl are overwritten, so they have no influence on a package order.
    pacote_id = *id;
    creditos = pacote.creditos_centavos / 100;
    valor = pacote.preco_centavos;
  }
  // Applies to both paths: a free order without a package must bring both numbers, and a package
  // whose price or credits are zero is refused here too.
  if (creditos <= 0 || valor <= 0) {
    return httpx::Fail(req, utils::Error::Invalid("creditos e valor_brl devem ser positivos"));
  }

  // An order without a package passes nullopt as the package id. creditos goes in as whole credits
  // and valor as cents, so the two must not be swapped: both are int64_t and the compiler would
  // accept it.
  auto r = db_->Run(painel::RouteDeadline(req, std::chrono::seconds(5)), [&](pqxx::nontransaction& t) {
    return catalogo::CriarPedido(t, caller->id,
                                 pacote_id.empty() ? std::nullopt : std::optional<std::string>(pacote_id), creditos,
                                 valor);
  });
  if (r.ok() && !r->ok()) r = r->error();
  if (!r.ok()) {
    utils::Logf("[revenda/produtos] CreatePedido: %s", r.error().message.c_str());
    return httpx::Fail(req, utils::Error::Internal("erro ao registrar pedido"));
  }
  const std::string& pedido = r->value();
  utils::Logf("[revenda/produtos] pedido criado id=%s revenda=%s creditos=%lld valor=%s", pedido.c_str(),
              caller->id.c_str(), static_cast<long long>(creditos), utils::CentsText(valor).c_str());
  Json j;
  j["id"] = pedido;
  // A fixed text, not read back from the stored order.
  j["status"] = "pendente";
  j["message"] = "Pedido registrado. Aguardando processamento/aprovação.";
  return Ok(201, j);
}

}  // namespace revenda
