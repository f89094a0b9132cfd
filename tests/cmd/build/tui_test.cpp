// The operator's menu as the real binary on a real terminal (tmux), against
// the test PostgreSQL, with a recording stand-in for systemctl first on PATH.
#include "cmd/build/tui.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cmd/build/tmux_helpers.hpp"
#include "support/migrated_db.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tuitest::TmuxSession;

// Gives each test a migrated database, an empty configuration directory and a directory with a
// fake systemctl. Start runs the menu with that directory first on PATH. The fake reads its
// answers from files at each call, so a test can change the service's state or the restart result
// while the menu is running.
class Menu : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testsupport::MigratedDatabase();
    etc_ = testsupport::TempDir("lumo-etc");
    bin_ = testsupport::TempDir("lumo-bin");
    // The script logs its arguments to calls.log before it answers. For is-active it prints the
    // content of `state`, or "active" if there is no such file, and exits with 0 for active and 3
    // otherwise. For restart it prints a line and exits with the number in `restart_status`, or 0
    // without that file.
    std::ofstream(bin_ + "/systemctl")
        << "#!/bin/sh\n"
        << "echo \"systemctl $*\" >> '" << bin_ << "/calls.log'\n"
        << "case \"$1\" in\n"
        << "  is-active) s=$(cat '" << bin_ << "/state' 2>/dev/null || echo active); echo \"$s\";"
        << " [ \"$s\" = active ] && exit 0; exit 3;;\n"
        << "  restart) echo 'saida do systemctl'; exit $(cat '" << bin_ << "/restart_status' 2>/dev/null || echo 0);;\n"
        << "esac\n";
    // The lookup on PATH needs the execute bit, which a newly written file does not have.
    fs::permissions(bin_ + "/systemctl", fs::perms(0755));
  }
  void TearDown() override {
    // Ends the tmux server first, so the directories are not removed under a menu still using
    // them.
    session_.reset();
    fs::remove_all(etc_);
    fs::remove_all(bin_);
  }

  // LUMO_ETC_DIR points to a directory that stays empty unless the test writes a config.json
  // there.
  std::map<std::string, std::string> Env() const {
    auto cfg = db_->Config();
    return {{"LUMO_ETC_DIR", etc_}, {"DB_HOST", cfg.host}, {"DB_PORT", cfg.port},
            {"DB_USER", cfg.user}, {"DB_NAME", cfg.name}, {"TZ", "UTC"}};
  }
  // Returns once the main prompt is visible, so a test can type straight away. A second call in
  // the same test builds the new session before the old one is destroyed; each has its own socket,
  // so they don't clash.
  void Start(std::map<std::string, std::string> overrides = {}) {
    auto env = Env();
    for (auto& [k, v] : overrides) env[k] = v;
    session_ = std::make_unique<TmuxSession>(std::vector<std::string>{testsupport::BinaryPath()}, env,
                                             bin_ + ":/usr/bin:/bin");
    ASSERT_TRUE(session_->WaitFor("  Opção:")) << session_->Screen();
  }
  void SetState(const std::string& s) const { std::ofstream(bin_ + "/state") << s << "\n"; }
  std::string Calls() const { return testsupport::ReadFile(bin_ + "/calls.log"); }

  // The stored row of a setting: valor and tipo, or empty when there is none.
  std::vector<std::string> Row(const std::string& key) {
    auto r = db_->Pool()->Run(utils::Deadline::In(10s), [&](pqxx::nontransaction& tx) {
      return tx.exec_params("SELECT valor, tipo::text FROM configuracoes WHERE chave = $1", key);
    });
    // A missing row and a failed query both give an empty vector.
    if (!r.ok() || r->empty()) return {};
    return {(*r)[0][0].as<std::string>(), (*r)[0][1].as<std::string>()};
  }

  // Types a line and waits for `expect` on the screen.
  void Type(const std::string& line, const std::string& expect) {
    // WaitFor looks at whatever is on the screen, so `expect` should be text the previous drawing
    // did not have, or it may match too early. An empty `expect` matches at once, which suits the
    // last answer before WaitExit.
    session_->SendLine(line);
    ASSERT_TRUE(session_->WaitFor(expect)) << "after " << testing::PrintToString(line) << ":\n"
                                           << session_->Screen();
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
  std::string etc_;
  std::string bin_;
  std::unique_ptr<TmuxSession> session_;
};

