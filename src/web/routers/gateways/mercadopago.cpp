/*
 * Creates PIX charges at Mercado Pago and asks for their state, either by the store's txid or by
 * the provider's payment id. Each request method validates the settings, adds the bearer token
 * through Authorized, sends with BaseHTTP, and then sorts the outcome: transport failure,
 * unexpected status, undecodable body, or result. The txid ties the calls together, since it goes
 * out as external_reference when charging and is what the later search filters on. The object
 * keeps no record of charges between calls.
 */
#include "web/routers/gateways/mercadopago.hpp"

#include <nlohmann/json.hpp>

#include "internal/utils/money.hpp"
#include "internal/utils/rfc3339.hpp"
#include "internal/utils/slog.hpp"
#include "web/routers/gateways/brcode.hpp"
#include "web/routers/gateways/json_read.hpp"

namespace gateways {

namespace {

constexpr const char* kNome = "mercadopago";
constexpr int kDefaultExpiracao = 1800;

Error Transport(const char* op, const HTTPOutcome& out) {
  // Status 0 makes GatewayError::Text print the transport error. This holds even if a status had
  // arrived before the connection broke.
  return Error::Gateway(GatewayError{kNome, op, 0, "", out.err});
}

Error BadStatus(const char* op, const HTTPOutcome& out) {
  return Error::Gateway(GatewayError{kNome, op, out.status, out.body, ""});
}

// The first error of a list of typed reads, if any.
template <class... R>
const utils::Error* FirstError(const R&... rs) {
  // The comma fold runs left to right, so the earliest failed argument wins. The pointer refers
  // into that argument, which must outlive its use.
  const utils::Error* e = nullptr;
  ((e == nullptr && !rs.ok() ? (e = &rs.error(), 0) : 0), ...);
  return e;
}

struct Charge {
  CobrancaResponse resp;
  std::string status;
};

// Fills only what the provider supplies; GerarCobranca adds TxID and ExpiraEm. Missing QR members
// give empty strings rather than an error, and a missing id becomes "0".
utils::Result<Charge> DecodeCharge(const std::string& body) {
  auto parsed = utils::ParseJSONBody(body);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->value.is_object()) return utils::Error("o corpo não é um objeto JSON");
  auto id = jsonread::Integer(*parsed, "/id");
  auto st = jsonread::Text(*parsed, "/status");
  auto qr64 = jsonread::Text(*parsed, "/point_of_interaction/transaction_data/qr_code_base64");
  auto qr = jsonread::Text(*parsed, "/point_of_interaction/transaction_data/qr_code");
  // Must precede the dereferences below, which are valid only for reads that succeeded.
  if (const auto* e = FirstError(id, st, qr64, qr)) return *e;
  Charge c;
  c.resp.ExternalID = id->empty() ? "0" : *id;
  c.status = *st;
  c.resp.QRCodeBase64 = *qr64;
  c.resp.PayloadEMV = *qr;
  return c;
}

}  // namespace

MercadoPagoGateway::MercadoPagoGateway(GatewayConfig cfg, std::string base_url, std::chrono::milliseconds timeout)
    : http_(timeout), cfg_(std::move(cfg)), base_(std::move(base_url)) {}

// Works on its own copy of the request, so callers hand theirs over and send the returned one.
HTTPRequest MercadoPagoGateway::Authorized(HTTPRequest r) const {
  r.headers.emplace_back("Authorization", "Bearer " + cfg_.MPAccessToken);
  return r;
}

// Posts the charge and returns the provider's QR data under the store's own txid. The provider's
// status is only logged, so a created charge says nothing about payment; that takes a later query.
Result<CobrancaResponse> MercadoPagoGateway::GerarCobranca(const CobrancaRequest& req) {
  if (auto bad = Validate(cfg_)) return Error::Config(*bad);
  // A missing, zero or negative expiry becomes 1800 s, half an hour.
  int validade = req.Expiracao > 0 ? req.Expiracao : kDefaultExpiracao;
  auto expira = std::chrono::system_clock::now() + std::chrono::seconds(validade);

  nlohmann::ordered_json payer;
  payer["email"] = req.DevEmail.empty() ? kDefaultPayerEmail : req.DevEmail;
  if (!req.DevNome.empty()) payer["first_name"] = CutUTF8(req.DevNome, 60);
  nlohmann::ordered_json body;
  body["transaction_amount"] = utils::CentsToJSON(req.ValorCentavos);
  body["description"] = CutUTF8(req.Descricao, 255);
  body["payment_method_id"] = "pix";
  body["external_reference"] = req.TxID;
  body["date_of_expiration"] = utils::FormatRFC3339(expira, utils::kRFC3339LocalMillis);
  body["payer"] = payer;
  if (!cfg_.MPNotificationURL.empty()) body["notification_url"] = cfg_.MPNotificationURL;

  // With the replace handler, invalid UTF-8 in a name or description is sent as replacement
  // characters; the default handler would make dump() throw.
  HTTPRequest r = Authorized(JsonPOST(base_ + "/v1/payments", body.dump(-1, ' ', false,
                                                                       nlohmann::json::error_handler_t::replace)));
  // A repeated call for the same order carries the same key, which lets the provider recognise the
  // repeat instead of creating a second charge.
  r.headers.emplace_back("X-Idempotency-Key", req.TxID);
  HTTPOutcome out = http_.Do(r);
  if (!out.ok()) return Transport("GerarCobranca", out);
  if (out.status != 200 && out.status != 201) return BadStatus("GerarCobranca", out);

  auto decoded = DecodeCharge(out.body);
  if (!decoded.ok()) {
    return Error::Other("mercadopago: parse response: " + decoded.error().message + " — body=" +
                        out.body.substr(0, 300));
  }
  CobrancaResponse resp = std::move(decoded->resp);
  const std::string& status = decoded->status;
  utils::SlogInfo("mercadopago: pagamento criado", {{"payment_id", resp.ExternalID},
                                                    {"txid", req.TxID},
                                                    {"status", status},
                                                    {"valor", utils::CentsText(req.ValorCentavos)}});
  resp.TxID = req.TxID;
  // The expiry is the one computed above, not one read from the answer.
  resp.ExpiraEm = utils::FormatRFC3339(expira);
  return resp;
}

