// The reseller and representative pages in headless Chromium
// (playwright-core, tests/browser/panels.js) against the real server and
// PostgreSQL, with four clients logged in through the tunnel by the OpenSSH
// client for the pages to end; the rows the pages wrote are checked here.
// Screenshots of every screen go to <build>/tests/panels-shots.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "browser_helpers.hpp"
#include "middleware/password.hpp"
#include "support/panel_server.hpp"
#include "support/sql.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassword = "senha-painel-1";
constexpr const char* kTunnelPassword = "senha-tunel-1";
const char* const kTunnelClients[] = {"cli_001", "cli_002", "rcli_010", "rcli_011"};

// The proxy port the server's configuration file names first.
int ProxyPort(const std::string& etc) {
  std::ifstream f(etc + "/config.json");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\"proxy_ports\": \\[([0-9]+)"))) return 0;
  return std::stoi(m[1]);
}

// A TCP echo on 127.0.0.1:port (the tunnels' target).
constexpr const char* kEcho = R"PY(
import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
def serve(c):
    while True:
        d = c.recv(4096)
        if not d:
            break
        c.sendall(d)
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// `ssh -W` to the echo as `user`, straight to the proxy port, until the
// server ends it; its standard input stays open for the caller to write.
std::unique_ptr<testsupport::Subprocess> Tunnel(int port, int echo, const std::string& user) {
  return std::make_unique<testsupport::Subprocess>(
      std::vector<std::string>{"sshpass", "-p", kTunnelPassword, "ssh", "-W", "127.0.0.1:" + std::to_string(echo),
                               "-p", std::to_string(port), "-o",
                               "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                               "-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no",
                               user + "@127.0.0.1"},
      std::map<std::string, std::string>{}, "", true);
}
const std::string kRev = "11111111-0000-4000-8000-000000000001";
const std::string kRep = "11111111-0000-4000-8000-000000000002";

