// Payment notifications (Mercado Pago, EFI format) and the manual
// confirmation through the program.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "loja_fixture.hpp"

namespace lojatest {
namespace {

// Gives the HMAC-SHA256 of data as lower-case hex. A byte is printed through "%02x", so 0x0a
// becomes "0a" and the 32-byte digest makes 64 characters; buf has room for the two digits and the
// terminator. An empty key still gives a digest, which the EFI test uses to show that such a
// signature is refused.
std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < len; i++) {
    snprintf(buf, sizeof buf, "%02x", mac[i]);
    out += buf;
  }
  return out;
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values. On a
// hex digest this changes just the letters a to f, so the number stays the same and the case is
// wrong.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const char* kMP = "/api/financeiro/webhook/mercadopago";
const char* kEFI = "/api/financeiro/webhook/efi";

class LojaNotificacoes : public Loja {
 protected:
  // Folds the whole log table into one string: the row count, a colon, then the distinct
  // combinations of the six values. DISTINCT applies to the list and not to the count, so
  // "2:mercadopago|payment.approved|t|t|t|t" means two rows that agree in everything compared.
  std::string Logs() {
    return Q("SELECT concat(count(*), ':', string_agg(DISTINCT concat_ws('|', origem, evento, sucesso, erro IS NULL, "
             "payload IS NULL, ip LIKE '127.0.0.1:%'), ';')) FROM webhook_logs");
  }
  // Gives "status|external_id" of one order. concat_ws leaves out a NULL external_id together with
  // its separator, so callers that care about the status alone compare a prefix: 8 characters for
  // "pendente", 4 for "pago".
  std::string Pedido(const std::string& table, const std::string& id) {
    return Q("SELECT concat_ws('|', status, external_id) FROM " + table + " WHERE id = '" + id + "'");
  }
};

// Three orders stand for three outcomes: a is approved at 19.90, b is still pending, c is approved
// for 1.00, below its price. Order a must stay unpaid until the resource form is posted, so the
// cases before that must not confirm it.
TEST_F(LojaNotificacoes, MercadoPago) {
  auto [a, txa] = ComprarPlano("mp_cliente_a", "a@x.com");
  auto [b, txb] = ComprarPlano("mp_cliente_b", "b@x.com");
  auto [c, txc] = ComprarPacote("c@x.com");
  std::string pa = stub_->SetStatus(txa, "approved", "19.90");
  std::string pb = stub_->SetStatus(txb, "pending");
  std::string pc = stub_->SetStatus(txc, "approved", "1.00");
  // Buying the orders may have reached the stub already; clearing here makes the later count cover
  // the webhook posts alone.
  stub_->ClearRequests();
  auto data = [](const std::string& id) { return nlohmann::json{{"type", "payment"}, {"data", {{"id", id}}}}.dump(); };

  struct Case {
    std::string name, body;
    int status;
  };
  // Bodies that must be answered without asking the provider. The first one carries pa, an
  // approved payment, so looking it up by mistake would be possible. The last is well-formed JSON
  // with 70000 bytes of padding, above the 65536 allowed, so its 400 comes from the size and not
  // from the syntax.
  const std::vector<Case> no_call = {
      {"not a payment", nlohmann::json{{"type", "merchant_order"}, {"topic", "x"}, {"data", {{"id", pa}}}}.dump(), 200},
      {"no id", R"({"type":"payment","data":{}})", 200},
      {"resource with /payments/ twice", R"({"topic":"payment","resource":"/payments/1/payments/2"})", 200},
      {"data.id as a number", R"({"type":"payment","data":{"id":123}})", 400},
      {"not JSON", "type=payment", 400},
      {"over 64 KiB", R"({"type":"payment","pad":")" + std::string(70000, 'x') + "\"}", 400},
  };
  for (const auto& cs : no_call) {
    auto r = Post(kMP, cs.body);
    EXPECT_EQ(r.status, cs.status) << cs.name;
    EXPECT_EQ(r.body, "") << cs.name;
  }
  EXPECT_EQ(stub_->Requests().size(), 0u);

  EXPECT_EQ(Post(kMP, data(pb)).status, 200);                     // not approved
  EXPECT_EQ(Post(kMP + std::string("/admin"), data(pc)).status, 200);  // approved below the price
  EXPECT_EQ(Pedido("pedidos_planos_publicos", b), "pendente|" + pb);
  EXPECT_EQ(Pedido("pedidos_publicos", c), "pendente|" + pc);
  stub_->AddPayment({"4000000000", "SEM-PEDIDO", "approved", "5"});
  EXPECT_EQ(Post(kMP, data("4000000000")).status, 200);  // approved, no order: a retry changes nothing
  // A failing provider becomes a 502 and leaves order a unpaid. The scripted 500 serves this one
  // lookup: the next post for the same payment gets the real answer.
  stub_->Script("GET /v1/payments/", {500, "{}"});
  EXPECT_EQ(Post(kMP, data(pa)).status, 502);
  // Nothing so far confirmed an order, so the log is still empty and the counts below start from
  // one.
  EXPECT_EQ(Q("SELECT count(*) FROM webhook_logs"), "0");

