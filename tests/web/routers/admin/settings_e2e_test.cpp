// Settings, password change and the two logs through the real program.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "sistema_helpers.hpp"
#include "middleware/password.hpp"
#include "support/process.hpp"
#include "web/routers/admin/settings_rules.hpp"

namespace {

using sistematest::AdminPanel;
using json = nlohmann::json;

// One AdminPanel is built for the whole suite, so what a test writes is still there for the next.
// The order matters: ReadMasksSecretsAndTypesValues expects values such as a fee of 0, which
// GatewayRowFollowsTheSettings later sets to 2.5. Tests that check for no change take a Digest()
// or GatewayRow() first and compare, instead of expecting fixed contents.
class Settings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { panel_ = new AdminPanel(); }
  static void TearDownTestSuite() {
    delete panel_;
    panel_ = nullptr;
  }
  // One hash over the keys and values, ordered by key so that equal contents give an equal text
  // whatever order the table returns its rows in.
  static std::string Digest() {
    return panel_->Q("SELECT md5(string_agg(chave || '=' || valor, ',' ORDER BY chave)) FROM configuracoes");
  }
  // The row with no owner, as a single text. atualizado_em is included, so a write that only
  // renews the time shows as a change too.
  static std::string GatewayRow() {
    return panel_->Q("SELECT row(gateway, chave_pix, nome_recebedor, cidade, taxa_sistema, webhook_secret, "
                     "mp_access_token, mp_notification_url, efi_client_id, efi_client_secret, efi_pix_chave, "
                     "efi_cert_path, efi_key_path, efi_sandbox, atualizado_em)::text FROM gateway_configs "
                     "WHERE dono_id IS NULL");
  }
  static AdminPanel* panel_;
};
AdminPanel* Settings::panel_ = nullptr;

