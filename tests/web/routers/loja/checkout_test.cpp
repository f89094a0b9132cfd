// Catalogue and checkouts through the real program, PostgreSQL and the
// provider stub.
#include <regex>

#include "loja_fixture.hpp"
#include "middleware/password.hpp"

namespace lojatest {
namespace {

TEST_F(Loja, CatalogueLists) {
  auto r = Call("GET", "/api/public/planos");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Featured first; the administrator's price; features in their order.
  EXPECT_EQ(r.body,
            std::string("[{\"id\":\"") + kPlanoSemPreco +
                "\",\"nome\":\"Sem preço\",\"descricao\":\"\",\"tag\":\"\",\"maximo_conexoes\":null,\"maximo_dias\":7,"
                "\"download_mbps\":null,\"upload_mbps\":null,\"destaque\":true,\"protocolo_ssh\":true,"
                "\"protocolo_v2ray\":false,\"protocolo_udp\":false,\"preco\":0,\"features\":[\"7 dias de validade\","
                "\"Protocolo SSH\"]},{\"id\":\"" + kPlano +
                "\",\"nome\":\"Mensal\",\"descricao\":\"\",\"tag\":\"\",\"maximo_conexoes\":2,\"maximo_dias\":30,"
                "\"download_mbps\":50,\"upload_mbps\":null,\"destaque\":false,\"protocolo_ssh\":true,"
                "\"protocolo_v2ray\":false,\"protocolo_udp\":true,\"preco\":19.9,\"features\":[\"2 conexões "
                "simultâneas\",\"30 dias de validade\",\"Download até 50 Mbps\",\"Protocolo SSH\",\"Protocolo UDP\"]}]\n");
  // This plan has no connection or speed limits, so without days and protocols nothing is left to
  // list, and features comes out as null rather than an empty array. It is still element 0 because
  // it is featured.
  X(std::string("UPDATE planos SET protocolo_ssh = false, maximo_dias = 0 WHERE id = '") + kPlanoSemPreco + "'");
  EXPECT_EQ(Json(Call("GET", "/api/public/planos"))[0]["features"], nullptr);

  r = Call("GET", "/api/public/pacotes");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string("[{\"id\":\"") + kPacote +
                        "\",\"nome\":\"Pacote 100\",\"descricao\":\"\",\"slug\":\"p100\",\"badge\":\"\",\"periodo\":"
                        "\"\",\"features\":[\"a\",\"b\"],\"creditos\":100,\"preco_brl\":49.9,\"destaque\":false,"
                        "\"ordem\":1}]\n");
}

TEST_F(Loja, PlanCheckoutOnMercadoPago) {
  // Blanks and capitals are put in on purpose. The stored row below shows what becomes of them:
  // login and e-mail are trimmed and lowered, while the name loses only its outer blanks and keeps
  // the inner ones.
  auto body = PlanoBody("  Tinta_Azul ", " Maria@X.com ");
  body["nome"] = "  Maria   de  Souza ";
  auto r = Post("/api/public/comprar-plano", body.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  auto j = Json(r);
  std::string id = j["id"];
  EXPECT_EQ(j["valor_brl"].dump(), "19.9");
  EXPECT_EQ(j["qrcode_base64"], "UVJNUA==");
  EXPECT_EQ(j["pix_payload"], "00020101MP3000000001");
  EXPECT_EQ(j["status"], "pendente");
  EXPECT_TRUE(std::regex_match(j["pix_expira_em"].get<std::string>(), std::regex(R"(\d{4}-.*T.*(Z|[+-]\d\d:\d\d))")));

  // concat_ws skips NULL values together with their separator. The order has no owner and no
  // created account yet, so the text starts at the e-mail and ends with the "t" for the expiry.
  std::string row = Q("SELECT concat_ws('|', dono_id, contato_email, plano_id, valor_brl, status, external_id, nome, "
                      "usuario, pix_expira_em IS NOT NULL, usuario_criado_id) FROM pedidos_planos_publicos WHERE id = '" +
                      id + "'");
  EXPECT_EQ(row, std::string("maria@x.com|") + kPlano + "|19.90|pendente|3000000001|Maria   de  Souza|tinta_azul|t");
  std::string txid = Q("SELECT pix_txid FROM pedidos_planos_publicos WHERE id = '" + id + "'");
  EXPECT_TRUE(std::regex_match(txid, std::regex("[0-9A-F]{32}"))) << txid;
  // The password is kept only as a hash that verifies against the typed one. The query needs no
  // WHERE, as this is still the only order.
  EXPECT_TRUE(middleware::CheckPassword("segredo123", Q("SELECT senha_hash FROM pedidos_planos_publicos")));

  ASSERT_EQ(stub_->Count("POST", "/v1/payments"), 1);
  auto sent = stub_->Requests()[0];
  // The key sent to the provider is the txid stored on the order, which is what later ties the
  // payment to it.
  EXPECT_EQ(sent.headers["x-idempotency-key"], txid);
  auto charge = nlohmann::json::parse(sent.body);
  EXPECT_EQ(charge["description"], "Plano Mensal");
  EXPECT_EQ(charge["payer"]["email"], "maria@x.com");
  EXPECT_EQ(charge["transaction_amount"].dump(), "19.9");

  // With an owner: the owner's price and the owner on the order.
  Credito(kRevenda, 2);
  // The owner's price of 25.00 replaces the administrator's 19.90 for the same plan.
  auto [id2, txid2] = ComprarPlano("outro_user", "outro@x.com", kRevenda);
  EXPECT_EQ(Q("SELECT concat_ws('|', dono_id, valor_brl) FROM pedidos_planos_publicos WHERE id = '" + id2 + "'"),
            std::string(kRevenda) + "|25.00");
}

TEST_F(Loja, StaticCodeCheckoutsCarryTheWholeTxid) {
  // The gateway "proprio" builds the PIX code itself, so both checkouts must finish without a
  // single call to the stub.
  Gateway("proprio");
  auto [plano_id, plano_txid] = ComprarPlano("cliente_pix", "pix@x.com");
  auto [pacote_id, pacote_txid] = ComprarPacote("pix@x.com");
  EXPECT_EQ(stub_->Requests().size(), 0u);
  for (const auto& [table, id, txid] : {std::tuple<std::string, std::string, std::string>{"pedidos_planos_publicos",
                                                                                          plano_id, plano_txid},
                                        {"pedidos_publicos", pacote_id, pacote_txid}}) {
    // A static code has room for 25 characters of reference, not the 32 used with the provider.
    // The shorter form must also be the one stored, or the payment could not be matched to its
    // order.
    EXPECT_TRUE(std::regex_match(txid, std::regex("[0-9A-F]{25}"))) << txid;
    // In the payload each field is a two-digit tag, a two-digit length and a value. Field 62 holds
    // subfield 05 with the 25-character txid: 2 + 2 + 25 gives the 29 in "62290525". "6304" opens
    // the checksum that follows.
    std::string payload = Q("SELECT pix_payload FROM " + table + " WHERE id = '" + id + "'");
    // The reference label is the stored txid itself.
    EXPECT_NE(payload.find("62290525" + txid + "6304"), std::string::npos) << payload;
    // The city is written without its accent, and its length of 09 counts those nine plain
    // letters.
    EXPECT_NE(payload.find("6009SAO PAULO"), std::string::npos) << payload;
    // No provider took part, so there is no external id. The image must still be there, made
    // locally.
    EXPECT_EQ(Q("SELECT external_id FROM " + table + " WHERE id = '" + id + "'"), "");
    EXPECT_FALSE(Q("SELECT qrcode_base64 FROM " + table + " WHERE id = '" + id + "'").empty());
  }
  // Tag 54, length 05, value 49.90: the payload keeps two decimals, where the JSON answer shows
  // 49.9.
  EXPECT_NE(Q("SELECT pix_payload FROM pedidos_publicos").find("540549.90"), std::string::npos);
}

TEST_F(Loja, PackageCheckout) {
  // A dono_id that is not a UUID is ignored, and the package order is stored without an owner. A
  // well-formed one that may not sell is refused, as the cases of the next test show.
  auto r = Post("/api/public/comprar-pacote",
                nlohmann::json{{"pacote_id", kPacote}, {"email", " Comprador@X.com"}, {"dono_id", "nao-uuid"}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  auto j = Json(r);
  EXPECT_EQ(j["creditos"], 100);
  EXPECT_EQ(j["valor_brl"].dump(), "49.9");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The parsed object sorts its keys, so the order of the fields can only be checked on the raw
  // text.
  EXPECT_EQ(r.body.substr(0, 7), "{\"id\":\"");
  EXPECT_EQ(Q("SELECT concat_ws('|', dono_id, contato_email, pacote_id, valor_brl, status, external_id) FROM "
              "pedidos_publicos"),
            std::string("comprador@x.com|") + kPacote + "|49.90|pendente|3000000001");
  auto charge = nlohmann::json::parse(stub_->Requests().at(0).body);
  EXPECT_EQ(charge["description"], "Pacote 100 — 100 créditos");
  EXPECT_EQ(charge["transaction_amount"].dump(), "49.9");
}

TEST_F(Loja, RefusalsMakeNoChargeAndNoOrder) {
  // The account is marked as deleted but its row stays, and its e-mail must still block a new
  // purchase, whatever the case it is typed in.
  X("UPDATE usuarios SET deletado_em = now(), email = 'apagado@x.com' WHERE id = '" + std::string(kCliente) + "'");
  // This order supplies the conflicts for the "pendente" cases. Its charge is then cleared from
  // the stub, so the request count starts from zero, while the order itself explains the expected
  // count of 1 below.
  auto [pend_id, pend_txid] = ComprarPlano("pendente_1", "pendente@x.com");
  stub_->ClearRequests();
  // Starts from a body that would be accepted and changes only what the case needs, so a refusal
  // can be put down to that change.
  auto plano = [](std::function<void(nlohmann::json&)> change) {
    auto b = PlanoBody("novo_user", "novo@x.com");
    change(b);
    return b.dump();
  };
  struct Case {
    std::string path, body;
    int status;
    std::string erro;
  };
  const std::string P = "/api/public/comprar-plano", K = "/api/public/comprar-pacote";
  // Most length cases sit one step past the limit: a login of 5 or 51 characters, a password of 7
  // or 129, and a name of 3 + 98 = 101. The e-mail has 250 + 6 = 256 characters against a limit of
  // 254.
  const std::vector<Case> cases = {
      {P, "nada", 400, "JSON inválido."},
      {P, "[1]", 400, "JSON inválido."},
      {P, plano([](auto& b) { b["plano_id"] = 5; }), 400, "JSON inválido."},
      {P, plano([](auto& b) { b["senha"] = ""; }), 400,
       "Todos os campos (plano, nome, usuario, senha e email) são obrigatórios."},
      {P, plano([](auto& b) { b.erase("email"); }), 400,
       "Todos os campos (plano, nome, usuario, senha e email) são obrigatórios."},
      {P, plano([](auto& b) { b["nome"] = "Maria"; }), 400, "Informe seu nome e sobrenome completos."},
      {P, plano([](auto& b) { b["nome"] = "Maria S"; }), 400, "Cada parte do nome deve ter ao menos 2 letras."},
      {P, plano([](auto& b) { b["nome"] = "Ma " + std::string(98, 'x'); }), 400,
       "Nome muito longo (máximo 100 caracteres)."},
      {P, plano([](auto& b) { b["usuario"] = "curto"; }), 400,
       "O nome de usuário precisa ter pelo menos 6 caracteres."},
      {P, plano([](auto& b) { b["usuario"] = std::string(51, 'a'); }), 400,
       "O nome de usuário pode ter no máximo 50 caracteres."},
      {P, plano([](auto& b) { b["usuario"] = "açaí123"; }), 400,
       "Nome de usuário inválido: use apenas letras minúsculas, números e _."},
      {P, plano([](auto& b) { b["usuario"] = "_tinta1"; }), 400,
       "O nome de usuário não pode começar nem terminar com _."},
      {P, plano([](auto& b) { b["senha"] = "1234567"; }), 400, "A senha precisa ter pelo menos 8 caracteres."},
      {P, plano([](auto& b) { b["senha"] = std::string(129, 's'); }), 400,
       "A senha pode ter no máximo 128 caracteres."},
      {P, plano([](auto& b) { b["email"] = std::string(250, 'e') + "@x.com"; }), 400,
       "E-mail muito longo (máximo 254 caracteres)."},
      {P, plano([](auto& b) { b["plano_id"] = "plano-1"; }), 400, "plano_id inválido."},
      {P, plano([](auto& b) { b["dono_id"] = "dddddddd-0000-4000-8000-000000000009"; }), 400, "dono_id inválido."},
      {P, plano([](auto& b) { b["dono_id"] = kCliente; }), 400, "dono_id inválido."},
      {P, plano([](auto& b) { b["dono_id"] = kInativa; }), 400, "dono_id inválido."},
      {P, plano([](auto& b) { b["usuario"] = "cliente1"; }), 409,
       "Este nome de usuário já está em uso. Escolha outro."},
      {P, plano([](auto& b) { b["email"] = "Apagado@x.com"; }), 409, "Já existe uma conta associada a este e-mail."},
      {P, plano([](auto& b) { b["usuario"] = "pendente_1"; }), 409,
       "Já existe um pedido pendente para este usuário ou e-mail."},
      {P, plano([](auto& b) { b["email"] = "pendente@x.com"; }), 409,
       "Já existe um pedido pendente para este usuário ou e-mail."},
      {P, plano([](auto& b) { b["plano_id"] = "dddddddd-0000-4000-8000-000000000009"; }), 404,
       "Plano não encontrado ou sem preço configurado."},
      {P, plano([](auto& b) { b["plano_id"] = kPlanoSemPreco; }), 422, "Este plano não possui preço configurado."},
      {P, plano([](auto& b) { b["plano_id"] = kPlanoSemPreco; b["dono_id"] = kRevenda; }), 422,
       "Este plano não possui preço configurado."},
      {K, "{", 400, "JSON inválido."},
      {K, R"({"pacote_id":1,"email":"a@b"})", 400, "JSON inválido."},
      {K, R"({"pacote_id":"","email":"a@b"})", 400, "pacote_id e email são obrigatórios."},
      {K, R"({"pacote_id":"x","email":"a@b"})", 400, "pacote_id inválido."},
      {K, std::string(R"({"pacote_id":")") + kPacote + R"(","email":"a@b","dono_id":")" + kCliente + "\"}", 400,
       "dono_id inválido."},
      {K, R"({"pacote_id":"dddddddd-0000-4000-8000-000000000009","email":"a@b"})", 404, "Pacote não encontrado."},
  };
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    // The whole text is compared, final newline included, so an extra field next to "erro" would
    // fail as well.
    EXPECT_EQ(r.body, (nlohmann::json{{"erro", c.erro}}.dump() + "\n")) << c.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  // Every refusal above must come before the provider is asked, or a buyer could hold a payable
  // code without an order.
  EXPECT_EQ(stub_->Requests().size(), 0u);
  EXPECT_EQ(Q("SELECT count(*) FROM pedidos_planos_publicos"), "1");
  EXPECT_EQ(Q("SELECT count(*) FROM pedidos_publicos"), "0");

  // After the charge: the provider's failure, the static code's refusal of a
  // long key and missing settings leave no order either.
  const std::string ok_plano = PlanoBody("novo_user", "novo@x.com").dump();
  const std::string ok_pacote = nlohmann::json{{"pacote_id", kPacote}, {"email", "a@b"}}.dump();
  // The failure is scripted for two requests, one for each checkout in the loop. The count of 2
  // afterwards also shows that a failed charge is not sent again.
  stub_->Script("POST /v1/payments", {500, R"({"message":"boom"})"}, 2);
  for (const auto& [path, body] : {std::pair{P, ok_plano}, std::pair{K, ok_pacote}}) {
    auto r = Post(path, body);
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(Json(r)["erro"], "Falha ao gerar PIX. Tente novamente.");
  }
  EXPECT_EQ(stub_->Count("POST", "/v1/payments"), 2);
  Gateway("proprio");
  // The account field of a PIX code can hold 99 characters. The scheme's identifier takes 18 and
  // the key's own tag and length 4, so 77 are left and a key of 78 does not fit.
  X("UPDATE gateway_configs SET chave_pix = '" + std::string(78, 'k') + "' WHERE dono_id IS NULL");
  EXPECT_EQ(Post(P, ok_plano).status, 502);
  // With no active configuration the answer is 500, a fault of the shop's own setup, and not the
  // 502 of a failed charge.
  X("UPDATE gateway_configs SET ativo = false WHERE dono_id IS NULL");
  for (const auto& [path, body] : {std::pair{P, ok_plano}, std::pair{K, ok_pacote}}) {
    auto r = Post(path, body);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(Json(r)["erro"], "Gateway de pagamento não configurado.");
  }
  EXPECT_EQ(Q("SELECT count(*) FROM pedidos_planos_publicos"), "1");
  EXPECT_EQ(Q("SELECT count(*) FROM pedidos_publicos"), "0");
  // The one client was there before the test began; no checkout, accepted or refused, creates an
  // account.
  EXPECT_EQ(Q("SELECT count(*) FROM usuarios WHERE perfil = 'cliente'"), "1");
}

}  // namespace
}  // namespace lojatest
