/*
 * Builds the store's test environment and the shortcuts that tests drive it with. SetUp starts the
 * payment stub and a panel pointed at it, then seeds accounts, plans and a credit package, so it
 * has to run before any helper. The checkout helpers go in over HTTP like a buyer, then read the
 * order's txid straight from the database. Balances and gateway settings are written directly in
 * SQL, bypassing the panel.
 */
#include "loja_fixture.hpp"

#include "support/sql.hpp"

namespace lojatest {

void Loja::SetUp() {
  // The stub comes first because its base URL is part of the panel's startup settings.
  stub_ = std::make_unique<testsupport::MPStub>();
  panel_ = std::make_unique<testsupport::PanelServer>(std::map<std::string, std::string>{
      {"LUMO_PAYMENT_BASE_URL", stub_->BaseURL()}, {"LUMO_TRUSTED_PROXIES", "127.0.0.1"}});
  admin_id_ = Q("SELECT id FROM usuarios WHERE perfil = 'admin' ORDER BY criado_em, id LIMIT 1");
  ASSERT_EQ(admin_id_.size(), 36u) << admin_id_;
  X("DELETE FROM pacotes_credito");
  // kPlanoSemPreco gets no precos_planos row, which is what makes it unsellable; kPlano has one
  // price for the admin and another for kRevenda.
  X(std::string("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, ativo) VALUES "
                "('") + kRevenda + "', 'Revenda', 'revenda1', 'x', 'revenda', true), ('" + kCliente +
    "', 'Cliente', 'cliente1', 'x', 'cliente', true), ('" + kInativa +
    "', 'Inativa', 'inativa1', 'x', 'revenda', false);"
    "INSERT INTO revendas (id) VALUES ('" + kRevenda + "');"
    "INSERT INTO planos (id, nome, maximo_conexoes, maximo_dias, download_mbps, protocolo_udp, destaque) VALUES ('" +
    kPlano + "', 'Mensal', 2, 30, 50, true, false), ('" + kPlanoSemPreco + "', 'Sem preço', NULL, 7, NULL, false, true);"
    "INSERT INTO precos_planos (plano_id, dono_id, preco) VALUES ('" + kPlano + "', '" + admin_id_ + "', 19.90), ('" +
    kPlano + "', '" + kRevenda + "', 25);"
    "INSERT INTO pacotes_credito (id, nome, slug, features, creditos, preco_brl, ordem) VALUES ('" + kPacote +
    "', 'Pacote 100', 'p100', '[\"a\", 1, \"b\"]', 100, 49.90, 1);");
  Gateway("mercadopago");
}

std::string Loja::Q(const std::string& sql) { return testsupport::Scalar(panel_->Database().Name(), sql); }
void Loja::X(const std::string& sql) { panel_->Database().Exec(sql); }

// Appends a ledger row, so a negative `valor` lowers the balance: 2 followed by -2 leaves 0.
void Loja::Credito(const std::string& id, long long valor) {
  X("INSERT INTO transacoes_credito (para_usuario_id, valor, tipo, observacao) VALUES ('" + id + "', " +
    std::to_string(valor) + ", 'compra', 'teste')");
}

// COALESCE turns an account with no rows into 0; without it stoll would get text that is not a
// number and throw.
long long Loja::Saldo(const std::string& id) {
  return std::stoll(Q("SELECT COALESCE(sum(valor), 0)::bigint FROM transacoes_credito WHERE para_usuario_id = '" +
                      id + "'"));
}

// This only updates the row without an owner, so that row must already exist. An empty secret is
// stored as NULL, not as an empty string.
void Loja::Gateway(const std::string& gateway, const std::string& secret) {
  X("UPDATE gateway_configs SET gateway = '" + gateway +
    "', chave_pix = 'loja@pix.example', nome_recebedor = 'Loja Lumo', cidade = 'são paulo', "
    "mp_access_token = 'tok-loja', webhook_secret = " + (secret.empty() ? "NULL" : "'" + secret + "'") +
    ", ativo = true WHERE dono_id IS NULL");
}

testsupport::CurlResult Loja::Call(const std::string& method, const std::string& path, const std::string& body,
                                   const std::vector<std::string>& headers) {
  int n = ++ip_;
  std::vector<std::string> args = {"-X", method, "-H",
                                   "X-Real-IP: 10.9." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1)};
  for (const auto& h : headers) args.insert(args.end(), {"-H", h});
  if (!body.empty() || method == "POST") args.insert(args.end(), {"--data-binary", body});
  return testsupport::Curl(args, panel_->Url(path));
}

nlohmann::json Loja::Json(const testsupport::CurlResult& r) {
  // Parsing without exceptions lets a bad body be reported in full by the EXPECT.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

nlohmann::json Loja::PlanoBody(const std::string& usuario, const std::string& email) {
  return {{"plano_id", kPlano}, {"nome", "Maria Souza"}, {"usuario", usuario}, {"senha", "segredo123"},
          {"email", email}};
}

std::pair<std::string, std::string> Loja::ComprarPlano(const std::string& usuario, const std::string& email,
                                                       const std::string& dono) {
  auto body = PlanoBody(usuario, email);
  // Without dono_id the sale belongs to the administrator's store.
  if (!dono.empty()) body["dono_id"] = dono;
  auto r = Post("/api/public/comprar-plano", body.dump());
  EXPECT_EQ(r.status, 201) << r.body;
  std::string id = Json(r).value("id", "");
  return {id, Q("SELECT pix_txid FROM pedidos_planos_publicos WHERE id = '" + id + "'")};
}

std::pair<std::string, std::string> Loja::ComprarPacote(const std::string& email, const std::string& dono) {
  nlohmann::json body = {{"pacote_id", kPacote}, {"email", email}};
  if (!dono.empty()) body["dono_id"] = dono;
  auto r = Post("/api/public/comprar-pacote", body.dump());
  EXPECT_EQ(r.status, 201) << r.body;
  std::string id = Json(r).value("id", "");
  return {id, Q("SELECT pix_txid FROM pedidos_publicos WHERE id = '" + id + "'")};
}

// Not just a read: once the stub reports a payment approved, this request alone can bring the
// order to "pago", without a notification.
std::string Loja::StatusPedido(const std::string& id) {
  auto r = Call("GET", "/api/public/pedidos/" + id + "/status");
  EXPECT_EQ(r.status, 200) << r.body;
  return Json(r).value("status", "");
}

std::string Loja::AdminSid() {
  auto r = Post("/login", nlohmann::json{{"usuario", "admin"}, {"senha", kSenhaAdmin}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  std::string c = r.Header("Set-Cookie");
  // From "sid=abc; Path=/" this takes 3 characters at offset 4, "abc"; with no semicolon substr
  // runs to the end. Any other cookie yields an empty string.
  return c.rfind("sid=", 0) == 0 ? c.substr(4, c.find(';') - 4) : "";
}

}  // namespace lojatest