TEST_F(Settings, ReadMasksSecretsAndTypesValues) {
  // Written straight to the table, past the route, so the gateway row does not take the token; a
  // later check relies on the row's own token still being empty.
  panel_->Exec("UPDATE configuracoes SET valor = 'APP_USR-123' WHERE chave = 'mp_access_token';"
               "UPDATE configuracoes SET valor = 'https://hooks.example/x' WHERE chave = 'notif_webhook_url'");
  int status = 0;
  auto all = panel_->JSON("GET", "/api/admin/configuracoes", "", &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(all["mp_access_token"]["valor"], admin::kMascara);
  EXPECT_EQ(all["notif_webhook_url"]["valor"], admin::kMascara);
  EXPECT_EQ(all["notif_email_senha"]["valor"], admin::kMascara);
  EXPECT_EQ(all["pix_webhook_secret"]["valor"], "") << "an empty secret shows as empty";
  EXPECT_EQ(all["maximo_dias_plano"]["valor"], 31);
  EXPECT_EQ(all["pix_taxa_sistema"]["valor"], 0);
  EXPECT_EQ(all["efi_sandbox"]["valor"], false);
  EXPECT_EQ(all["sistema_nome"]["tipo"], "string");
  EXPECT_EQ(all["sistema_nome"]["descricao"], "Nome do sistema exibido no painel");
  EXPECT_TRUE(std::string(all["sistema_nome"]["atualizado_em"]).size() == 16) << all["sistema_nome"];
  // Member order is checked in the raw text, since parsing into nlohmann::json sorts the keys and
  // loses it. The narrow group keeps other settings out of the search.
  auto raw = panel_->Call("GET", "/api/admin/configuracoes?grupo=sistema_n").body;
  EXPECT_LT(raw.find("\"valor\""), raw.find("\"tipo\"")) << raw;
  EXPECT_LT(raw.find("\"descricao\""), raw.find("\"atualizado_em\"")) << raw;

  auto pix = panel_->JSON("GET", "/api/admin/configuracoes?grupo=pix");
  ASSERT_TRUE(pix.is_object());
  EXPECT_EQ(pix.size(), 6u);
  for (auto& [k, v] : pix.items()) EXPECT_EQ(k.rfind("pix", 0), 0u) << k;
  // The group is a bound LIKE prefix: "_" still matches one character.
  EXPECT_EQ(panel_->JSON("GET", "/api/admin/configuracoes?grupo=_ix_").size(), 6u);
  EXPECT_EQ(panel_->JSON("GET", "/api/admin/configuracoes?grupo=nada").dump(), "{}");

  // The mask written back keeps the secret and is not counted; "" clears it.
  auto put = panel_->JSON("PUT", "/api/admin/configuracoes",
                          json{{"mp_access_token", admin::kMascara}, {"sistema_nome", "Painel X"}}.dump(), &status);
  EXPECT_EQ(status, 200);
  // Two members were sent, but the mask stands for no change, so 1 is counted.
  EXPECT_EQ(put.dump(), R"({"atualizadas":1,"message":"configurações salvas"})");
  EXPECT_EQ(panel_->Q("SELECT valor FROM configuracoes WHERE chave = 'mp_access_token'"), "APP_USR-123");
  EXPECT_EQ(panel_->Q("SELECT mp_access_token FROM gateway_configs WHERE dono_id IS NULL"), "")
      << "a masked member is not a gateway write (the seed's empty text stays)";
  put = panel_->JSON("PUT", "/api/admin/configuracoes", R"({"mp_access_token": ""})", &status);
  EXPECT_EQ(put["atualizadas"], 1);
  EXPECT_EQ(panel_->Q("SELECT valor FROM configuracoes WHERE chave = 'mp_access_token'"), "");

  // A new key is a text setting with an empty description; "1" reads true as a bool.
  put = panel_->JSON("PUT", "/api/admin/configuracoes", R"({"chave_nova": "31", "efi_sandbox": "1"})", &status);
  EXPECT_EQ(status, 200);
  auto nova = panel_->JSON("GET", "/api/admin/configuracoes?grupo=chave_nova")["chave_nova"];
  // It looks like a number but stays text, because the new key was stored with tipo string.
  EXPECT_EQ(nova["valor"], "31");
  EXPECT_EQ(nova["tipo"], "string");
  EXPECT_EQ(nova["descricao"], "");
  EXPECT_EQ(panel_->JSON("GET", "/api/admin/configuracoes?grupo=efi_sandbox")["efi_sandbox"]["valor"], true);

  // The cluster's secret: at least 12 characters once set; "" unsets it.
  struct SecretCase {
    std::string value;
    int status;
    std::string stored;
  };
  // The cases run in order, and stored is what remains after each: the first has exactly 12
  // characters and is saved, the second has 11 and leaves the first in place, the third clears it.
  const SecretCase secrets[] = {
      {"curto-demais", 200, "curto-demais"},
      {"onze-chars!", 400, "curto-demais"},
      {"", 200, ""},
  };
  for (const auto& c : secrets) {
    put = panel_->JSON("PUT", "/api/admin/configuracoes", json{{"cluster_secret", c.value}}.dump(), &status);
    EXPECT_EQ(status, c.status) << c.value << ": " << put.dump();
    if (c.status == 400) EXPECT_EQ(put.value("erro", ""), "o secret token deve ter no mínimo 12 caracteres");
    EXPECT_EQ(panel_->Q("SELECT valor FROM configuracoes WHERE chave = 'cluster_secret'"), c.stored) << c.value;
  }
}

// Follows the gateway row through successive saves: it is derived anew from the stored settings
// when a gateway key is written, and left untouched by another key.
TEST_F(Settings, GatewayRowFollowsTheSettings) {
  int status = 0;
  panel_->JSON("PUT", "/api/admin/configuracoes",
               json{{"app_base_url", "https://painel.example.com//"},
                    {"pix_gateway", ""},
                    {"efi_sandbox", "1"},
                    {"pix_nome_recebedor", "Loja Norte"},
                    {"pix_taxa_sistema", "2.5"}}
                   .dump(),
               &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(panel_->Q("SELECT mp_notification_url FROM gateway_configs WHERE dono_id IS NULL"),
            "https://painel.example.com/api/financeiro/webhook/mercadopago/admin");
  EXPECT_EQ(panel_->Q("SELECT gateway FROM gateway_configs WHERE dono_id IS NULL"), "proprio");
  // "1" is accepted as a setting and reads back as true, but the row's flag is set by the text
  // "true" alone.
  EXPECT_EQ(panel_->Q("SELECT efi_sandbox FROM gateway_configs WHERE dono_id IS NULL"), "f");
  EXPECT_EQ(panel_->Q("SELECT nome_recebedor FROM gateway_configs WHERE dono_id IS NULL"), "Loja Norte");
  EXPECT_EQ(panel_->Q("SELECT taxa_sistema FROM gateway_configs WHERE dono_id IS NULL"), "2.5");
  // Q() gives a database null as the text NULL, which keeps it apart from an empty string; the
  // unset PIX key is stored as a null.
  EXPECT_EQ(panel_->Q("SELECT chave_pix FROM gateway_configs WHERE dono_id IS NULL"), "NULL");

  // Writing mp_notification_url still derives the row's from app_base_url.
  panel_->JSON("PUT", "/api/admin/configuracoes", R"({"mp_notification_url": "https://outra/", "app_base_url": ""})",
               &status);
  ASSERT_EQ(status, 200);
  // With the base URL empty there is nothing to derive from, and the URL sent under
  // mp_notification_url does not fill the gap.
  EXPECT_EQ(panel_->Q("SELECT mp_notification_url FROM gateway_configs WHERE dono_id IS NULL"), "NULL");

  // A non-gateway key leaves the row alone.
  std::string before = GatewayRow();
  panel_->JSON("PUT", "/api/admin/configuracoes", R"({"sistema_nome": "Só o nome"})", &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(GatewayRow(), before);

  // The receiver's name and city as an operator types them: saved, the row
  // keeping what the BR Code carries of them (in ASCII, within its limits),
  // and the answer telling what was cut.
  auto saved = panel_->JSON(
      "PUT", "/api/admin/configuracoes",
      json{{"pix_nome_recebedor", "Comércio de Serviços Lumo ME"}, {"pix_cidade", "São José dos Campos"}}.dump(),
      &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(panel_->Q("SELECT concat_ws('|', nome_recebedor, cidade) FROM gateway_configs WHERE dono_id IS NULL"),
            "Comercio de Servicos Lumo|Sao Jose dos Ca");
  EXPECT_EQ(saved["avisos"],
            (json{"pix_nome_recebedor cortado para 25 caracteres no código PIX: Comercio de Servicos Lumo",
                  "pix_cidade cortado para 15 caracteres no código PIX: Sao Jose dos Ca"}));
  saved = panel_->JSON("PUT", "/api/admin/configuracoes", json{{"pix_cidade", "Santos"}}.dump(), &status);
  ASSERT_EQ(status, 200);
  // Warnings come from the settings as stored, not just from the keys sent, so the long name saved
  // before is reported again while Santos fits.
  EXPECT_EQ(saved["avisos"].size(), 1u) << saved.dump();  // the name is still cut
  EXPECT_EQ(panel_->Q("SELECT cidade FROM gateway_configs WHERE dono_id IS NULL"), "Santos");
  before = GatewayRow();

  // Values the row cannot hold: 400 naming the key, nothing saved.
  std::string digest = Digest();
  struct Case {
    std::string body, erro;
  } cases[] = {
      {json{{"pix_taxa_sistema", ""}}.dump(), "valor inválido: pix_taxa_sistema"},
      {json{{"pix_gateway", std::string(21, 'g')}}.dump(), "valor inválido: pix_gateway"},
  };
  for (const auto& c : cases) {
    auto r = panel_->Call("PUT", "/api/admin/configuracoes", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"erro", c.erro}})) << r.body;
  }
  // Settings and row are both compared, since a refusal after the settings were written would
  // leave the two apart.
  EXPECT_EQ(Digest(), digest);
  EXPECT_EQ(GatewayRow(), before);
}

TEST_F(Settings, BadInputSavesNothing) {
  std::string dir = testsupport::TempDir();
  // More than a megabyte, kept in a file and sent with curl's @ form: Linux does not take a single
  // command-line argument of that length.
  std::ofstream(dir + "/big.json") << "{\"sistema_nome\": \"" << std::string(1100000, 'x') << "\"}";
  // null is read as an object with no members, hence the same answer as {}. Values have to be JSON
  // strings, so the bare number 31 is refused while the text "31" is a valid int. A zero character
  // is refused; PostgreSQL text cannot hold one. Where a good key precedes a bad one, the good one
  // must not be saved either.
  struct Case {
    std::string body;
    int status;
    std::string erro;
  } cases[] = {
      {"", 400, "body inválido"},
      {"not json", 400, "body inválido"},
      {"[1]", 400, "body inválido"},
      {"null", 400, "nenhuma configuração enviada"},
      {"{}", 400, "nenhuma configuração enviada"},
      {R"({"maximo_dias_plano": 31})", 400, "body inválido"},
      {R"({"sistema_nome": "ok", "maximo_dias_plano": true})", 400, "body inválido"},
      {R"({"maximo_dias_plano": "abc"})", 400, "valor inválido: maximo_dias_plano"},
      {R"({"sistema_nome": "ok", "maximo_dias_plano": "1.5"})", 400, "valor inválido: maximo_dias_plano"},
      {R"({"max_conexoes_padrao": "99999999999"})", 400, "valor inválido: max_conexoes_padrao"},
      {R"({"efi_sandbox": "yes"})", 400, "valor inválido: efi_sandbox"},
      {R"({"indicacao_recompensa_valor": "NaN"})", 400, "valor inválido: indicacao_recompensa_valor"},
      {R"({"sistema_nome": "a\u0000b"})", 400, "valor inválido: sistema_nome"},
      {R"({"": "x"})", 400, "chave inválida"},
      {json{{std::string(51, 'k'), "x"}}.dump(), 400, "chave inválida"},
      {"@" + dir + "/big.json", 400, "body inválido"},
  };
  std::string digest = Digest();
  for (const auto& c : cases) {
    auto r = panel_->Call("PUT", "/api/admin/configuracoes", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"erro", c.erro}})) << c.body.substr(0, 80) << r.body;
  }
  EXPECT_EQ(Digest(), digest);
  std::filesystem::remove_all(dir);
}

