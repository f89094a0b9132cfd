// The admin page in headless Chromium (playwright-core, tests/browser/admin.js)
// against the real server and PostgreSQL; the rows the page wrote are checked
// here. Screenshots of every screen go to <build>/tests/admin-shots/<part>.
// The suite runs in three parts, each on a server of its own, so that each
// part stays well inside its time limit on a loaded machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "browser_helpers.hpp"
#include "support/panel_server.hpp"
#include "support/sql.hpp"
#include "internal/utils/uuid.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassword = "senha-admin-1";
// Hang guard of one part: several times what a part takes on a loaded machine
// (the longest, the first, took 6 minutes beside seven other test runs).
constexpr auto kPartLimit = std::chrono::minutes(20);
// The cases of the other parts; the first part runs every other case.
constexpr const char* kSessionCases = "live sessions|^layout line:";
constexpr const char* kSystemCases = "^sistema:";
constexpr const char* kFinanceCases = ": Financeiro approves|: money fields|: gateway settings";

// One part of the suite: the real server with recording stand-ins for
// systemd-run and systemctl (nothing the page does restarts a real service).
class AdminPart {
 public:
  AdminPart()
      : bin_(testsupport::TempDir("lumo-bin")),
        server_({{"LUMO_TRUSTED_PROXIES", "127.0.0.1"},
                 {"LUMO_ADMIN_INITIAL_PASSWORD", kPassword},
                 {"PATH", StandIns(bin_) + ":" + std::getenv("PATH")}}) {}
  ~AdminPart() { fs::remove_all(bin_); }
  AdminPart(const AdminPart&) = delete;
  AdminPart& operator=(const AdminPart&) = delete;

  testsupport::PanelServer& Server() { return server_; }
  std::string CallsLog() const { return bin_ + "/calls.log"; }

  // Runs admin.js with the filter arguments; its screenshots go to
  // admin-shots/<part>. nullopt when it did not end within the limit.
  std::optional<int> Run(const std::string& part, const std::vector<std::string>& filter) {
    std::vector<std::string> argv{"node", Dir() + "/admin.js"};
    argv.insert(argv.end(), filter.begin(), filter.end());
    const std::string shots = (fs::current_path() / "admin-shots" / part).string();
    node_ = std::make_unique<testsupport::Subprocess>(
        argv,
        std::map<std::string, std::string>{{"BASE_URL", server_.Url("")},
                                           {"ADMIN_PASSWORD", kPassword},
                                           {"SHOT_DIR", shots},
                                           {"ETC_DIR", server_.EtcDir()},
                                           {"CALLS_LOG", CallsLog()}},
        Dir());
    return node_->Wait(kPartLimit);
  }
  const testsupport::Subprocess& Node() const { return *node_; }
  std::string Report() {
    return node_->Stdout() + node_->Stderr() + "\n--- server ---\n" + server_.Process().Stderr();
  }

  static std::string Dir() { return testsupport::SourceDir() + "/tests/browser"; }

 private:
  static const std::string& StandIns(const std::string& bin) {
    for (const char* name : {"systemd-run", "systemctl"}) {
      std::string path = bin + "/" + name;
      std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << bin << "/calls.log'\n";
      fs::permissions(path, fs::perms(0755));
    }
    return bin;
  }

  std::string bin_;
  testsupport::PanelServer server_;
  std::unique_ptr<testsupport::Subprocess> node_;
};

// Desktop and phone screens with real actions, and every case the other
// parts do not name.
TEST(Browser, AdminPage) {
  std::string npm_log;
  ASSERT_TRUE(browsertest::EnsurePlaywright(AdminPart::Dir(), &npm_log)) << npm_log;
  AdminPart part;
  testsupport::PanelServer& server = part.Server();
  const std::string db = server.Database().Name();
  // 120 clients for the list's pages.
  server.Database().Exec(
      "WITH novos AS (INSERT INTO usuarios (nome, usuario, senha_hash, perfil, ativo) "
      "SELECT 'Cliente ' || lpad(n::text, 3, '0'), 'pg_' || lpad(n::text, 3, '0'), 'x', 'cliente', true "
      "FROM generate_series(0, 119) n RETURNING id) "
      "INSERT INTO clientes (id, limite_conexoes, criado_por_id, criado_por_tipo) "
      "SELECT id, 1, (SELECT id FROM usuarios WHERE perfil = 'admin' LIMIT 1), 'admin' FROM novos");

  auto st = part.Run("main", {"--skip", kSessionCases, "--skip", kSystemCases, "--skip", kFinanceCases});
  const testsupport::Subprocess& node = part.Node();
  ASSERT_TRUE(st.has_value()) << node.Stdout();
  EXPECT_EQ(*st, 0) << part.Report();
  EXPECT_NE(node.Stdout().find("3 passed, 0 failed"), std::string::npos) << node.Stdout();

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
}