// Searches by external reference and reads only the first result. An empty search is a normal
// result with status "NOT_FOUND", not an error.
Result<CobrancaStatus> MercadoPagoGateway::ConsultarCobranca(const std::string& txid) {
  if (auto bad = Validate(cfg_)) return Error::Config(*bad);
  HTTPRequest r;
  r.url = base_ + "/v1/payments/search?external_reference=" + txid;
  HTTPOutcome out = http_.Do(Authorized(std::move(r)));
  if (!out.ok()) return Transport("ConsultarCobranca", out);
  if (out.status != 200) return BadStatus("ConsultarCobranca", out);
  auto parsed = utils::ParseJSONBody(out.body);
  if (!parsed.ok()) return Error::Other("mercadopago: parse search: " + parsed.error().message);
  const auto& v = parsed->value;
  // contains() has to guard each lookup, because operator[] on a const object is undefined for a
  // missing key. An absent or null list passes here and counts as empty below.
  if (!v.is_object() || (v.contains("results") && !v["results"].is_null() && !v["results"].is_array())) {
    return Error::Other("mercadopago: parse search: formato inesperado");
  }
  CobrancaStatus st;
  st.TxID = txid;
  if (!v.contains("results") || v["results"].is_null() || v["results"].empty()) {
    st.Status = "NOT_FOUND";
    return st;
  }
  auto status = jsonread::Text(*parsed, "/results/0/status");
  auto valor = jsonread::Cents(*parsed, "/results/0/transaction_amount");
  // The id is read for its type check only; its value does not reach the returned status.
  auto id = jsonread::Integer(*parsed, "/results/0/id");
  if (const auto* e = FirstError(status, valor, id)) return Error::Other("mercadopago: parse search: " + e->message);
  st.Status = *status;
  st.ValorCentavos = *valor;
  // Any other status text, including an empty one from a missing member, counts as unpaid.
  st.Pago = st.Status == "approved";
  return st;
}

// Unlike the search, an unknown id is not turned into "NOT_FOUND": any status but 200 comes back
// as a gateway error. TxID is empty when the payment has no external reference, so callers must
// check it before matching an order.
Result<CobrancaStatus> MercadoPagoGateway::ConsultarPorPaymentID(const std::string& payment_id) {
  if (auto bad = Validate(cfg_)) return Error::Config(*bad);
  HTTPRequest r;
  r.url = base_ + "/v1/payments/" + PathEscape(payment_id);
  HTTPOutcome out = http_.Do(Authorized(std::move(r)));
  if (!out.ok()) return Transport("ConsultarPorPaymentID", out);
  if (out.status != 200) return BadStatus("ConsultarPorPaymentID", out);
  auto parsed = utils::ParseJSONBody(out.body);
  if (!parsed.ok()) return Error::Other("mercadopago: parse payment: " + parsed.error().message);
  if (!parsed->value.is_object()) return Error::Other("mercadopago: parse payment: formato inesperado");
  auto status = jsonread::Text(*parsed, "/status");
  auto valor = jsonread::Cents(*parsed, "/transaction_amount");
  auto ref = jsonread::Text(*parsed, "/external_reference");
  if (const auto* e = FirstError(status, valor, ref)) return Error::Other("mercadopago: parse payment: " + e->message);
  CobrancaStatus st;
  st.TxID = *ref;
  st.Status = *status;
  st.ValorCentavos = *valor;
  st.Pago = st.Status == "approved";
  return st;
}

std::unique_ptr<PixGateway> NewMercadoPagoGateway(const GatewayConfig& cfg) {
  // The default arguments apply here: PaymentBaseURL() and a 30 s time-out.
  return std::make_unique<MercadoPagoGateway>(cfg);
}

}  // namespace gateways