// Three threads save the same two gateway keys at once. Which write lands last is open, so the
// test asks only that the row agrees with the settings; it would not if one request derived the
// row from values another had already replaced and wrote it last.
TEST_F(Settings, ConcurrentGatewayWritersLeaveTheRowEqualToTheSettings) {
  auto writer = [](int who) {
    for (int i = 0; i < 8; ++i) {
      // Short ASCII such as "w2-5" fits the 15 characters of a city, so neither cutting nor
      // respelling can make row and setting differ.
      std::string v = "w" + std::to_string(who) + "-" + std::to_string(i);
      panel_->Call("PUT", "/api/admin/configuracoes", json{{"pix_chave", v}, {"pix_cidade", v}}.dump());
    }
  };
  std::thread a(writer, 1), b(writer, 2), c(writer, 3);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(panel_->Q("SELECT chave_pix FROM gateway_configs WHERE dono_id IS NULL"),
            panel_->Q("SELECT valor FROM configuracoes WHERE chave = 'pix_chave'"));
  EXPECT_EQ(panel_->Q("SELECT cidade FROM gateway_configs WHERE dono_id IS NULL"),
            panel_->Q("SELECT valor FROM configuracoes WHERE chave = 'pix_cidade'"));
}

TEST_F(Settings, AuditLog) {
  // Seeds 600 entries one second apart, with g = 1 the newest. Even g are "par" (300), multiples
  // of 3 have the table planos (200), so both together are the multiples of 6 (100). Only the
  // oldest, g = 600, has a payload.
  panel_->Exec(
      "INSERT INTO auditoria (usuario_id, acao, tabela, payload, ip, criado_em) "
      "SELECT (SELECT id FROM usuarios WHERE usuario = 'admin'), CASE WHEN g % 2 = 0 THEN 'par' ELSE 'impar' END, "
      "CASE WHEN g % 3 = 0 THEN 'planos' END, CASE WHEN g = 600 THEN '{\"a\": 1}'::jsonb END, '10.0.0.1', "
      "now() - g * interval '1 second' FROM generate_series(1, 600) g");
  // A missing, negative or unreadable limit gives 100, 900 is capped at 500, and 0 is honoured as
  // no rows. A negative offset starts at the top. Offset 595 leaves 5, which also shows that the
  // settings saved by earlier tests add nothing to this list.
  struct Case {
    std::string query;
    size_t rows;
  } cases[] = {
      {"", 100},           {"?limit=0", 0},       {"?limit=-1", 100},      {"?limit=abc", 100},
      {"?limit=900", 500}, {"?limit=10&offset=595", 5}, {"?acao=par&limit=500", 300},
      {"?acao=par&tabela=planos&limit=500", 100}, {"?offset=-3&limit=1", 1}, {"?acao=nada", 0},
  };
  for (const auto& c : cases) {
    int status = 0;
    auto list = panel_->JSON("GET", "/api/admin/auditoria" + c.query, "", &status);
    EXPECT_EQ(status, 200) << c.query;
    ASSERT_TRUE(list.is_array()) << c.query;
    EXPECT_EQ(list.size(), c.rows) << c.query;
  }
  auto newest = panel_->JSON("GET", "/api/admin/auditoria?limit=1")[0];
  // g = 1 is odd and no multiple of 3: its missing table comes out as empty text, while a missing
  // payload leaves the member out altogether.
  EXPECT_EQ(newest["acao"], "impar");
  EXPECT_EQ(newest["usuario"], "admin");
  EXPECT_EQ(newest["tabela"], "");
  EXPECT_EQ(newest["registro_id"], "");
  EXPECT_FALSE(newest.contains("payload"));
  EXPECT_EQ(std::string(newest["criado_em"]).size(), 19u);
  // Offset 599 reaches the last of the 600, the one entry with a payload; it comes as a string
  // holding the JSON, not as a nested object.
  auto last = panel_->JSON("GET", "/api/admin/auditoria?limit=1&offset=599")[0];
  EXPECT_EQ(last["payload"], "{\"a\": 1}");
}