  // resource form; the provider's id becomes the order's reference.
  X("UPDATE pedidos_planos_publicos SET external_id = 'checkout' WHERE id = '" + a + "'");
  // The order's reference was just overwritten with 'checkout', so finding pa there afterwards
  // proves that this call wrote it, and that the order is found by something other than
  // external_id. The spaces around the id inside the URL must not become part of it.
  auto r = Post(kMP, nlohmann::json{{"topic", "payment"},
                                    {"resource", "https://api.mercadopago.com/v1/payments/ " + pa + " "}}.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Pedido("pedidos_planos_publicos", a), "pago|" + pa);
  EXPECT_EQ(Logs(), "1:mercadopago|payment.approved|t|t|t|t");
  EXPECT_EQ(Post(kMP, data(pa)).status, 200);  // already paid: another row
  EXPECT_EQ(Logs(), "2:mercadopago|payment.approved|t|t|t|t");

  // Settings that name another gateway: nothing asked; none at all: 503.
  Gateway("proprio");
  // Earlier posts did query the stub, so its list is emptied again before expecting no request.
  stub_->ClearRequests();
  EXPECT_EQ(Post(kMP, data(pb)).status, 200);
  EXPECT_EQ(stub_->Requests().size(), 0u);
  X("UPDATE gateway_configs SET ativo = false");
  EXPECT_EQ(Post(kMP, data(pb)).status, 503);
}

// The signed text is "id:<payment>;request-id:<header>;ts:<ts>", without a closing semicolon, and
// the payment id comes from the body. All cases post the same body for the same order and differ
// in their headers alone.
TEST_F(LojaNotificacoes, MercadoPagoSignature) {
  Gateway("mercadopago", "segredo-mp");
  auto [id, txid] = ComprarPlano("assinado_1", "s@x.com");
  std::string pid = stub_->SetStatus(txid, "approved", "19.90");
  const std::string body = nlohmann::json{{"type", "payment"}, {"data", {{"id", pid}}}}.dump();
  const std::string ok = Hmac("segredo-mp", "id:" + pid + ";request-id:req-1;ts:1700000000");
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
  };
  // The valid case has to come last, because it pays the order that the refused ones expect to
  // find pending. It also shows what the header parser tolerates: a space after the comma and an
  // unknown entry such as extra=1.
  const std::vector<Case> cases = {
      {"no header", {"x-request-id: req-1"}, 401},
      {"upper-case digits", {"x-signature: ts=1700000000,v1=" + Upper(ok), "x-request-id: req-1"}, 401},
      {"no ts", {"x-signature: v1=" + ok, "x-request-id: req-1"}, 401},
      {"manifest ending in ;",
       {"x-signature: ts=1700000000,v1=" + Hmac("segredo-mp", "id:" + pid + ";request-id:req-1;ts:1700000000;"),
        "x-request-id: req-1"},
       401},
      {"other request id", {"x-signature: ts=1700000000,v1=" + ok, "x-request-id: req-2"}, 401},
      {"valid", {"x-signature: ts=1700000000, v1=" + ok + ",extra=1", "x-request-id: req-1"}, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post(kMP, body, c.headers).status, c.status) << c.name;
    // The status code alone would not show that a refused call left the order untouched, so the
    // order is read back after each 401.
    if (c.status == 401) EXPECT_EQ(Pedido("pedidos_planos_publicos", id).substr(0, 8), "pendente") << c.name;
  }
  EXPECT_EQ(Pedido("pedidos_planos_publicos", id).substr(0, 4), "pago");
}

