// The store on the landing page through to payment, the payment page and the
// client panel in headless Chromium (playwright-core, tests/browser/store_client.js)
// against the real server and PostgreSQL, on desktop and phone viewports.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/panel_server.hpp"
#include "web/routers/auth/argon.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Seeds a small shop with one admin, two plans, one credit package, a payment gateway and a
// subscribed client, then leaves the page checks to the Node script and judges it by exit status
// and summary line.
TEST(Browser, StoreAndClientPanel) {
  const std::string dir = testsupport::SourceDir() + "/tests/browser";
  if (!fs::exists(dir + "/node_modules/playwright-core/package.json")) {
    testsupport::Subprocess npm({"npm", "ci", "--no-audit", "--no-fund"}, {}, dir);
    auto st = npm.Wait(300s);
    ASSERT_TRUE(st.has_value() && *st == 0) << npm.Stdout() << npm.Stderr();
  }
  testsupport::PanelServer server(std::map<std::string, std::string>{{"LUMO_TRUSTED_PROXIES", "127.0.0.1"}});
  auto* db = &server.Database();
  const std::string hash = auth::hashArgon2id("Senha123!").value();
  // Fixed ids let the later statements of the batch name these rows without reading them back, and
  // let the script receive the client's id.
  const std::string plano = "c3000000-0000-4000-8000-000000000001";
  const std::string plano2 = "c3000000-0000-4000-8000-000000000002";
  const std::string cli = "d3000000-0000-4000-8000-000000000001";
  // The statements depend on their order: prices and the client's creator are selected from the
  // admin row, so it comes first. The client's limit of 3 differs from the plan's 2, which keeps
  // the two values distinguishable. The subscription began 23 days ago and ends in 7 days 2 hours;
  // the spare hours keep 7 whole days remaining throughout the run, as after 20 minutes 7 days 1
  // hour 40 minutes are left.
  db->Exec("INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ('Chefe', 'chefe1', '" + hash +
           "', 'admin');"
           "INSERT INTO planos (id, nome, maximo_conexoes, maximo_dias, download_mbps, upload_mbps, protocolo_ssh, "
           "protocolo_udp, destaque, tag, descricao) VALUES "
           "('" + plano + "', 'Mensal', 2, 30, 50, 10, true, true, true, 'Popular', 'Plano do mês'), "
           "('" + plano2 + "', 'Anual <b>Top</b>', 1, 31, 0, 0, false, false, false, '', '');"
           "INSERT INTO precos_planos (plano_id, dono_id, preco) SELECT '" + plano + "'::uuid, id, 19.90 FROM usuarios "
           "WHERE perfil = 'admin' UNION ALL SELECT '" + plano2 + "'::uuid, id, 20 FROM usuarios WHERE perfil = 'admin';"
           "DELETE FROM pacotes_credito;"
           "INSERT INTO pacotes_credito (nome, slug, features, creditos, preco_brl, ordem, destaque) VALUES "
           "('Pacote <i>100</i>', 'p100', '[\"Suporte\"]', 1500, 49.90, 1, true);"
           "UPDATE gateway_configs SET gateway = 'proprio', chave_pix = 'loja@pix.example', "
           "nome_recebedor = 'Loja Lumo', cidade = 'SAO PAULO', ativo = true WHERE dono_id IS NULL;"
           "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('" + cli +
           "', 'carla <script>x</script>', 'cliente1', '" + hash + "', 'cliente');"
           "INSERT INTO clientes (id, criado_por_id, criado_por_tipo, plano_id, limite_conexoes) SELECT '" + cli + "'::uuid" +
           ", id, 'admin', '" + plano + "'::uuid, 3 FROM usuarios WHERE usuario = 'chefe1';"
           "INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em) VALUES ('" + cli + "', '" +
           plano + "', now() - interval '23 days', now() + interval '7 days 2 hours')");
  const std::string shots = testsupport::TempDir("lumo-browser-shots");
  testsupport::Subprocess node({"node", dir + "/store_client.js"},
                               {{"BASE_URL", server.Url("")}, {"SHOT_DIR", shots}, {"CLIENT_ID", cli}}, dir);
  auto st = node.Wait(std::chrono::minutes(20));  // a hang guard: minutes beside other test runs
  // An empty result means no exit status within the limit; stopping here keeps the next line from
  // dereferencing it.
  ASSERT_TRUE(st.has_value()) << node.Stdout();
  EXPECT_EQ(*st, 0) << node.Stdout() << node.Stderr() << "\n--- server ---\n" << server.Process().Stderr();
  // The comma and space before the zero matter: "8 passed, 10 failed" does not match, though it
  // contains "0 failed".
  EXPECT_NE(node.Stdout().find(" passed, 0 failed"), std::string::npos) << node.Stdout();
  std::cout << "screenshots: " << shots << "\n";
}

}  // namespace