TEST_F(Settings, WebhookLog) {
  // Seeds 300 entries one minute apart, with g = 1 the newest. Even g are efi (150), multiples of
  // 3 succeeded (100), multiples of 6 are both (50), and the 200 that are no multiple of 3 carry
  // an error. Each has a payload, so its absence from the answer below is a real omission.
  panel_->Exec(
      "INSERT INTO webhook_logs (origem, evento, payload, ip, sucesso, erro, criado_em) "
      "SELECT CASE WHEN g % 2 = 0 THEN 'efi' ELSE 'mercadopago' END, 'pix', 'segredo', NULL, g % 3 = 0, "
      "CASE WHEN g % 3 <> 0 THEN 'falhou' END, now() - g * interval '1 minute' FROM generate_series(1, 300) g");
  // Without a limit 50 come back, and 1000 is capped at 200. "1" is not read as true for sucesso,
  // which would give 100.
  struct Case {
    std::string query;
    size_t rows;
  } cases[] = {{"", 50},
               {"?limit=1000", 200},
               {"?limit=0", 0},
               {"?origem=efi&limit=200", 150},
               {"?sucesso=true&limit=200", 100},
               {"?sucesso=false&limit=200", 200},
               {"?sucesso=1&limit=200", 200},
               {"?origem=efi&sucesso=true&limit=200", 50}};
  for (const auto& c : cases) {
    auto list = panel_->JSON("GET", "/api/admin/webhooks" + c.query);
    ASSERT_TRUE(list.is_array()) << c.query;
    EXPECT_EQ(list.size(), c.rows) << c.query;
  }
  auto first = panel_->JSON("GET", "/api/admin/webhooks?limit=1")[0];
  EXPECT_EQ(first["origem"], "mercadopago");
  EXPECT_EQ(first["ip"], "");
  EXPECT_EQ(first["sucesso"], false);
  EXPECT_EQ(first["erro"], "falhou");
  EXPECT_FALSE(first.contains("payload"));
}