TEST_F(Menu, MainMenuScreenAndInvalidOptions) {
  Start();
  std::string screen = session_->Screen();
  const std::string head =
      "╔═══════════════════════════════════════════════════════════╗\n"
      "║  LUMO-VPN v1.1.26     — ORV Sistemas              ║\n"
      "╠═══════════════════════════════════════════════════════════╣\n"
      "  Serviço : ● ativo                                  ║\n";
  // Comparing from position 0 also shows that nothing stands above the menu's first row.
  EXPECT_EQ(screen.substr(0, head.size()), head) << screen;
  // The clock can't be known in advance, so a pattern checks the layout of this row.
  EXPECT_TRUE(std::regex_search(
      screen, std::regex("\n  Hora    : \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d                      ║\n")))
      << screen;
  // The prompt stands here without its final blank, because the captured screen drops trailing
  // blanks.
  const std::string tail =
      "║  [2]  Configurar Cluster                                  ║\n"
      "║  [3]  Reiniciar Servidor VPN                              ║\n"
      "║  [0]  Sair                                                ║\n"
      "╚═══════════════════════════════════════════════════════════╝\n"
      "  Opção:";
  EXPECT_NE(screen.find(tail), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Opção inválida"), std::string::npos);

  // Each answer redraws with a changed status, so every message is a new drawing.
  const std::vector<std::string> inputs = {"9", "1", "4", "", "  "};
  // Even positions set inactive and odd ones active. The first screen showed active, so each
  // answer brings a status that differs from the one before it.
  for (size_t i = 0; i < inputs.size(); ++i) {
    bool active = i % 2 == 1;
    SetState(active ? "active" : "inactive");
    Type(inputs[i], std::string("  Serviço : ") + (active ? "● ativo" : "○ parado"));
    EXPECT_TRUE(session_->WaitFor("╝\n  Opção inválida.\n  Opção:")) << session_->Screen();
  }
  // The message is shown once only.
  SetState("active");
  // The blanks around the 2 must be ignored. Going into the editor and back forces a fresh main
  // menu, where the old message must be gone.
  Type(" 2 ", "Configuração do Cluster");
  Type("0", "Configurar Cluster");
  EXPECT_EQ(session_->Screen().find("Opção inválida"), std::string::npos) << session_->Screen();
  Type("0", "");
  EXPECT_EQ(session_->WaitExit(), 0) << session_->Screen();
  EXPECT_NE(Calls().find("systemctl is-active lumo-vpn\n"), std::string::npos);
}

TEST_F(Menu, EditorValidatesAndSaves) {
  // One stored setting lets the list show three sorts of row: a stored value, a default and a
  // placeholder for a setting with neither.
  db_->Exec("INSERT INTO configuracoes (chave, valor, tipo) VALUES ('cluster_role', 'node', 'string')");
  Start();
  Type("2", "║          LUMO-VPN — Configuração do Cluster               ║");
  std::string list = session_->Screen();
  EXPECT_NE(list.find("  [ 1]  Papel do node         (master/node)       node\n"), std::string::npos) << list;
  EXPECT_NE(list.find("  [ 3]  IP anunciado          (ex: 192.168.1.10)  (não definido)\n"), std::string::npos);
  EXPECT_NE(list.find("  [ 4]  Porta interna         (padrão: 9443)      9443\n"), std::string::npos);
  EXPECT_NE(list.find("║  [0]  Voltar                                              ║"), std::string::npos);

  Type("15", "╝\n  ⚠ Opção inválida.\n  Opção:");
  Type("4", "║  Editando: Porta interna         (padrão: 9443)           ║");
  EXPECT_NE(session_->Screen().find("║  Valor atual: 9443                                        ║\n"
                                    "╚═══════════════════════════════════════════════════════════╝\n"
                                    "  Novo valor (Enter para manter):"),
            std::string::npos)
      << session_->Screen();
  Type("", "  — Sem alteração.");
  // The empty answer has already led back to the list, so "abc" is read as an option and not as a
  // port.
  Type("abc", "  ⚠ Opção inválida.");
  Type("4", "Editando: Porta interna");
  Type("70000", "  ✗ porta inválida: deve ser um número entre 1 e 65535\n  Opção:");
  // A rejected value must not reach the table; there was no row before, so there must be none now.
  EXPECT_TRUE(Row("cluster_port").empty());
  Type("-1", "  ⚠ Opção inválida.");
  Type("4", "Editando: Porta interna");
  // This equals the default already on display, yet typing it must still create a row.
  Type("9443", "  ✓ cluster_port → 9443\n  Opção:");
  EXPECT_EQ(Row("cluster_port"), (std::vector<std::string>{"9443", "int"}));
  Type("7", "Editando: Limite de conexões");
  // The blanks are trimmed before the value is checked and stored, as the row "150" shows.
  Type(" 150 ", "  ✓ cluster_carga_limite → 150");
  EXPECT_EQ(Row("cluster_carga_limite"), (std::vector<std::string>{"150", "int"}));
  EXPECT_NE(session_->Screen().find("(padrão: 20)        150\n"), std::string::npos) << session_->Screen();
  Type("14", "Editando: TLS intra-cluster");
  // The comparison is case-sensitive: "TRUE" is refused although "true" would pass.
  Type("TRUE", "  ✗ valor inválido: use 'true' ou 'false'");
  EXPECT_TRUE(Row("cluster_tls").empty());
  Type("6", "Editando: IPs dos peers");
  // One bad entry rejects the whole list, and the message quotes that entry rather than the full
  // input.
  Type("10.0.0.2, 10.0.0.3:9443", "  ✗ PeerIPs deve conter apenas IPs (sem porta): \"10.0.0.3:9443\" contém ':'");
  Type("0", "║  [2]  Configurar Cluster");
  Type("0", "");
  EXPECT_EQ(session_->WaitExit(), 0) << session_->Screen();
}

TEST_F(Menu, SecretIsMasked) {
  Start();
  Type("2", "Configuração do Cluster");
  EXPECT_NE(session_->Screen().find("  [11]  Secret Token do cluster                   (não definido)\n"),
            std::string::npos);
  Type("11", "Editando: Secret Token do cluster");
  // An unset secret leaves the current value blank here, whereas the list shows a placeholder for
  // it.
  EXPECT_NE(session_->Screen().find("║  Valor atual:                                             ║"), std::string::npos)
      << session_->Screen();
  Type("s3gr3d0-do-cluster", "  ✓ cluster_secret → ********\n  Opção:");
  std::string list = session_->Screen();
  EXPECT_NE(list.find("  [11]  Secret Token do cluster                   ********\n"), std::string::npos) << list;
  // The typed secret may have been echoed at the prompt, so the redraw after saving has to remove
  // it from the visible screen too.
  EXPECT_EQ(list.find("s3gr3d0"), std::string::npos) << list;
  EXPECT_EQ(Row("cluster_secret"), (std::vector<std::string>{"s3gr3d0-do-cluster", "string"}));
  Type("11", "║  Valor atual: ********                                    ║");
  EXPECT_EQ(session_->Screen().find("s3gr3d0"), std::string::npos) << session_->Screen();
  Type("", "  — Sem alteração.");
  // Enter at the masked prompt must keep the real value; the asterisks on display must not be
  // saved in its place.
  EXPECT_EQ(Row("cluster_secret")[0], "s3gr3d0-do-cluster");
}

TEST_F(Menu, RestartRunsSystemctlAndReportsTheOutcome) {
  Start();
  // The message follows the border directly, so the line that the fake systemctl prints must not
  // appear between them.
  Type("3", "╝\n  ✓ Serviço reiniciado\n  Opção:");
  EXPECT_NE(Calls().find("systemctl restart lumo-vpn\n"), std::string::npos) << Calls();
  // The running menu picks this up at its next restart, because the fake script reads the file
  // when it is called.
  std::ofstream(bin_ + "/restart_status") << "1\n";
  Type("3", "╝\n  ✗ Falha ao reiniciar o serviço\n  Opção:");
  std::string calls = Calls();
  size_t restarts = 0;
  for (size_t p = 0; (p = calls.find("systemctl restart lumo-vpn\n", p)) != std::string::npos; ++p) ++restarts;
  EXPECT_EQ(restarts, 2u);
}

TEST_F(Menu, EndOfInputLeaves) {
  // At the main menu, with no terminal at all.
  testsupport::Subprocess p({testsupport::BinaryPath()}, Env(), "", true);
  p.WriteStdin("9\n");
  // The "9" is answered first, and the closed input is then met at the next prompt, which must
  // count as leaving and give status 0.
  p.CloseStdin();
  auto st = p.Wait(2min);
  ASSERT_TRUE(st.has_value()) << "the menu must leave at the end of input";
  EXPECT_EQ(*st, 0);
  // This is the raw output and not a captured screen, so the blank after the prompt is still
  // there.
  EXPECT_NE(p.Stdout().find("  Opção inválida.\n  Opção: "), std::string::npos);

  // In the editor's list and at the value prompt, on a terminal (Ctrl-D).
  Start();
  Type("2", "Configuração do Cluster");
  // On an empty line in the terminal's usual line mode, Ctrl-D is end of input.
  session_->SendKeys("C-d");
  EXPECT_EQ(session_->WaitExit(), 0) << session_->Screen();

  Start();
  Type("2", "Configuração do Cluster");
  Type("1", "Novo valor (Enter para manter):");
  session_->SendKeys("C-d");
  EXPECT_EQ(session_->WaitExit(), 0) << session_->Screen();
  // Leaving at the value prompt must not save anything for the chosen setting.
  EXPECT_TRUE(Row("cluster_role").empty());
}

TEST_F(Menu, EditorFailuresAreShownUnderTheMainMenu) {
  // The JSON stops in the middle of a list. Start still succeeds, as the error is expected only
  // when the editor is opened.
  std::ofstream(etc_ + "/config.json") << "{\"proxy_ports\": [80,";
  Start();
  Type("2", "  ✗ Erro ao ler config.json: config: JSON inválido em \"" + etc_ + "/config.json\"");
  EXPECT_NE(session_->Screen().find("║  [0]  Sair"), std::string::npos);

  // With the broken file gone, opening the editor gets as far as the database, where the
  // overridden port makes the connection fail.
  fs::remove(etc_ + "/config.json");
  Start({{"DB_PORT", std::to_string(testsupport::FreePort())}});
  Type("2", "  ✗ Não foi possível conectar ao banco: ");
  // The driver's own error text stands between the two messages and can vary, so each is awaited
  // separately.
  EXPECT_TRUE(session_->WaitFor("\n  Verifique as credenciais em /etc/lumo/config.json ou variáveis DB_*.\n"))
      << session_->Screen();
  Type("0", "");
  EXPECT_EQ(session_->WaitExit(), 0) << session_->Screen();
}

TEST_F(Menu, ConnectionStringFromTheConfigurationFile) {
  auto cfg = db_->Config();
  std::ofstream(etc_ + "/config.json") << "{\"db_dsn\": \"host=" << cfg.host << " port=" << cfg.port
                                       << " dbname=" << cfg.name << "\", \"db_user\": \"" << cfg.user << "\"}";
  // The environment names a wrong port, database and user, so the editor can open only if the
  // values from config.json win. Row reads through the fixture's own connection, which proves that
  // the change landed in the intended database.
  Start({{"DB_PORT", std::to_string(testsupport::FreePort())}, {"DB_NAME", "nao_existe"}, {"DB_USER", "ninguem"}});
  Type("2", "Configuração do Cluster");
  Type("1", "Editando: Papel do node");
  Type("master", "  ✓ cluster_role → master");
  EXPECT_EQ(Row("cluster_role"), (std::vector<std::string>{"master", "string"}));
}

}  // namespace
