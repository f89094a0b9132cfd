// Password recovery end to end: the real server, PostgreSQL and an SMTP sink
// speaking STARTTLS with a test certificate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <regex>
#include <thread>

#include "support/http_client.hpp"
#include "support/panel_server.hpp"
#include "support/smtp_sink.hpp"
#include "support/sql.hpp"
#include "web/routers/auth/argon.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testsupport::Curl;
using testsupport::SMTPSink;

// Collects the digits that stand alone in a table cell, in page order, which spells the code.
// Without such cells the result is empty, so callers check for a length of 6.
std::string CodeFromMail(const std::string& data) {
  static const std::regex cell(R"(>(\d)</td>)");
  std::string code;
  for (std::sregex_iterator it(data.begin(), data.end(), cell), end; it != end; ++it) code += (*it)[1].str();
  return code;
}

class RecoveryEndToEnd : public ::testing::Test {
 protected:
  // The sink comes first because the server needs its certificate at start and the settings need
  // its address. SSL_CERT_FILE makes the sink's test certificate acceptable to the server's TLS
  // client.
  void SetUp() override {
    sink_ = std::make_unique<SMTPSink>(SMTPSink::Mode::kStartTLS);
    server_ = std::make_unique<testsupport::PanelServer>(
        std::map<std::string, std::string>{{"SSL_CERT_FILE", sink_->CertFile()}});
    auto& db = server_->Database();
    db.Exec("INSERT INTO usuarios (nome, usuario, email, senha_hash, perfil, ativo) VALUES ('Carla', 'carla', "
            "'carla.souza@exemplo.com', '" + auth::hashArgon2id("antiga123").value() + "', 'revenda', true)");
    // The CASE has no ELSE, so another key matching the pattern would be set to NULL; a further
    // mail setting needs a branch here.
    db.Exec("UPDATE configuracoes SET valor = CASE chave "
            "WHEN 'notif_email_smtp' THEN '" + sink_->Server() + "' "
            "WHEN 'notif_email_usuario' THEN 'mailer' "
            "WHEN 'notif_email_senha' THEN 'segredo' "
            "WHEN 'notif_email_remetente' THEN 'noreply@lumo.test' END "
            "WHERE chave LIKE 'notif_email_%'");
  }