// Password changes get a server of their own: they end the admin's sessions.
TEST(AdminPassword, ChangeEndsEverySessionOfTheAccount) {
  AdminPanel panel;
  // Hashed with the server's own function, so the account inserted by hand can log in; its session
  // is the one that must survive the admin's change.
  auto hash = middleware::HashPassword("outra senha 1");
  ASSERT_TRUE(hash.ok());
  panel.Exec("INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ('R', 'rev9', '" + *hash +
             "', 'revenda')");
  std::string other = panel.Login("rev9", "outra senha 1");
  ASSERT_FALSE(other.empty());
  std::string second = panel.Login();
  ASSERT_FALSE(second.empty());
  std::string hash_before = panel.Q("SELECT senha_hash FROM usuarios WHERE usuario = 'admin'");
  auto sessions = [&] { return panel.Q("SELECT count(*) FROM sessions"); };
  ASSERT_EQ(sessions(), "3");

  // The cases fix the order of the checks: with a wrong current password, 7 characters answer 422
  // before the password is compared, and 8 get as far as the 401. A member of the wrong JSON type
  // makes the whole body invalid.
  struct Case {
    json body;
    int status;
    std::string erro;
  } cases[] = {
      {{{"senha_atual", "errada"}, {"nova_senha", "1234567"}}, 422, "nova_senha deve ter no mínimo 8 caracteres"},
      {{{"senha_atual", "errada"}, {"nova_senha", "12345678"}}, 401, "senha atual incorreta"},
      {{{"senha_atual", sistematest::kAdminPassword}, {"nova_senha", sistematest::kAdminPassword}},
       422,
       "nova_senha não pode ser igual à senha atual"},
      {{{"senha_atual", ""}, {"nova_senha", "12345678"}}, 400, "senha_atual e nova_senha são obrigatórios"},
      {{{"senha_atual", 5}, {"nova_senha", "12345678"}}, 400, "body inválido"},
  };
  for (const auto& c : cases) {
    auto r = panel.Call("PUT", "/api/admin/perfil/senha", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"erro", c.erro}})) << r.body;
  }
  EXPECT_EQ(panel.Q("SELECT senha_hash FROM usuarios WHERE usuario = 'admin'"), hash_before);
  EXPECT_EQ(sessions(), "3");

  // A failing session delete: 500, and the old password and sessions stay.
  panel.Exec(
      "CREATE FUNCTION falha() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'bloqueado'; END$$;"
      "CREATE TRIGGER t_falha BEFORE DELETE ON sessions FOR EACH ROW EXECUTE FUNCTION falha()");
  // Used twice: the first try fails and must leave the old password valid, or the second, with the
  // same senha_atual, could not succeed.
  auto body = json{{"senha_atual", sistematest::kAdminPassword}, {"nova_senha", "nova senha 8"}}.dump();
  auto r = panel.Call("PUT", "/api/admin/perfil/senha", body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"erro\":\"erro interno\"}\n");
  EXPECT_EQ(panel.Q("SELECT senha_hash FROM usuarios WHERE usuario = 'admin'"), hash_before);
  panel.Exec("DROP TRIGGER t_falha ON sessions");
  EXPECT_EQ(sessions(), "3");

  r = panel.Call("PUT", "/api/admin/perfil/senha", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"senha alterada com sucesso — faça login novamente\"}\n");
  // The session that made the change is ended with the others, so its holder must log in again.
  EXPECT_EQ(panel.Call("GET", "/api/sistema/info").status, 401);
  EXPECT_EQ(panel.Call("GET", "/api/sistema/info", "", second).status, 401);
  EXPECT_EQ(sessions(), "1") << "the other account's session stays";
  EXPECT_EQ(panel.Call("GET", "/api/revenda/saldo", "", other).status == 401, false);
  EXPECT_TRUE(panel.Login().empty()) << "old password refused";
  EXPECT_FALSE(panel.Login("admin", "nova senha 8").empty());
}

