/*
 * Runs two payment gateways against a local HTTP stub and checks both ends of each exchange: the
 * request the stub recorded and the result or typed error the caller gets. A test points a gateway
 * at the stub's address, may script the answer for a method and path, makes the call and then
 * reads the last recorded request. Where nothing is scripted the stub answers from its own
 * payments, so a charge made earlier in a test can be looked up again by its reference. Amounts
 * are centavos on the caller's side and decimal numbers in the JSON.
 */
#include "web/routers/gateways/mercadopago.hpp"
#include "web/routers/gateways/template_gateway.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "support/mp_stub.hpp"
#include "support/process.hpp"

namespace gateways {
namespace {

using namespace std::chrono_literals;

// An empty token gives the configuration that fails the required-field rule. The lower-case
// gateway name matters, because that rule goes by the exact spelling.
GatewayConfig MPConfig(const std::string& token = "tok-123") {
  GatewayConfig c;
  c.Gateway = "mercadopago";
  c.MPAccessToken = token;
  return c;
}

TEST(MercadoPago, CreatesAChargeWithTheProvidersForm) {
  testsupport::MPStub stub;
  GatewayConfig cfg = MPConfig();
  MercadoPagoGateway g(cfg, stub.BaseURL());
  std::string desc = std::string(254, 'd') + "é";  // 256 bytes: the cut keeps the character out
  auto r = g.GerarCobranca({"0123456789ABCDEF0123456789ABCDEF", 1990, desc, 0, "", "buyer@x.com"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->ExternalID, "3000000001");  // above 2^31, exact
  EXPECT_EQ(r->PayloadEMV, "00020101MP3000000001");
  EXPECT_EQ(r->QRCodeBase64, "UVJNUA==");
  EXPECT_EQ(r->TxID, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_TRUE(std::regex_match(r->ExpiraEm, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << r->ExpiraEm;

  auto seen = stub.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/payments");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok-123");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // The idempotency key is the charge's own reference, so sending the same charge twice carries
  // the same key.
  EXPECT_EQ(seen[0].headers["x-idempotency-key"], "0123456789ABCDEF0123456789ABCDEF");
  auto body = nlohmann::json::parse(seen[0].body);
  // 1990 centavos become 19.9. Comparing the dumped text also fails on a quoted amount or on a
  // rounding tail such as 19.900000000000002.
  EXPECT_EQ(body["transaction_amount"].dump(), "19.9");
  // The é takes two bytes, numbers 255 and 256. Cutting between them would leave invalid UTF-8, so
  // the whole character goes and 254 bytes remain.
  EXPECT_EQ(body["description"], std::string(254, 'd'));
  EXPECT_EQ(body["payment_method_id"], "pix");
  EXPECT_EQ(body["external_reference"], "0123456789ABCDEF0123456789ABCDEF");
  // The date sent to the provider needs milliseconds and a numeric offset, while ExpiraEm above
  // has no fraction and may end in Z.
  EXPECT_TRUE(std::regex_match(body["date_of_expiration"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
      << body["date_of_expiration"];
  // Comparing the whole object also proves that an empty name adds no first_name key.
  EXPECT_EQ(body["payer"], nlohmann::json({{"email", "buyer@x.com"}}));
  EXPECT_FALSE(body.contains("notification_url"));

  // With a name, a notification address and no e-mail.
  cfg.MPNotificationURL = "https://loja.example/api/financeiro/webhook/mercadopago";
  // A second gateway is built after the change to cfg, so the result does not depend on whether
  // the first one would notice it.
  MercadoPagoGateway g2(cfg, stub.BaseURL());
  ASSERT_TRUE(g2.GerarCobranca({"T2", 100000, "x", 60, std::string(59, 'n') + "ã", ""}).ok());
  body = nlohmann::json::parse(stub.Requests().back().body);
  // 100000 centavos are a whole amount and go out as 1000, without a decimal part.
  EXPECT_EQ(body["transaction_amount"].dump(), "1000");
  EXPECT_EQ(body["notification_url"], cfg.MPNotificationURL);
  EXPECT_EQ(body["payer"]["email"], kDefaultPayerEmail);
  // 59 letters and a two-byte ã make 61 bytes; again the cut drops the whole character.
  EXPECT_EQ(body["payer"]["first_name"], std::string(59, 'n'));
}

TEST(MercadoPago, FailuresAreTyped) {
  testsupport::MPStub stub;
  // No token: the rule of required fields, before any call.
  MercadoPagoGateway none(MPConfig(""), stub.BaseURL());
  auto r = none.GerarCobranca({"T", 100, "d", 0, "", ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::kConfig);
  EXPECT_EQ(r.error().message, "gateway mercadopago: campo obrigatório ausente: mp_access_token");
  EXPECT_EQ(stub.Requests().size(), 0u);

  // A mixed-case name passes no rule: "Bearer " goes out and the refusal comes back.
  GatewayConfig mixed = MPConfig("");
  mixed.Gateway = "MercadoPago";
  stub.Script("POST /v1/payments", {401, R"({"message":"unauthorized"})"});
  r = MercadoPagoGateway(mixed, stub.BaseURL()).GerarCobranca({"T", 100, "d", 0, "", ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::kGateway);
  EXPECT_EQ(r.error().gateway.StatusCode, 401);
  EXPECT_EQ(stub.Requests().back().headers["authorization"], "Bearer");  // trailing blank trimmed on the wire

  // A long error body is kept whole; its text shows 200 bytes.
  MercadoPagoGateway g(MPConfig(), stub.BaseURL());
  // 4998 letters and two quotes make 5000 bytes, the size expected in the error's Body. The
  // message shows the opening quote and 199 letters.
  std::string big = "\"" + std::string(4998, 'e') + "\"";
  stub.Script("POST /v1/payments", {500, big});
  r = g.GerarCobranca({"T", 100, "d", 0, "", ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().gateway.Body.size(), 5000u);
  EXPECT_EQ(r.error().message, "[mercadopago] GerarCobranca: status=500 body=" + big.substr(0, 200));

  // An unreadable answer.
  stub.Script("POST /v1/payments", {201, "not json"});
  r = g.GerarCobranca({"T", 100, "d", 0, "", ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("mercadopago: parse response: ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find(" — body=not json"), std::string::npos);
  // This body is valid JSON, but with a string id and no payment code it still yields no charge,
  // in spite of the 201.
  stub.Script("POST /v1/payments", {201, R"({"id":"12"})"});
  EXPECT_FALSE(g.GerarCobranca({"T", 100, "d", 0, "", ""}).ok());

  // No answer in time.
  stub.SetLatency(600ms);
  // The stub waits 600 ms and this client gives up after 150 ms. StatusCode 0 then means that no
  // HTTP answer arrived, which sets a timeout apart from a provider refusal.
  MercadoPagoGateway slow(MPConfig(), stub.BaseURL(), 150ms);
  auto st = slow.ConsultarCobranca("T");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, Error::Kind::kGateway);
  EXPECT_EQ(st.error().gateway.StatusCode, 0);
  EXPECT_EQ(st.error().message.rfind("[mercadopago] ConsultarCobranca: ", 0), 0u) << st.error().message;
  stub.SetLatency(0ms);

  // Nobody listening.
  MercadoPagoGateway gone(MPConfig(), "http://127.0.0.1:" + std::to_string(testsupport::FreePort()));
  auto p = gone.ConsultarPorPaymentID("1");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().gateway.StatusCode, 0);
  EXPECT_EQ(p.error().gateway.Op, "ConsultarPorPaymentID");
}

TEST(MercadoPago, SearchAndPaymentLookup) {
  testsupport::MPStub stub;
  MercadoPagoGateway g(MPConfig(), stub.BaseURL());
  auto st = g.ConsultarCobranca("ABC");
  ASSERT_TRUE(st.ok()) << st.error().message;
  // A search without a match is a successful result with its own status, not an error, so callers
  // must look at Status or Pago.
  EXPECT_EQ(st->Status, "NOT_FOUND");
  EXPECT_FALSE(st->Pago);
  EXPECT_EQ(stub.Requests().back().target, "/v1/payments/search?external_reference=ABC");
  EXPECT_EQ(stub.Requests().back().headers["authorization"], "Bearer tok-123");
  EXPECT_EQ(stub.Requests().back().headers.count("content-type"), 0u);

  ASSERT_TRUE(g.GerarCobranca({"ABC", 1990, "d", 0, "", ""}).ok());
  st = g.ConsultarCobranca("ABC");
  EXPECT_EQ(st->Status, "pending");
  EXPECT_FALSE(st->Pago);
  stub.SetStatus("ABC", "approved", "19.90");
  st = g.ConsultarCobranca("ABC");
  EXPECT_EQ(st->Status, "approved");
  EXPECT_TRUE(st->Pago);
  // The provider's decimal 19.90 comes back as 1990 centavos.
  EXPECT_EQ(st->ValorCentavos, 1990);
  stub.Script("GET /v1/payments/search", {503, "busy"});
  EXPECT_EQ(g.ConsultarCobranca("ABC").error().gateway.StatusCode, 503);
  stub.Script("GET /v1/payments/search", {200, "[1,2"});
  EXPECT_EQ(g.ConsultarCobranca("ABC").error().message.rfind("mercadopago: parse search: ", 0), 0u);

  // A payment by the provider's id: above 2^53, exact.
  stub.AddPayment({"9007199254740993", "REF-1", "approved", "25.5"});
  // This id is 2^53 + 1. Passed through a double it would turn into 9007199254740992, another
  // payment.
  auto p = g.ConsultarPorPaymentID("9007199254740993");
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->TxID, "REF-1");
  EXPECT_EQ(p->ValorCentavos, 2550);
  EXPECT_TRUE(p->Pago);
  EXPECT_EQ(stub.Requests().back().target, "/v1/payments/9007199254740993");
  // The id is one escaped path segment.
  auto esc = g.ConsultarPorPaymentID("12/../34 x?y");
  ASSERT_FALSE(esc.ok());
  EXPECT_EQ(esc.error().gateway.StatusCode, 404);
  // Slashes, dots, the blank and the question mark are all escaped, so an id cannot climb to
  // another path or start a query.
  EXPECT_EQ(stub.Requests().back().target, "/v1/payments/12%2F%2E%2E%2F34%20x%3Fy");
  // A numeric status where text is expected is a parse error, not an unpaid payment.
  stub.Script("GET /v1/payments/", {200, R"({"status":1})"});
  EXPECT_EQ(g.ConsultarPorPaymentID("1").error().message.rfind("mercadopago: parse payment: ", 0), 0u);
}

}  // namespace
}  // namespace gateways

namespace gateways {
namespace {

TEST(TemplateGateway, ChargeAndStateThroughItsBaseAddress) {
  testsupport::MPStub stub;
  GatewayConfig cfg;
  cfg.Gateway = "template";
  TemplateGateway g(cfg, stub.BaseURL());
  stub.Script("POST /v1/charges", {201, R"({"id":"ch_1","qr_code_image":"aW1n","qr_code":"000201T"})"});
  auto r = g.GerarCobranca({"TX9", 1050, "Pacote", 0, "", "a@b"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->ExternalID, "ch_1");
  EXPECT_EQ(r->QRCodeBase64, "aW1n");
  EXPECT_EQ(r->PayloadEMV, "000201T");
  auto sent = stub.Requests().back();
  // This configuration has no token, and the header is left out altogether instead of being sent
  // empty.
  EXPECT_EQ(sent.headers.count("authorization"), 0u);
  auto body = nlohmann::json::parse(sent.body);
  EXPECT_EQ(body["amount"].dump(), "10.5");
  EXPECT_EQ(body["reference"], "TX9");
  EXPECT_EQ(body["description"], "Pacote");
  // An expiry of 0 in the charge still sends a date.
  EXPECT_TRUE(body.contains("expires_at"));

  stub.Script("GET /v1/charges", {200, R"({"status":"paid","amount":10.5})"});
  auto st = g.ConsultarCobranca("TX9");
  ASSERT_TRUE(st.ok()) << st.error().message;
  // Here the word for a settled charge is "paid", where the other gateway reads "approved".
  EXPECT_TRUE(st->Pago);
  EXPECT_EQ(st->ValorCentavos, 1050);
  EXPECT_EQ(stub.Requests().back().target, "/v1/charges?reference=TX9");
  stub.Script("POST /v1/charges", {400, "no"});
  EXPECT_EQ(g.GerarCobranca({"TX9", 1, "d", 0, "", ""}).error().gateway.StatusCode, 400);
}

}  // namespace
}  // namespace gateways