  testsupport::CurlResult Post(const std::string& path, const json& body) {
    return Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump()},
                server_->Url(path));
  }

  // mails_before is the number of mails the sink already holds, which is also the index of the one
  // this request causes. A wrong number would return an older code. If no mail comes the result is
  // empty, and the caller's size check stops the test.
  std::string AskCode(size_t mails_before) {
    auto r = Post("/api/auth/recuperar-senha", {{"usuario", "Carla"}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto mails = sink_->WaitForMails(mails_before + 1, 2min);
    if (mails.size() <= mails_before) return "";
    return CodeFromMail(mails[mails_before].data);
  }

  // Members are destroyed in reverse order, so the server goes before the sink it sends mail to.
  std::unique_ptr<SMTPSink> sink_;
  std::unique_ptr<testsupport::PanelServer> server_;
};

TEST_F(RecoveryEndToEnd, MailVerifyResetAndLogin) {
  auto r = Post("/api/auth/recuperar-senha", {{"usuario", "Carla"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            R"({"message":"Código de verificação enviado para c****a@exemplo.com","email_mascarado":"c****a@exemplo.com"})");
  auto mails = sink_->WaitForMails(1, 2min);
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  EXPECT_TRUE(m.tls);
  EXPECT_EQ(m.login, "mailer");
  EXPECT_EQ(m.mail_from, "noreply@lumo.test");
  EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"carla.souza@exemplo.com"});
  // Comparing at position 0 pins the headers, their order and the blank line that ends them, and
  // leaves the HTML out.
  EXPECT_EQ(m.data.rfind("From: LUMO VPN <noreply@lumo.test>\r\n"
                         "To: carla.souza@exemplo.com\r\n"
                         "Subject: Recuperação de senha  LUMO VPN\r\n"
                         "MIME-Version: 1.0\r\n"
                         "Content-Type: text/html; charset=\"UTF-8\"\r\n\r\n",
                         0),
            0u)
      << m.data.substr(0, 300);
  const std::string first = CodeFromMail(m.data);
  ASSERT_EQ(first.size(), 6u);
  // The code never reaches the log.
  EXPECT_EQ(server_->Process().Stderr().find(first), std::string::npos);
  EXPECT_EQ(server_->Process().Stdout().find(first), std::string::npos);

  EXPECT_EQ(Post("/api/auth/verificar-token", {{"usuario", "carla"}, {"codigo", first}}).status, 200);
  // One mail has arrived by now, so the new one has index 1.
  const std::string second = AskCode(1);
  ASSERT_EQ(second.size(), 6u);
  // Two draws can give the same code, about once in a million; the older text would then rightly
  // still be valid.
  if (second != first) {
    auto dead = Post("/api/auth/verificar-token", {{"usuario", "carla"}, {"codigo", first}});
    EXPECT_EQ(dead.status, 400);
    EXPECT_EQ(dead.body, R"({"erro":"código inválido ou expirado"})");
  }
  auto reset = Post("/api/auth/redefinir-senha", {{"usuario", "carla"}, {"codigo", second}, {"nova_senha", "NovaSenha42"}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body, R"({"ok":true,"message":"Senha redefinida com sucesso"})");

  auto login = Post("/login", {{"usuario", "carla"}, {"senha", "NovaSenha42"}});
  EXPECT_EQ(login.status, 200) << login.body;
  // The account was inserted with the perfil 'revenda', which decides where the login leads.
  EXPECT_NE(login.body.find(R"("redirect":"/revenda")"), std::string::npos) << login.body;
  EXPECT_EQ(Post("/login", {{"usuario", "carla"}, {"senha", "antiga123"}}).status, 401);
}

TEST_F(RecoveryEndToEnd, ConcurrentResetsAndTheAttemptLimit) {
  const std::string code = AskCode(0);
  ASSERT_EQ(code.size(), 6u);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto r = Post("/api/auth/redefinir-senha",
                    {{"usuario", "carla"}, {"codigo", code}, {"nova_senha", "Paralela" + std::to_string(i) + "xx"}});
      if (r.status == 200) ++ok;
      if (r.status == 400) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  // A code can be spent once: one request changes the password and the other three must get the
  // ordinary refusal, not a server error.
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 3);

  const std::string next = AskCode(1);
  ASSERT_EQ(next.size(), 6u);
  for (int i = 1; i <= 5; ++i) {
    // Adding 1 to 5 modulo a million cannot give the right code back. With next = "999998" and i =
    // 3 the sum wraps to 1, which the next line pads to "000001".
    auto guess = std::to_string((std::stoi(next) + i) % 1000000);
    guess = std::string(6 - guess.size(), '0') + guess;
    EXPECT_EQ(Post("/api/auth/verificar-token", {{"usuario", "carla"}, {"codigo", guess}}).status, 400);
  }
  // The five wrong tries used up the account's allowance, so even the right code is refused, and
  // the query below finds no code left open.
  auto blocked = Post("/api/auth/verificar-token", {{"usuario", "carla"}, {"codigo", next}});
  EXPECT_EQ(blocked.status, 400);
  EXPECT_EQ(testsupport::Scalar(server_->Database().Name(), "SELECT count(*) FROM tokens WHERE usado_em IS NULL"),
            "0");
}

// Past the bound of three codes an hour the answer claims no mail: it says
// when to ask again (text and Retry-After), and the sink gets nothing more.
TEST_F(RecoveryEndToEnd, ThirtyRequestsMailThreeCodes) {
  const std::string expected =
      R"({"message":"Código de verificação enviado para c****a@exemplo.com","email_mascarado":"c****a@exemplo.com"})";
  static const std::regex bound(
      R"(\{"erro":"Limite de códigos desta conta atingido\. Tente novamente em (\d+) minutos?\."\})");
  for (int i = 0; i < 30; ++i) {
    auto r = Post("/api/auth/recuperar-senha", {{"usuario", "carla"}});
    if (i < 3) {
      ASSERT_EQ(r.status, 200) << i << " " << r.body;
      EXPECT_EQ(r.body, expected) << i;
      continue;
    }
    ASSERT_EQ(r.status, 429) << i << " " << r.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.body, m, bound)) << i << " " << r.body;
    EXPECT_LE(std::stoi(m[1].str()), 60) << r.body;
    const std::string retry = r.Header("Retry-After");
    ASSERT_FALSE(retry.empty()) << i;
    // The text gives the wait in minutes rounded up and the header gives it in seconds, so the two
    // must agree: 60 minutes goes with 3541 to 3600 seconds.
    EXPECT_GT(std::stoi(retry), (std::stoi(m[1].str()) - 1) * 60) << retry << " " << r.body;
    EXPECT_LE(std::stoi(retry), 3600) << retry;
  }
  auto mails = sink_->WaitForMails(3, 2min);
  ASSERT_EQ(mails.size(), 3u);
  // Every request's mail task has long been started; give a late one time.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sink_->Mails().size(), 3u);
  // The 27 refused requests must leave no row behind either.
  EXPECT_EQ(testsupport::Scalar(server_->Database().Name(), "SELECT count(*) FROM tokens"), "3");
}

TEST_F(RecoveryEndToEnd, BindingCountsIntoTheLoginLockout) {
  server_->Database().Exec("UPDATE usuarios SET email = NULL WHERE usuario = 'carla'");
  auto none = Post("/api/auth/recuperar-senha", {{"usuario", "carla"}});
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.body, R"({"erro":"Nenhum e-mail vinculado a esta conta.","sem_email":true})");
  // The names alternate, so carla herself fails just twice (i = 1 and 3). The five failures add up
  // for the client address, which the curl calls share, and not for an account.
  for (int i = 0; i < 5; ++i) {
    auto r = Post("/api/auth/vincular-email",
                  {{"usuario", i % 2 ? "carla" : "ninguem"}, {"senha", "errada"}, {"email", "c@exemplo.com"}});
    EXPECT_EQ(r.status, 401) << i;
  }
  // The address is now locked out of the login and of the binding alike.
  auto locked = Post("/api/auth/vincular-email", {{"usuario", "carla"}, {"senha", "antiga123"}, {"email", "c@exemplo.com"}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_NE(locked.Header("Retry-After"), "");
  // The password is right here; without the shared lockout this login would succeed.
  EXPECT_EQ(Post("/login", {{"usuario", "carla"}, {"senha", "antiga123"}}).status, 429);
}

}  // namespace