// The settings may carry the password change: a refused one saves nothing,
// an accepted one saves both and ends every session of the account.
TEST(AdminPassword, SettingsCarryingAChangeAreAllOrNothing) {
  AdminPanel panel;
  std::string second = panel.Login();
  ASSERT_FALSE(second.empty());
  auto hash_now = [&] { return panel.Q("SELECT senha_hash FROM usuarios WHERE usuario = 'admin'"); };
  // A missing row reads as "-", so before and after can be compared even if the setting is not
  // there.
  auto nome = [&] { return panel.Q("SELECT COALESCE((SELECT valor FROM configuracoes WHERE chave = 'sistema_nome'), '-')"); };
  // Counts the two password members stored as if they were settings; it must stay 0, or passwords
  // would lie in the table in plain text.
  auto stored = [&] {
    return panel.Q("SELECT count(*) FROM configuracoes WHERE chave IN ('senha_atual', 'nova_senha')");
  };
  auto sessions = [&] { return panel.Q("SELECT count(*) FROM sessions"); };
  const std::string hash_before = hash_now();
  const std::string nome_before = nome();
  // If the name were already the new one, the later checks for an unchanged name would prove
  // nothing.
  ASSERT_NE(nome_before, "Nome Novo");
  ASSERT_EQ(sessions(), "2");

  // Four cases pair a valid setting with a refused change, so the name must not be saved. One
  // sends nova_senha without senha_atual, which is an incomplete change and not a setting. The
  // last has no setting at all and gets the same answer as the password route.
  struct Case {
    json body;
    int status;
    std::string erro;
  } cases[] = {
      {{{"sistema_nome", "Nome Novo"}, {"senha_atual", "errada"}, {"nova_senha", "12345678"}}, 401,
       "senha atual incorreta"},
      {{{"sistema_nome", "Nome Novo"}, {"senha_atual", "errada"}, {"nova_senha", "1234567"}}, 422,
       "nova_senha deve ter no mínimo 8 caracteres"},
      {{{"sistema_nome", "Nome Novo"}, {"nova_senha", "12345678"}}, 400, "senha_atual e nova_senha são obrigatórios"},
      {{{"sistema_nome", "Nome Novo"},
        {"senha_atual", sistematest::kAdminPassword},
        {"nova_senha", sistematest::kAdminPassword}},
       422,
       "nova_senha não pode ser igual à senha atual"},
      {{{"senha_atual", "errada"}, {"nova_senha", "12345678"}}, 401, "senha atual incorreta"},
  };
  for (const auto& c : cases) {
    auto r = panel.Call("PUT", "/api/admin/configuracoes", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"erro", c.erro}})) << r.body;
  }
  EXPECT_EQ(nome(), nome_before);
  EXPECT_EQ(hash_now(), hash_before);
  EXPECT_EQ(stored(), "0");
  EXPECT_EQ(sessions(), "2");

  // A failing session delete rolls the settings back with the password.
  panel.Exec(
      "CREATE FUNCTION falha() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'bloqueado'; END$$;"
      "CREATE TRIGGER t_falha BEFORE DELETE ON sessions FOR EACH ROW EXECUTE FUNCTION falha()");
  auto body = json{{"sistema_nome", "Nome Novo"},
                   {"senha_atual", sistematest::kAdminPassword},
                   {"nova_senha", "nova senha 8"}}
                  .dump();
  auto r = panel.Call("PUT", "/api/admin/configuracoes", body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"erro\":\"erro interno\"}\n");
  panel.Exec("DROP TRIGGER t_falha ON sessions");
  EXPECT_EQ(nome(), nome_before);
  EXPECT_EQ(hash_now(), hash_before);
  EXPECT_EQ(sessions(), "2");

  r = panel.Call("PUT", "/api/admin/configuracoes", body);
  EXPECT_EQ(r.status, 200) << r.body;
  // Three members were sent, but the two password members are not counted as settings.
  EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"message", "configurações salvas"}, {"atualizadas", 1}}))
      << r.body;
  EXPECT_EQ(nome(), "Nome Novo");
  EXPECT_NE(hash_now(), hash_before);
  EXPECT_EQ(stored(), "0");
  // Both sessions were the admin's, the one that sent the request included.
  EXPECT_EQ(sessions(), "0");
  EXPECT_EQ(panel.Call("GET", "/api/sistema/info").status, 401);
  EXPECT_EQ(panel.Call("GET", "/api/sistema/info", "", second).status, 401);
  EXPECT_TRUE(panel.Login().empty()) << "old password refused";
  EXPECT_FALSE(panel.Login("admin", "nova senha 8").empty());
}

}  // namespace
