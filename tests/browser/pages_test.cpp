// The public pages in headless Chromium (playwright-core, tests/browser/pages.js)
// against the real server, PostgreSQL and a local SMTP sink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "browser_helpers.hpp"
#include "support/panel_server.hpp"
#include "support/smtp_sink.hpp"
#include "web/routers/auth/argon.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Declaration order matters: the server's environment takes the sink's certificate path, so the
// sink is built first, and being destroyed last it outlives the server.
TEST(Browser, PublicPages) {
  const std::string dir = testsupport::SourceDir() + "/tests/browser";
  std::string npm_log;
  ASSERT_TRUE(browsertest::EnsurePlaywright(dir, &npm_log)) << npm_log;

  testsupport::SMTPSink sink(testsupport::SMTPSink::Mode::kStartTLS);
  // OpenSSL reads SSL_CERT_FILE as its trust store, so the sink's own certificate can pass
  // verification during STARTTLS.
  testsupport::PanelServer server(
      std::map<std::string, std::string>{{"SSL_CERT_FILE", sink.CertFile()}, {"LUMO_TRUSTED_PROXIES", "127.0.0.1"}});
  auto* db = &server.Database();
  const std::string hash = auth::hashArgon2id("Senha123!").value();
  // Both accounts share one password hash; only the NULL email of semmail sets the case without an
  // address apart.
  db->Exec("INSERT INTO usuarios (nome, usuario, email, senha_hash, perfil, ativo) VALUES "
           "('Ana', 'ana', 'ana.maria@exemplo.com', '" + hash + "', 'cliente', true), "
           "('Sem Mail', 'semmail', NULL, '" + hash + "', 'cliente', true)");
  // The CASE has no ELSE, so a matching key without its own WHEN becomes NULL. An UPDATE adds no
  // rows: the keys must already exist.
  db->Exec("UPDATE configuracoes SET valor = CASE chave "
           "WHEN 'notif_email_smtp' THEN '" + sink.Server() + "' "
           "WHEN 'notif_email_usuario' THEN 'mailer' "
           "WHEN 'notif_email_senha' THEN 'segredo' "
           "WHEN 'notif_email_remetente' THEN 'noreply@lumo.test' END "
           "WHERE chave LIKE 'notif_email_%'");

  testsupport::Subprocess node({"node", dir + "/pages.js"},
                               {{"BASE_URL", server.Url("")}, {"MAIL_DIR", sink.Dir()}},
                               dir);
  auto st = node.Wait(std::chrono::minutes(20));  // a hang guard: minutes beside other test runs
  ASSERT_TRUE(st.has_value()) << node.Stdout();
  EXPECT_EQ(*st, 0) << node.Stdout() << node.Stderr() << "\n--- server ---\n" << server.Process().Stderr();
  // The count is part of the check: a sixth passing scenario prints "6 passed" and fails here
  // until this text changes.
  EXPECT_NE(node.Stdout().find("5 passed, 0 failed"), std::string::npos) << node.Stdout();
}

}  // namespace
