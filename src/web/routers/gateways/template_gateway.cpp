/*
 * Creates charges and queries their state over a simple JSON API, in the same pattern as the
 * Mercado Pago client. Both calls validate the settings, send through BaseHTTP, turn transport
 * failures and unexpected statuses into gateway errors, and read the answer with the typed JSON
 * readers. The store's txid is sent as "reference" when charging and is the key of the later
 * query. Nothing is remembered between the two calls.
 */
#include "web/routers/gateways/template_gateway.hpp"

#include <nlohmann/json.hpp>

#include "internal/utils/money.hpp"
#include "internal/utils/rfc3339.hpp"
#include "internal/utils/slog.hpp"
#include "web/routers/gateways/brcode.hpp"
#include "web/routers/gateways/json_read.hpp"

namespace gateways {

namespace {
constexpr const char* kNome = "template";
}

TemplateGateway::TemplateGateway(GatewayConfig cfg, std::string base_url, std::chrono::milliseconds timeout)
    : http_(timeout), cfg_(std::move(cfg)), base_(std::move(base_url)) {}

Result<CobrancaResponse> TemplateGateway::GerarCobranca(const CobrancaRequest& req) {
  // Validate has no required settings for the name "template"; a setting added to its list would
  // be enforced here without further change.
  if (auto bad = Validate(cfg_)) return Error::Config(*bad);
  // Without a positive expiry the charge lasts 3600 s, one hour.
  int validade = req.Expiracao > 0 ? req.Expiracao : 3600;
  auto expira = std::chrono::system_clock::now() + std::chrono::seconds(validade);
  nlohmann::ordered_json body;
  body["amount"] = utils::CentsToJSON(req.ValorCentavos);
  body["description"] = CutUTF8(req.Descricao, 255);
  body["reference"] = req.TxID;
  body["expires_at"] = utils::FormatRFC3339(expira);
  HTTPOutcome out = http_.Do(JsonPOST(base_ + "/v1/charges",
                                      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  if (!out.ok()) return Error::Gateway(GatewayError{kNome, "GerarCobranca", 0, "", out.err});
  if (out.status != 200 && out.status != 201) {
    return Error::Gateway(GatewayError{kNome, "GerarCobranca", out.status, out.body, ""});
  }
  auto parsed = utils::ParseJSONBody(out.body);
  if (!parsed.ok()) return Error::Other("template: parse response: " + parsed.error().message);
  if (!parsed->value.is_object()) return Error::Other("template: parse response: formato inesperado");
  auto id = jsonread::Text(*parsed, "/id");
  auto img = jsonread::Text(*parsed, "/qr_code_image");
  auto code = jsonread::Text(*parsed, "/qr_code");
  // Pointers avoid copying the results. All three must be ok before they are dereferenced below,
  // and the first failure in this order is the one reported.
  for (const auto* r : {&id, &img, &code}) {
    if (!r->ok()) return Error::Other("template: parse response: " + r->error().message);
  }
  CobrancaResponse resp;
  resp.TxID = req.TxID;
  // This API's id is read as text, so a numeric id fails the read above; the Mercado Pago client
  // expects a whole number instead.
  resp.ExternalID = *id;
  resp.QRCodeBase64 = *img;
  resp.PayloadEMV = *code;
  resp.ExpiraEm = utils::FormatRFC3339(expira);
  utils::SlogInfo("template: cobrança criada",
                  {{"external_id", resp.ExternalID}, {"txid", req.TxID}, {"valor", utils::CentsText(req.ValorCentavos)}});
  return resp;
}

// Reads status and amount from the top level of the answer, with no result list to search. An
// absent status gives an empty text and an absent amount 0, both without an error.
Result<CobrancaStatus> TemplateGateway::ConsultarCobranca(const std::string& txid) {
  if (auto bad = Validate(cfg_)) return Error::Config(*bad);
  HTTPRequest r;
  r.url = base_ + "/v1/charges?reference=" + txid;
  HTTPOutcome out = http_.Do(r);
  if (!out.ok()) return Error::Gateway(GatewayError{kNome, "ConsultarCobranca", 0, "", out.err});
  if (out.status != 200) return Error::Gateway(GatewayError{kNome, "ConsultarCobranca", out.status, out.body, ""});
  auto parsed = utils::ParseJSONBody(out.body);
  if (!parsed.ok()) return Error::Other("template: parse status: " + parsed.error().message);
  auto status = jsonread::Text(*parsed, "/status");
  auto valor = jsonread::Cents(*parsed, "/amount");
  if (!status.ok()) return Error::Other("template: parse status: " + status.error().message);
  if (!valor.ok()) return Error::Other("template: parse status: " + valor.error().message);
  CobrancaStatus st;
  st.TxID = txid;
  st.Status = *status;
  st.ValorCentavos = *valor;
  // The paid word is this provider's own: "paid" here, "approved" at Mercado Pago. The comparison
  // is exact, so case matters.
  st.Pago = st.Status == "paid";
  return st;
}

std::unique_ptr<PixGateway> NewTemplateGateway(const GatewayConfig& cfg) {
  return std::make_unique<TemplateGateway>(cfg);
}

}  // namespace gateways