// Order matters here: the refusals and the entries without effect run while both orders are
// unpaid, then the mixed list pays s, then the repeats follow. Order t is never paid.
TEST_F(LojaNotificacoes, EFI) {
  Gateway("proprio");
  auto [s, txs] = ComprarPlano("efi_cliente", "e@x.com");  // static code: 25-character txid
  auto [t, txt] = ComprarPacote("t@x.com");
  ASSERT_EQ(txs.size(), 25u);
  // The tuples are (txid, endToEndId, valor), which is not the order of the JSON keys. The amount
  // goes out as a string, so a malformed one like "49,90" can be sent too.
  auto pix = [](std::vector<std::tuple<std::string, std::string, std::string>> entries) {
    nlohmann::json list = nlohmann::json::array();
    for (auto& [txid, e2e, valor] : entries) {
      list.push_back({{"endToEndId", e2e}, {"txid", txid}, {"valor", valor}, {"horario", "2026-01-01T00:00:00Z"}});
    }
    return nlohmann::json{{"pix", list}}.dump();
  };
  // Signs the exact bytes that are posted. The extra spaces around the digest in the header must
  // be trimmed before the comparison, or every success below would turn into a 401.
  auto signed_post = [&](const std::string& body, const std::string& key = "segredo-efi") {
    return Post(kEFI, body, {"x-signature-hmac-sha256:  " + Hmac(key, body) + " "});
  };
  // The first entry belongs to no order and the second pays s, so a handler that stopped at the
  // first miss would leave s pending.
  const std::string mixed = pix({{"NAOEXISTE", "E1", "19.90"}, {txs, "E2", "19.90"}});

  // Without a secret nothing is accepted, whatever the body.
  EXPECT_EQ(signed_post(mixed, "").status, 401);
  EXPECT_EQ(Post(kEFI, mixed).status, 401);
  Gateway("proprio", "segredo-efi");
  EXPECT_EQ(Post(kEFI, mixed, {"x-signature-hmac-sha256: " + Upper(Hmac("segredo-efi", mixed))}).status, 401);
  EXPECT_EQ(signed_post(mixed, "outro").status, 401);
  // These three carry a correct signature, so the 400 is about the body: cut-off JSON, a txid that
  // is a number, and a body above the size limit.
  EXPECT_EQ(signed_post("{\"pix\":").status, 400);
  EXPECT_EQ(signed_post("{\"pix\":[{\"txid\":1}]}").status, 400);
  EXPECT_EQ(signed_post("{\"pix\":\"" + std::string(70000, 'x') + "\"}").status, 400);
  // Entries that confirm nothing and that a retry would not change: 200, no
  // order confirmed, no log row, and a log line that says why. The static
  // key receives every PIX, so a txid that is no order's is ordinary.
  struct Entrada {
    std::string nome, body, log;
  };
  // Written by hand because pix() always adds a valor. The additional pair of braces makes "pix"
  // an array holding one object.
  nlohmann::json sem_valor = {{"pix", {{{"endToEndId", "E8"}, {"txid", txt}}}}};
  const std::vector<Entrada> nada = {
      {"unknown txid", pix({{"NAOEXISTE", "E0", "1"}}), "webhook/efi: txid sem pedido txid=NAOEXISTE"},
      {"a static code's txid of no order", pix({{"ABCDEF0123456789ABCDEF012", "E5", "19.90"}}),
       "webhook/efi: txid sem pedido txid=ABCDEF0123456789ABCDEF012"},
      {"underpaid", pix({{txt, "E3", "1.00"}}), "valor pago abaixo do valor do pedido"},
      {"amount with a comma", pix({{txt, "E6", "49,90"}}),
       "webhook/efi: valor ilegível, pedido não confirmado txid=" + txt + " e2eid=E6 valor=49,90"},
      {"no amount", sem_valor.dump(), "webhook/efi: valor ilegível, pedido não confirmado txid=" + txt + " e2eid=E8"},
      {"no txid", pix({{"", "E4", "9"}}), ""},
  };
  // The answer is the same empty 200 for all entries, so the log line is what tells the reasons
  // apart. An empty e.log means that no line is checked for that entry.
  for (const auto& e : nada) {
    auto r = signed_post(e.body);
    EXPECT_EQ(r.status, 200) << e.nome;
    EXPECT_EQ(r.body, "") << e.nome;
    if (!e.log.empty()) EXPECT_TRUE(panel_->Process().WaitForStderr(e.log, std::chrono::minutes(2))) << e.nome;
  }
  EXPECT_EQ(Q("SELECT count(*) FROM webhook_logs"), "0");
  EXPECT_EQ(Pedido("pedidos_publicos", t).substr(0, 8), "pendente");
  EXPECT_EQ(Q("SELECT count(*) FROM pedidos_planos_publicos WHERE status = 'pago'"), "0");

  // The orders cannot be looked up (the database fails the statement): 503,
  // so that the provider retries; nothing confirmed.
  X("ALTER TABLE pedidos_publicos RENAME TO pedidos_publicos_fora");
  // txs belongs to a plan order, yet hiding the package table is enough for a 503: the lookup
  // needs both tables, and a failed statement must not pass for "no such order".
  EXPECT_EQ(signed_post(pix({{txs, "E2", "19.90"}})).status, 503);
  X("ALTER TABLE pedidos_publicos_fora RENAME TO pedidos_publicos");
  EXPECT_EQ(Pedido("pedidos_planos_publicos", s).substr(0, 8), "pendente");

  // Mixed: the static code's txid confirms its order.
  EXPECT_EQ(signed_post(mixed).status, 200);
  // The endToEndId of the entry, E2, becomes the order's reference.
  EXPECT_EQ(Pedido("pedidos_planos_publicos", s), "pago|E2");
  EXPECT_EQ(Q("SELECT count(*) FROM usuarios WHERE usuario = 'efi_cliente'"), "1");
  EXPECT_EQ(Q("SELECT concat(count(*), ':', string_agg(concat_ws('|', origem, evento, sucesso), ';')) FROM webhook_logs"),
            "1:efibank|pix.received|t");
  // Already paid is no error (and logged: the order is confirmed); an empty
  // list is accepted but logs no success, since it confirmed nothing.
  EXPECT_EQ(signed_post(pix({{txs, "E2", "19.90"}})).status, 200);
  EXPECT_EQ(signed_post(R"({"pix":[]})").status, 200);
  EXPECT_EQ(Post(kEFI + std::string("/nao-uuid"), R"({})", {"x-signature-hmac-sha256: " + Hmac("segredo-efi", "{}")})
                .status,
            200);
  // Two rows: the mixed list and the repeated payment. The empty list and the body without "pix"
  // were accepted but add none, and a path suffix that is no UUID does not cause a refusal.
  EXPECT_EQ(Q("SELECT count(*) FROM webhook_logs"), "2");
  X("UPDATE gateway_configs SET ativo = false");
  // The body is correctly signed, so the 503 comes from having no active gateway.
  EXPECT_EQ(signed_post(mixed).status, 503);
}

