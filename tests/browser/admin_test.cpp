// The admin page in headless Chromium (playwright-core, tests/browser/admin.js)
// against the real server and PostgreSQL; the rows the page wrote are checked
// here. Screenshots of every screen go to <build>/tests/admin-shots.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "browser_helpers.hpp"
#include "support/panel_server.hpp"
#include "support/sql.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassword = "senha-admin-1";

TEST(Browser, AdminPage) {
  const std::string dir = testsupport::SourceDir() + "/tests/browser";
  std::string npm_log;
  ASSERT_TRUE(browsertest::EnsurePlaywright(dir, &npm_log)) << npm_log;

  // Recording stand-ins, so that nothing the page does restarts a real service.
  const std::string bin = testsupport::TempDir("lumo-bin");
  for (const char* name : {"systemd-run", "systemctl"}) {
    std::string path = bin + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << bin << "/calls.log'\n";
    fs::permissions(path, fs::perms(0755));
  }
  testsupport::PanelServer server({{"LUMO_TRUSTED_PROXIES", "127.0.0.1"},
                                   {"LUMO_ADMIN_INITIAL_PASSWORD", kPassword},
                                   {"PATH", bin + ":" + std::getenv("PATH")}});
  const std::string db = server.Database().Name();
  // 120 clients for the list's pages.
  server.Database().Exec(
      "WITH novos AS (INSERT INTO usuarios (nome, usuario, senha_hash, perfil, ativo) "
      "SELECT 'Cliente ' || lpad(n::text, 3, '0'), 'pg_' || lpad(n::text, 3, '0'), 'x', 'cliente', true "
      "FROM generate_series(0, 119) n RETURNING id) "
      "INSERT INTO clientes (id, limite_conexoes, criado_por_id, criado_por_tipo) "
      "SELECT id, 1, (SELECT id FROM usuarios WHERE perfil = 'admin' LIMIT 1), 'admin' FROM novos");
  const std::string shots = (fs::current_path() / "admin-shots").string();

  testsupport::Subprocess node(
      {"node", dir + "/admin.js"},
      {{"BASE_URL", server.Url("")}, {"ADMIN_PASSWORD", kPassword}, {"SHOT_DIR", shots},
       {"ETC_DIR", server.EtcDir()}, {"CALLS_LOG", bin + "/calls.log"}}, dir);
  auto st = node.Wait(285s);  // a hang guard: the suite waits on events, not on time
  ASSERT_TRUE(st.has_value()) << node.Stdout();
  EXPECT_EQ(*st, 0) << node.Stdout() << node.Stderr() << "\n--- server ---\n" << server.Process().Stderr();
  EXPECT_NE(node.Stdout().find("8 passed, 0 failed"), std::string::npos) << node.Stdout();

  auto q = [&db](const std::string& sql) { return testsupport::Scalar(db, sql); };
  // Plans and their prices in cents as typed.
  EXPECT_EQ(q("SELECT pp.preco::numeric(10,2)::text FROM planos p JOIN precos_planos pp ON pp.plano_id = p.id "
              "WHERE p.nome = 'Plano Ouro'"),
            "19.90");
  EXPECT_EQ(q("SELECT pp.preco::numeric(10,2)::text FROM planos p JOIN precos_planos pp ON pp.plano_id = p.id "
              "WHERE p.nome = 'Plano Livre'"),
            "0.00");
  EXPECT_EQ(q("SELECT count(*) FROM planos WHERE nome = 'Negativo'"), "0");
  EXPECT_EQ(q("SELECT ativo::text || ' ' || preco_brl::numeric(10,2)::text FROM pacotes_credito WHERE nome = 'Pacote 100'"),
            "false 49.90");
  EXPECT_EQ(q("SELECT valor FROM configuracoes WHERE chave = 'landing_page_ativa'"), "false");
  // Reseller: 50 initial credits, 5 removed, cap 0 stored as 5000.
  EXPECT_EQ(q("SELECT r.limite_credito::text FROM revendas r JOIN usuarios u ON u.id = r.id WHERE u.usuario = 'rev.norte'"),
            "5000");
  EXPECT_EQ(q("SELECT string_agg(t.valor::text, ',' ORDER BY t.criado_em) FROM transacoes_credito t "
              "JOIN usuarios u ON u.id = t.para_usuario_id WHERE u.usuario = 'rev.norte'"),
            "50,-5");
  EXPECT_EQ(q("SELECT COALESCE(sum(t.valor), 0)::text FROM transacoes_credito t JOIN usuarios u ON u.id = t.para_usuario_id "
              "WHERE u.usuario = 'rev-sul'"),
            "10");
  // The client with markup for a name keeps it as text; its plan is the chosen one.
  EXPECT_EQ(q("SELECT u.nome FROM usuarios u WHERE u.usuario = 'cli_xss'"), "<img src=x onerror=\"window.__xss=1\">");
  EXPECT_EQ(q("SELECT p.nome FROM clientes c JOIN usuarios u ON u.id = c.id JOIN planos p ON p.id = c.plano_id "
              "WHERE u.usuario = 'cli_xss'"),
            "Plano Ouro");
  // Gerar Teste: one connection and, without a plan, a subscription without a
  // plan for its one day (24 hours), so the account can connect for it.
  auto pos = node.Stdout().find("TEST_LOGIN ");
  ASSERT_NE(pos, std::string::npos);
  std::string teste = node.Stdout().substr(pos + 11, node.Stdout().find('\n', pos) - pos - 11);
  EXPECT_EQ(q("SELECT c.limite_conexoes::text FROM clientes c JOIN usuarios u ON u.id = c.id WHERE u.usuario = '" +
              teste + "'"),
            "1");
  EXPECT_EQ(q("SELECT concat_ws('|', a.plano_id IS NULL, a.expira_em - a.inicia_em) FROM assinaturas_clientes a "
              "JOIN usuarios u ON u.id = a.cliente_id WHERE u.usuario = '" + teste + "'"),
            "t|1 day");
  // The store sales confirmed from Financeiro became client accounts.
  for (const char* login : {"loja_ui_1", "loja_ui_2"}) {
    EXPECT_EQ(q(std::string("SELECT count(*) FROM usuarios WHERE usuario = '") + login + "'"), "1") << login;
  }
  // The VPN save restarted the service through the stand-ins, once.
  EXPECT_EQ(testsupport::ReadFile(bin + "/calls.log"), "systemd-run --scope -- systemctl restart lumo-vpn\n");
  fs::remove_all(bin);
}

}  // namespace