// The layout line and the live sessions, desktop and phone.
TEST(Browser, AdminPageLayoutAndLiveSessions) {
  std::string npm_log;
  ASSERT_TRUE(browsertest::EnsurePlaywright(AdminPart::Dir(), &npm_log)) << npm_log;
  AdminPart part;
  auto st = part.Run("sessions", {"--only", kSessionCases});
  ASSERT_TRUE(st.has_value()) << part.Node().Stdout();
  EXPECT_EQ(*st, 0) << part.Report();
  EXPECT_NE(part.Node().Stdout().find("3 passed, 0 failed"), std::string::npos) << part.Node().Stdout();
}

// The system screen: the VPN save, the mode pill and the password change.
TEST(Browser, AdminPageSystemScreen) {
  std::string npm_log;
  ASSERT_TRUE(browsertest::EnsurePlaywright(AdminPart::Dir(), &npm_log)) << npm_log;
  AdminPart part;
  auto st = part.Run("sistema", {"--only", kSystemCases});
  ASSERT_TRUE(st.has_value()) << part.Node().Stdout();
  EXPECT_EQ(*st, 0) << part.Report();
  EXPECT_NE(part.Node().Stdout().find("1 passed, 0 failed"), std::string::npos) << part.Node().Stdout();
  // The VPN save restarted the service through the stand-ins, once.
  EXPECT_EQ(testsupport::ReadFile(part.CallsLog()), "systemd-run --scope -- systemctl restart lumo-vpn\n");
}

// Financeiro: pending top-ups approved and cancelled, a store plan payment and
// a store package order confirmed, desktop and phone; the money fields with
// amounts typed the Brazilian way and the gateway settings (the rate, the
// cut warnings), desktop and phone.
TEST(Browser, AdminPageFinanceOrders) {
  std::string npm_log;
  ASSERT_TRUE(browsertest::EnsurePlaywright(AdminPart::Dir(), &npm_log)) << npm_log;
  AdminPart part;
  auto st = part.Run("financeiro", {"--only", kFinanceCases});
  ASSERT_TRUE(st.has_value()) << part.Node().Stdout();
  EXPECT_EQ(*st, 0) << part.Report();
  EXPECT_NE(part.Node().Stdout().find("6 passed, 0 failed"), std::string::npos) << part.Node().Stdout();
  auto q = [&part](const std::string& sql) { return testsupport::Scalar(part.Server().Database().Name(), sql); };
  // The store sales confirmed from Financeiro became client accounts.
  for (const char* login : {"loja_ui_1", "loja_ui_2"}) {
    EXPECT_EQ(q(std::string("SELECT count(*) FROM usuarios WHERE usuario = '") + login + "'"), "1") << login;
  }
  // The package orders confirmed from the page: paid, and their package's
  // credits booked once each to the store's owner (the administrator).
  const std::string& out = part.Node().Stdout();
  std::vector<std::string> pacotes;
  for (auto pos = out.find("PACKAGE_ORDER "); pos != std::string::npos; pos = out.find("PACKAGE_ORDER ", pos + 1)) {
    pacotes.push_back(out.substr(pos + 14, out.find('\n', pos) - pos - 14));
  }
  ASSERT_EQ(pacotes.size(), 2u) << out;
  for (const std::string& id : pacotes) {
    ASSERT_EQ(utils::ParseUUID(id).value_or(""), id) << id;  // only a UUID goes into the statements
    EXPECT_EQ(q("SELECT status::text FROM pedidos_publicos WHERE id = '" + id + "'"), "pago") << id;
    EXPECT_EQ(q("SELECT string_agg(t.valor::text || ' ' || u.perfil::text, ',') FROM transacoes_credito t "
                "JOIN usuarios u ON u.id = t.para_usuario_id JOIN pedidos_publicos p ON p.id = '" + id + "' "
                "JOIN pacotes_credito k ON k.id = p.pacote_id WHERE t.referencia_id = p.id AND t.valor = k.creditos"),
              q("SELECT k.creditos::text || ' admin' FROM pedidos_publicos p JOIN pacotes_credito k ON k.id = p.pacote_id "
                "WHERE p.id = '" + id + "'"))
        << id;
  }
  // Prices typed "45,00", "1.500", "1.250,00" and "R$ 21,90" on both layouts,
  // stored as these cents.
  const char* cents[] = {"4500", "150000", "125000", "2190"};
  for (const char* layout : {"desktop", "phone"}) {
    for (int i = 0; i < 4; ++i) {
      const std::string n = std::string(layout) + " " + std::to_string(i);
      EXPECT_EQ(q("SELECT (preco_brl * 100)::bigint::text FROM pacotes_credito WHERE nome = 'Pacote R$ " + n + "'"), cents[i]) << n;
      EXPECT_EQ(q("SELECT (pp.preco * 100)::bigint::text FROM planos p JOIN precos_planos pp ON pp.plano_id = p.id "
                  "WHERE p.nome = 'Plano R$ " + n + "'"),
                cents[i])
          << n;
    }
    EXPECT_EQ(q(std::string("SELECT count(*) FROM pacotes_credito WHERE nome LIKE '% ") + layout + " ilegível'"), "0");
  }
  // The rate typed "1,75" on the phone, last, reached the gateway's row too.
  EXPECT_EQ(q("SELECT taxa_sistema::text FROM gateway_configs WHERE dono_id IS NULL"), "1.75");
}

}  // namespace