TEST_F(LojaNotificacoes, Manual) {
  auto [p, txp] = ComprarPlano("manual_1", "m@x.com");
  auto [k, txk] = ComprarPacote("k@x.com");
  const std::string path = "/api/financeiro/webhook/proprio";
  // Without a session the call is refused, and order p stays unpaid for the cases below.
  EXPECT_EQ(Post(path, nlohmann::json{{"txid", txp}}.dump()).status, 401);
  const std::string cookie = "Cookie: sid=" + AdminSid();
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  };
  const std::string pago = R"({"status":"pago","mensagem":"pedido confirmado com sucesso"})";
  // A plan order's answer names the login its account got.
  const std::string pago_plano = R"({"status":"pago","mensagem":"pedido confirmado com sucesso","usuario":"manual_1"})";
  const std::string nada = R"({"erro":"pedido não encontrado ou já confirmado"})";
  // The cases build on each other. "txid wins" pays p although its pedido_id is unusable; after
  // that the same order gives 404 when named by id but 200 again when named by txid.
  const std::vector<Case> cases = {
      {"not JSON", "x", 400, R"({"erro":"body inválido"})"},
      {"mistyped", R"({"txid":1})", 400, R"({"erro":"body inválido"})"},
      {"neither", R"({"txid":"","pedido_id":""})", 400, R"({"erro":"informe txid ou pedido_id"})"},
      {"unknown txid", R"({"txid":"NADA"})", 404, nada},
      {"id not a UUID", R"({"pedido_id":"abc"})", 404, nada},
      {"txid wins", nlohmann::json{{"txid", txp}, {"pedido_id", "abc"}}.dump(), 200, pago_plano},
      {"paid, by id", nlohmann::json{{"pedido_id", p}}.dump(), 404, nada},
      {"paid, by txid", nlohmann::json{{"txid", txp}}.dump(), 200, pago_plano},
      {"package by id", nlohmann::json{{"pedido_id", k}}.dump(), 200, pago},
  };
  for (const auto& c : cases) {
    auto r = Post(path, c.body, {cookie});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer + "\n") << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
  }
  // Order p was confirmed twice by txid, and still there must be one account. The package likewise
  // books one credit transaction.
  EXPECT_EQ(Q("SELECT count(*) FROM usuarios WHERE usuario = 'manual_1'"), "1");
  EXPECT_EQ(Q("SELECT count(*) FROM transacoes_credito WHERE referencia_id = '" + k + "'"), "1");
  // The three 200 answers make three rows: p by txid, p by txid again, and k by id. The 400 and
  // 404 answers leave none.
  EXPECT_EQ(Q("SELECT concat(count(*), ':', string_agg(DISTINCT concat_ws('|', origem, evento, sucesso), ';')) "
              "FROM webhook_logs"),
            "3:proprio|manual.approved|t");
  EXPECT_EQ(Q("SELECT external_id FROM pedidos_planos_publicos"), "3000000001");
}

}  // namespace
}  // namespace lojatest