TEST(Browser, PanelPages) {
  const std::string dir = testsupport::SourceDir() + "/tests/browser";
  std::string npm_log;
  ASSERT_TRUE(browsertest::EnsurePlaywright(dir, &npm_log)) << npm_log;

  const std::string keys = testsupport::TempDir("lumo-panels-key");
  testsupport::Subprocess keygen({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys + "/host"});
  ASSERT_EQ(keygen.Wait(60s), std::optional<int>(0)) << keygen.Stderr();
  testsupport::PanelServer server(std::map<std::string, std::string>{{"LUMO_TRUSTED_PROXIES", "127.0.0.1"},
                                                                     {"SSH_HOST_KEY_PATH", keys + "/host"}});
  const std::string db = server.Database().Name();
  auto hash = middleware::HashPassword(kPassword);
  ASSERT_TRUE(hash.ok());
  // A reseller with 40 credits and 120 clients (one of them named with
  // markup), a representative of it with 5 credits, 81 clients and its own
  // price for the one plan, and two credit packages.
  server.Database().Exec(
      "INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES "
      "('" + kRev + "', 'Revenda Teste', 'rev.teste', '" + *hash + "', 'revenda'), "
      "('" + kRep + "', 'Rep Teste', 'rep.teste', '" + *hash + "', 'representante');"
      "INSERT INTO revendas (id) VALUES ('" + kRev + "');"
      "INSERT INTO representantes (id, revenda_id) VALUES ('" + kRep + "', '" + kRev + "');"
      "INSERT INTO transacoes_credito (para_usuario_id, valor, tipo, observacao) VALUES "
      "('" + kRev + "', 40, 'compra', 'semente'), ('" + kRep + "', 5, 'compra', 'semente');"
      "INSERT INTO planos (nome, maximo_conexoes, download_mbps, upload_mbps, maximo_dias) VALUES "
      "('Plano Ouro', 4, 50, 20, 30);"
      "INSERT INTO pacotes_credito (nome, creditos, preco_brl) VALUES ('Pacote 100', 100, 49.90), "
      "('Pacote Grande', 2500, 1250.00);"
      "INSERT INTO precos_planos (plano_id, dono_id, preco) SELECT id, '" + kRep + "', 1250.00 FROM planos;"
      "WITH novos AS (INSERT INTO usuarios (nome, usuario, senha_hash, perfil, ativo) "
      "SELECT CASE WHEN n = 0 THEN '<img src=x onerror=\"window.__xss=1\">' ELSE 'Cliente ' || lpad(n::text, 3, '0') END, "
      "'cli_' || lpad(n::text, 3, '0'), 'x', 'cliente', true FROM generate_series(0, 119) n RETURNING id) "
      "INSERT INTO clientes (id, limite_conexoes, criado_por_id, criado_por_tipo) "
      "SELECT id, 1, '" + kRev + "', 'revenda' FROM novos;"
      "WITH novos AS (INSERT INTO usuarios (nome, usuario, senha_hash, perfil, ativo) "
      "SELECT 'Rcli ' || lpad(n::text, 3, '0'), 'rcli_' || lpad(n::text, 3, '0'), 'x', 'cliente', true "
      "FROM generate_series(0, 80) n RETURNING id) "
      "INSERT INTO clientes (id, limite_conexoes, criado_por_id, criado_por_tipo) "
      "SELECT id, 1, '" + kRep + "', 'representante' FROM novos");
  // Four seeded clients get a plan, a subscription and a password, and log
  // in through the tunnel.
  auto tunnel_hash = middleware::HashPassword(kTunnelPassword);
  ASSERT_TRUE(tunnel_hash.ok());
  server.Database().Exec(
      "UPDATE usuarios SET senha_hash = '" + *tunnel_hash + "' WHERE usuario IN "
      "('cli_001', 'cli_002', 'rcli_010', 'rcli_011');"
      "UPDATE usuarios SET nome = 'Cliente 001 de Nome Comprido', "
      "email = 'atendimento.cliente.001@provedor-de-exemplo.com.br' WHERE usuario = 'cli_001';"
      "UPDATE clientes c SET plano_id = p.id, limite_conexoes = 2 FROM usuarios u, planos p WHERE u.id = c.id "
      "AND u.usuario IN ('cli_001', 'cli_002', 'rcli_010', 'rcli_011') AND p.nome = 'Plano Ouro';"
      "INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em, status, ativo) "
      "SELECT c.id, c.plano_id, now(), now() + interval '30 days', 'ativo', true FROM clientes c "
      "JOIN usuarios u ON u.id = c.id WHERE u.usuario IN ('cli_001', 'cli_002', 'rcli_010', 'rcli_011')");
  const int proxy = ProxyPort(server.EtcDir());
  ASSERT_GT(proxy, 0);
  const int echo_port = testsupport::FreePort();
  testsupport::Subprocess echo({"/usr/bin/python3", "-c", kEcho, std::to_string(echo_port)});
  ASSERT_TRUE(testsupport::WaitForPort(echo_port, 120s));
  std::map<std::string, std::unique_ptr<testsupport::Subprocess>> tunnels;
  for (const char* c : kTunnelClients) tunnels[c] = Tunnel(proxy, echo_port, c);
  std::string ativas;
  for (int i = 0; i < 1200 && ativas != "4"; ++i) {
    std::this_thread::sleep_for(250ms);
    ativas = testsupport::Scalar(db, "SELECT count(*) FROM sessoes WHERE ativa");
  }
  ASSERT_EQ(ativas, "4") << server.Process().Stderr();

  const std::string shots = (fs::current_path() / "panels-shots").string();

  // The tunnels carry a byte now and then, as a customer's would: only the
  // pages end them. (A tunnel that has ended takes no more writes.)
  ::signal(SIGPIPE, SIG_IGN);
  std::jthread traffic([&tunnels](std::stop_token st) {
    while (!st.stop_requested()) {
      for (auto& [c, t] : tunnels) {
        if (t->Running()) t->WriteStdin("x");
      }
      for (int i = 0; i < 20 && !st.stop_requested(); ++i) std::this_thread::sleep_for(250ms);
    }
  });
  testsupport::Subprocess node({"node", dir + "/panels.js"},
                               {{"BASE_URL", server.Url("")}, {"PANEL_PASSWORD", kPassword}, {"SHOT_DIR", shots}}, dir);
  auto st = node.Wait(std::chrono::minutes(20));  // a hang guard: minutes beside other test runs
  traffic.request_stop();
  traffic.join();
  ASSERT_TRUE(st.has_value()) << node.Stdout();
  EXPECT_EQ(*st, 0) << node.Stdout() << node.Stderr() << "\n--- server ---\n" << server.Process().Stderr();
  EXPECT_NE(node.Stdout().find(" passed, 0 failed"), std::string::npos) << node.Stdout();

  auto q = [&db](const std::string& sql) { return testsupport::Scalar(db, sql); };
  auto login = [&q](const std::string& u, const std::string& col) {
    return q("SELECT " + col + " FROM clientes c JOIN usuarios u ON u.id = c.id WHERE u.usuario = '" + u + "'");
  };
  // The reseller's client: 2 connections, plan chosen, created by the reseller.
  EXPECT_EQ(login("web_cli", "c.limite_conexoes::text || '|' || c.criado_por_tipo"), "2|revenda");
  // Mobile test account: one connection.
  EXPECT_EQ(q("SELECT count(*) FROM clientes c JOIN usuarios u ON u.id = c.id WHERE u.usuario LIKE 'teste_%' "
              "AND c.limite_conexoes = 1"),
            "1");
  // The representative's clients: desktop with a plan, mobile without one.
  EXPECT_EQ(login("rep_cli", "c.criado_por_tipo || '|' || (c.plano_id IS NOT NULL)::text"), "representante|true");
  EXPECT_EQ(login("rep_mcli", "c.criado_por_tipo || '|' || (c.plano_id IS NULL)::text || '|' || c.limite_conexoes"), "representante|true|4");
  EXPECT_EQ(q("SELECT count(*) FROM usuarios WHERE usuario = 'rep_m0'"), "0");
  // The representative created on the desktop got 0 initial credits; the one
  // created on the phone had cap 0 sent as 100 and was deleted, its 3 credits back.
  EXPECT_EQ(q("SELECT r.limite_credito::text FROM representantes r JOIN usuarios u ON u.id = r.id "
              "WHERE u.usuario = 'rep_web'"),
            "100");
  EXPECT_EQ(q("SELECT count(*) FROM transacoes_credito t JOIN usuarios u ON u.id = t.para_usuario_id "
              "WHERE u.usuario = 'rep_web'"),
            "0");
  EXPECT_EQ(q("SELECT count(*) FROM usuarios WHERE usuario = 'rep_mob' AND deletado_em IS NULL"),
            "0");
  // The price typed "R$ 21,90" landed; the package order and the free
  // top-up typed "45,00" wait for the administrator.
  EXPECT_EQ(q("SELECT pp.preco::numeric(10,2)::text FROM precos_planos pp JOIN planos p ON p.id = pp.plano_id "
              "WHERE p.nome = 'Plano Ouro' AND pp.dono_id = '" + kRev + "'"),
            "21.90");
  EXPECT_EQ(q("SELECT string_agg(status || '|' || creditos::text || '|' || (valor_brl * 100)::bigint::text, ',' "
              "ORDER BY criado_em) FROM pedidos_recarga WHERE usuario_id = '" + kRev + "'"),
            "pendente|100|4990,pendente|10|4500");
  // Every tunnel was ended from a page.
  for (auto& [c, t] : tunnels) EXPECT_TRUE(t->Wait(2min).has_value()) << c << ": the tunnel stayed open";
  EXPECT_EQ(q("SELECT count(*) FROM sessoes WHERE ativa"), "0");
  // The reseller's profile, showcase and password as its pages left them.
  EXPECT_EQ(q("SELECT u.nome || '|' || u.email || '|' || r.landing_page_ativa::text || '|' || "
              "(r.config_painel->>'cor_destaque') || '|' || (r.config_painel->>'mensagem_boas_vindas') || '|' || "
              "(r.config_painel->>'webhook_url') FROM usuarios u JOIN revendas r ON r.id = u.id WHERE u.id = '" + kRev + "'"),
            "Revenda Norte|contato@norte.example|true|#00AA11|Bem-vindo à <b>vitrine</b>|https://hooks.norte.example/phone");
  EXPECT_TRUE(middleware::CheckPassword("nova-senha-3", q("SELECT senha_hash FROM usuarios WHERE id = '" + kRev + "'")));
  // The representative's webhook and password.
  EXPECT_NE(q("SELECT config_painel::text FROM representantes WHERE id = '" + kRep + "'").find("https://hook.example/x"),
            std::string::npos);
}

}  // namespace
