/*
 * Calls the recovery handler's methods directly on requests made in memory, with a migrated
 * database and a STARTTLS mail sink behind them. The fixture seeds four accounts, points the mail
 * settings at the sink and builds the handler. Small wrappers turn their arguments into JSON and
 * pass them through Call, which returns an Answer. Tests mostly get a code through AskCode, which
 * reads it from the captured mail, and then check statuses, texts and rows. Expiry and the hourly
 * windows are tested by moving timestamps back in SQL instead of waiting.
 */
#include "web/routers/auth/recovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "support/migrated_db.hpp"
#include "support/smtp_sink.hpp"
#include "support/sql.hpp"
#include "web/routers/auth/argon.hpp"
#include "web/routers/auth/codigo.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testsupport::SMTPSink;

// What the tests look at in a response. body is a discarded JSON value when the text does not
// parse, and the two header fields hold what Get returned for them.
struct Answer {
  int status;
  json body;
  std::string content_type;
  std::string retry_after;
};

// The refusal of an account past its bound of codes: 429, the minutes to
// wait in its text (at most the hour of the window) and in Retry-After.
void ExpectBound(const Answer& a, const std::string& before, const std::string& what) {
  EXPECT_EQ(a.status, 429) << what << " " << a.body.dump();
  static const std::regex text(R"(Limite de códigos desta conta atingido\. Tente novamente em (\d+) minutos?\.)");
  std::smatch m;
  const std::string erro = a.body.value("erro", "");
  // before is the text expected ahead of the refusal, empty for a plain request. It is cut off
  // first so that the pattern can be matched against the whole rest.
  ASSERT_EQ(erro.rfind(before, 0), 0u) << what << " " << erro;
  const std::string rest = erro.substr(before.size());
  ASSERT_TRUE(std::regex_match(rest, m, text)) << what << " " << erro;
  EXPECT_GE(std::stoi(m[1].str()), 1) << what;
  EXPECT_LE(std::stoi(m[1].str()), 60) << what;
  ASSERT_FALSE(a.retry_after.empty()) << what;
  EXPECT_GE(std::stoi(a.retry_after), 1) << what;
  EXPECT_LE(std::stoi(a.retry_after), 3600) << what;
}

// The six digits of the code in a captured recovery e-mail.
std::string CodeFromMail(const std::string& data) {
  // Matches a digit that fills a table cell by itself, so other digits in the page, such as those
  // in sizes and colours, are not taken for the code.
  static const std::regex cell(R"(>(\d)</td>)");
  std::string code;
  for (std::sregex_iterator it(data.begin(), data.end(), cell), end; it != end; ++it) code += (*it)[1].str();
  return code;
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testsupport::MigratedDatabase();
    sink_ = std::make_unique<SMTPSink>(SMTPSink::Mode::kStartTLS);
    SetSMTP(sink_->Server());
    // The four accounts share one hash, because Argon2 is slow by design. Tests also compare
    // against it to show that a refused reset left the password alone.
    old_hash_ = auth::hashArgon2id("senhaantiga1").value();
    db_->Exec("INSERT INTO usuarios (nome, usuario, email, senha_hash, perfil, ativo) VALUES "
              "('Ana <Souza>', 'ana', 'ana.maria@exemplo.com', '" + old_hash_ + "', 'cliente', true), "
              "('Sem Mail', 'semmail', NULL, '" + old_hash_ + "', 'cliente', true), "
              "('Inativo', 'inativo', 'inativo@exemplo.com', '" + old_hash_ + "', 'cliente', false), "
              "('Bruno', 'bruno', 'Bruno@Exemplo.com', '" + old_hash_ + "', 'revenda', true)");
    // Short time-outs keep the test of a silent server brief, and ca_file lets the handler accept
    // the sink's own certificate.
    auth::Options opts;
    opts.smtp.connect_timeout = 2s;
    opts.smtp.total_timeout = 4s;
    opts.smtp.ca_file = sink_->CertFile();
    opts.on_password_failure = [this](const httpx::Request&) { ++failures_; };
    h_ = auth::New(db_->Pool(), opts);
  }

  // The tests call this again after the handler was built, to change the mail server under it.
  // Unlisted keys that match the pattern would become NULL, since the CASE has no ELSE.
  void SetSMTP(const std::string& server) {
    db_->Exec("UPDATE configuracoes SET valor = CASE chave "
              "WHEN 'notif_email_smtp' THEN '" + server + "' "
              "WHEN 'notif_email_usuario' THEN 'mailer' "
              "WHEN 'notif_email_senha' THEN 'segredo' "
              "WHEN 'notif_email_remetente' THEN 'noreply@lumo.test' END "
              "WHERE chave LIKE 'notif_email_%'");
  }

  // Takes the handler method as a member pointer, so one function serves the four endpoints and no
  // routing is involved; that is why the path can be a dummy. The request gets a deadline 10 s
  // ahead.
  Answer Call(httpx::Response (auth::Handler::*fn)(httpx::Request&), const std::string& body) {
    auto req = httpx::Request::Make("POST", "/api/auth/x", body);
    req.deadline = utils::Deadline::In(10s);
    auto r = ((*h_).*fn)(req);
    return {r.status, json::parse(r.body, nullptr, false), r.headers.Get("Content-Type"), r.headers.Get("Retry-After")};
  }
  Answer Recuperar(const std::string& user) {
    return Call(&auth::Handler::RecuperarSenha, json{{"usuario", user}}.dump());
  }
  Answer Verificar(const std::string& user, const std::string& code) {
    return Call(&auth::Handler::VerificarToken, json{{"usuario", user}, {"codigo", code}}.dump());
  }
  Answer Redefinir(const std::string& user, const std::string& code, const std::string& pw) {
    return Call(&auth::Handler::RedefinirSenha, json{{"usuario", user}, {"codigo", code}, {"nova_senha", pw}}.dump());
  }
  Answer Vincular(const std::string& user, const std::string& pw, const std::string& email) {
    return Call(&auth::Handler::VincularEmail, json{{"usuario", user}, {"senha", pw}, {"email", email}}.dump());
  }
  std::string Q(const std::string& sql) { return testsupport::Scalar(db_->Name(), sql); }

  // Asks for a code and returns it as mailed.
  std::string AskCode(const std::string& user, size_t mails_before) {
    auto a = Recuperar(user);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    auto mails = sink_->WaitForMails(mails_before + 1, 2min);
    // Without this check a missing mail would be read past the end of the list. The empty result
    // fails the caller's size check instead.
    if (mails.size() <= mails_before) return "";
    return CodeFromMail(mails[mails_before].data);
  }

  // Members go in reverse order, so the fixture lets go of the handler before the sink and the
  // database it uses.
  std::unique_ptr<testsupport::TestDatabase> db_;
  std::unique_ptr<SMTPSink> sink_;
  std::shared_ptr<auth::Handler> h_;
  std::string old_hash_;
  std::atomic<int> failures_{0};
};

TEST_F(Recovery, RequestAnswers) {
  struct Case {
    std::string body;
    int status;
    std::string erro;
  };
  // "[]" is valid JSON but not an object, and 7 is not a string; both count as a bad payload. A
  // blank name is treated like a missing one.
  const Case cases[] = {
      {"{", 400, "payload inválido"},
      {"[]", 400, "payload inválido"},
      {R"({"usuario": 7})", 400, "payload inválido"},
      {R"({"usuario": "  "})", 400, "Informe o nome de usuário."},
      {R"({})", 400, "Informe o nome de usuário."},
      {R"({"usuario": "ninguem"})", 400, "Usuário não encontrado."},
      {R"({"usuario": "inativo"})", 403, "Esta conta está desativada. Entre em contato com o suporte."},
      {R"({"usuario": "semmail"})", 422, "Nenhum e-mail vinculado a esta conta."},
  };
  for (const auto& c : cases) {
    auto a = Call(&auth::Handler::RecuperarSenha, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body.value("erro", ""), c.erro) << c.body;
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8") << c.body;
  }
  auto a = Recuperar("semmail");
  EXPECT_EQ(a.body, json::parse(R"({"erro":"Nenhum e-mail vinculado a esta conta.","sem_email":true})"));
  // Mail goes out apart from the answer, so a wrong one could arrive late; the pause gives it time
  // to show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sink_->Mails().empty());
}

TEST_F(Recovery, CodeByMailThenVerifyResetAndReuse) {
  // Any letter case and surrounding blanks find the account.
  auto a = Recuperar("  ANA ");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body.dump(),
            R"({"message":"Código de verificação enviado para a****a@exemplo.com","email_mascarado":"a****a@exemplo.com"})");
  auto mails = sink_->WaitForMails(1, 2min);
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  EXPECT_TRUE(m.tls);
  EXPECT_EQ(m.login, "mailer");
  EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"ana.maria@exemplo.com"});
  EXPECT_NE(m.data.find("Subject: Recuperação de senha  LUMO VPN\r\n"), std::string::npos);
  // The seeded name is 'Ana <Souza>', so this shows the escaping in a mail that was really sent.
  EXPECT_NE(m.data.find("Ana &lt;Souza&gt;"), std::string::npos);
  const std::string code = CodeFromMail(m.data);
  ASSERT_EQ(code.size(), 6u);
  // Only the digest is stored.
  EXPECT_EQ(Q("SELECT count(*) FROM tokens WHERE hash LIKE '%" + code + "%'"), "0");
  // The code lives 15 minutes; a minute of slack on both sides covers the time the test takes.
  EXPECT_EQ(Q("SELECT count(*) FROM tokens WHERE tipo = 'reset_senha' AND usado_em IS NULL "
              "AND expira_em BETWEEN now() + interval '14 minutes' AND now() + interval '16 minutes'"),
            "1");

  // Verifying does not spend the code: three checks in a row succeed, and so does the reset
  // further down. Blanks around the code and the case of the name do not matter.
  for (int i = 0; i < 3; ++i) {
    auto v = Verificar("Ana", " " + code + " ");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body.dump(), R"({"ok":true,"message":"Código válido"})");
  }
  auto empty = Verificar("ana", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body.value("erro", ""), "preencha todos os campos");

  // "abc1234" has 7 characters and is refused without spending the code. The same text with a
  // leading blank has 8 and passes, so the blank counts as part of the password.
  auto shortpw = Redefinir("ana", code, "abc1234");
  EXPECT_EQ(shortpw.status, 400);
  EXPECT_EQ(shortpw.body.value("erro", ""), "a senha deve ter no mínimo 8 caracteres");
  auto ok = Redefinir("ana", code, " abc1234");
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body.dump(), R"({"ok":true,"message":"Senha redefinida com sucesso"})");
  auto stored = Q("SELECT senha_hash FROM usuarios WHERE usuario = 'ana'");
  EXPECT_TRUE(auth::verificarArgon2id(" abc1234", stored).value());  // stored untrimmed
  EXPECT_FALSE(auth::verificarArgon2id("abc1234", stored).value());

  // The reset spent the code, so both a second reset and a mere check must now fail.
  auto again = Redefinir("ana", code, "outrasenha9");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body.value("erro", ""), "código inválido ou expirado");
  EXPECT_EQ(Verificar("ana", code).status, 400);
}

TEST_F(Recovery, NewerCodeReplacesOlderAndExpiredCodesFail) {
  auto first = AskCode("ana", 0);
  auto second = AskCode("ana", 1);
  ASSERT_EQ(first.size(), 6u);
  ASSERT_EQ(second.size(), 6u);
  // The two codes may be equal by chance, and then the first text is still a valid code.
  if (first != second) {
    auto v = Verificar("ana", first);
    EXPECT_EQ(v.status, 400);
    EXPECT_EQ(v.body.value("erro", ""), "código inválido ou expirado");
  }
  EXPECT_EQ(Verificar("ana", second).status, 200);
  EXPECT_EQ(Verificar("bruno", second).status, 400);  // a code belongs to its account
  // Moves the expiry into the past, so the code that worked two lines above fails for its age
  // alone.
  db_->Exec("UPDATE tokens SET expira_em = now() - interval '1 second'");
  EXPECT_EQ(Verificar("ana", second).status, 400);
}

// A code that is not `code` (one of the next ones).
std::string WrongCode(const std::string& code, int n) { return auth::FormatCodigo((std::stoi(code) + 1 + n) % 1000000); }

TEST_F(Recovery, WrongCodesCountPerAccountAcrossItsCodes) {
  // Four wrong codes, a new code, then one more wrong one: the fifth wrong
  // try of the account voids the new code too.
  auto first = AskCode("ana", 0);
  ASSERT_EQ(first.size(), 6u);
  // WrongCode adds 1 to 4 to the code modulo a million, so the right one cannot come up; that
  // makes four wrong tries, one below the limit.
  for (int n = 0; n < 4; ++n) EXPECT_EQ(Verificar("ana", WrongCode(first, n)).status, 400);
  auto second = AskCode("ana", 1);
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(Verificar("ana", WrongCode(second, 0)).status, 400);
  EXPECT_EQ(Q("SELECT count(*) FROM tokens WHERE usado_em IS NULL"), "0");
  // Both calls run while the list is built, the check first and then the reset, before the loop
  // compares anything. The right code must fail in both.
  for (const auto& [what, answer] : {std::pair{"verificar", Verificar("ana", second)},
                                     std::pair{"redefinir", Redefinir("ana", second, "novasenha123")}}) {
    EXPECT_EQ(answer.status, 400) << what;
    EXPECT_EQ(answer.body.value("erro", ""), "código inválido ou expirado") << what;
  }
  // While the tries are used up, asking again makes no code and says when
  // to ask again, instead of claiming a mail.
  ExpectBound(Recuperar("ana"), "", "tries used up");
  EXPECT_EQ(Q("SELECT count(*) FROM tokens WHERE usado_em IS NULL"), "0");
  EXPECT_EQ(Q("SELECT senha_hash FROM usuarios WHERE usuario = 'ana'"), old_hash_);

  // Once the window has gone by, a new code works, and a right code starts
  // the count again.
  db_->Exec("UPDATE recuperacao_limites SET falhas_desde = now() - interval '2 hours', "
            "codigos_desde = now() - interval '2 hours'");
  // The index is 2 because two mails have arrived; the refused request above must not have sent
  // one, or this would read the wrong mail.
  auto fresh = AskCode("ana", 2);
  ASSERT_EQ(fresh.size(), 6u);
  for (int n = 0; n < 4; ++n) EXPECT_EQ(Verificar("ana", WrongCode(fresh, n)).status, 400);
  EXPECT_EQ(Verificar("ana", fresh).status, 200);
  // Four more wrong tries make eight since the window moved. The reset below still works because
  // the right code in between set the count back to zero.
  for (int n = 0; n < 4; ++n) EXPECT_EQ(Verificar("ana", WrongCode(fresh, n)).status, 400);
  EXPECT_EQ(Redefinir("ana", fresh, "novasenha123").status, 200);
}

TEST_F(Recovery, CodesPerAccountAreBounded) {
  // Three codes an hour: the fourth request on makes no code and says when
  // to ask again; another account keeps its own bound.
  for (int i = 0; i < 6; ++i) {
    auto a = Recuperar("ana");
    if (i >= 3) {
      ExpectBound(a, "", "request " + std::to_string(i));
      continue;
    }
    EXPECT_EQ(a.status, 200) << i << " " << a.body.dump();
    EXPECT_EQ(a.body.value("message", ""), "Código de verificação enviado para a****a@exemplo.com") << i;
  }
  // Replaced codes stay in the table as used rows, so three requests leave three rows and the
  // refused ones add none.
  EXPECT_EQ(Q("SELECT count(*) FROM tokens t JOIN usuarios u ON u.id = t.usuario_id WHERE u.usuario = 'ana'"), "3");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Recuperar("bruno").status, 200) << i;
  // Binding an address past the bound binds it and says that no code left.
  ExpectBound(Vincular("bruno", "senhaantiga1", "bruno@exemplo.com"), "E-mail vinculado, mas nenhum código foi enviado. ",
              "binding");
  // Six mails: three each.
  auto mails = sink_->WaitForMails(6, 2min);
  ASSERT_EQ(mails.size(), 6u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sink_->Mails().size(), 6u);
  // The newest of ana's codes still works.
  EXPECT_EQ(Q("SELECT count(*) FROM tokens WHERE usado_em IS NULL"), "2");
}

TEST_F(Recovery, CodesOfADisabledOrDeletedAccountAreVoid) {
  struct Case {
    std::string disable;  // statement run after the code was mailed
  };
  // Three cases use up the three codes an hour that ana may ask for; a fourth would be refused
  // unless the window in recuperacao_limites were moved back first.
  const Case cases[] = {
      {"UPDATE usuarios SET ativo = false WHERE usuario = 'ana'"},
      {"UPDATE usuarios SET deletado_em = now() WHERE usuario = 'ana'"},
      // Enabled again: a code issued before the disablement stays void.
      {"UPDATE usuarios SET ativo = false WHERE usuario = 'ana'; UPDATE usuarios SET ativo = true WHERE usuario = 'ana'"},
  };
  size_t mails = 0;
  for (const auto& c : cases) {
    // Undoes what the previous case did to the account, since a disabled one gets no code.
    db_->Exec("UPDATE usuarios SET ativo = true, deletado_em = NULL WHERE usuario = 'ana'");
    // mails++ passes the count from before this request, which is the index of the mail it causes.
    auto code = AskCode("ana", mails++);
    ASSERT_EQ(code.size(), 6u) << c.disable;
    db_->Exec(c.disable);
    EXPECT_EQ(Verificar("ana", code).status, 400) << c.disable;
    auto reset = Redefinir("ana", code, "novasenha123");
    EXPECT_EQ(reset.status, 400) << c.disable;
    EXPECT_EQ(reset.body.value("erro", ""), "código inválido ou expirado") << c.disable;
    EXPECT_EQ(Q("SELECT senha_hash FROM usuarios WHERE usuario = 'ana'"), old_hash_) << c.disable;
  }
}

// The same race as in the end-to-end test, here straight on the handler: four resets meet in the
// database with one code, and exactly one may win.
TEST_F(Recovery, ConcurrentResetsWithOneCode) {
  auto code = AskCode("ana", 0);
  ASSERT_EQ(code.size(), 6u);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto a = Redefinir("ana", code, "concorrente" + std::to_string(i));
      if (a.status == 200) ++ok;
      if (a.status == 400) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 3);
}

TEST_F(Recovery, BindingAnAddress) {
  struct Case {
    std::string user, pw, email;
    int status;
    std::string erro;
    int failures;  // expected count of failed password proofs after the call
  };
  const Case cases[] = {
      {"semmail", "senhaantiga1", "", 400, "preencha todos os campos", 0},
      {"semmail", "senhaantiga1", "sem-arroba.com", 400, "Informe um e-mail válido.", 0},
      {"semmail", "senhaantiga1", "a@b.com\r\nBcc: x@y.z", 400, "Informe um e-mail válido.", 0},
      {"ninguem", "senhaantiga1", "novo@exemplo.com", 401, "credenciais inválidas", 1},
      {"inativo", "senhaantiga1", "novo@exemplo.com", 401, "credenciais inválidas", 1},
      {"semmail", "errada", "novo@exemplo.com", 401, "credenciais inválidas", 2},
      {"semmail", "senhaantiga1", "BRUNO@exemplo.com", 409, "Este e-mail já está vinculado a outra conta.", 2},
  };
  for (const auto& c : cases) {
    auto a = Vincular(c.user, c.pw, c.email);
    EXPECT_EQ(a.status, c.status) << c.user << " " << c.email;
    EXPECT_EQ(a.body.value("erro", ""), c.erro) << c.user << " " << c.email;
    EXPECT_EQ(failures_.load(), c.failures) << c.user << " " << c.email;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sink_->Mails().empty());

  // Name, password and address are accepted with blanks around them, and the address is stored
  // trimmed and in lower case, as the query below shows.
  auto ok = Vincular(" SemMail ", " senhaantiga1 ", " Novo.Endereco@Exemplo.com ");
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body.dump(),
            R"({"message":"E-mail vinculado. Código enviado para n****o@exemplo.com","email_mascarado":"n****o@exemplo.com"})");
  EXPECT_EQ(Q("SELECT email FROM usuarios WHERE usuario = 'semmail'"), "novo.endereco@exemplo.com");
  auto mails = sink_->WaitForMails(1, 2min);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"novo.endereco@exemplo.com"});
  // The code sent by the binding is an ordinary recovery code and passes the same check.
  EXPECT_EQ(Verificar("semmail", CodeFromMail(mails[0].data)).status, 200);
  // Binding one's own current address again succeeds.
  EXPECT_EQ(Vincular("bruno", "senhaantiga1", "bruno@exemplo.com").status, 200);
  // The sink holds the mail to semmail and now the one to bruno.
  EXPECT_EQ(sink_->WaitForMails(2, 2min).size(), 2u);
}

TEST_F(Recovery, WithoutSMTPTheAnswersStayAndNoMailLeaves) {
  SetSMTP("");
  EXPECT_EQ(Recuperar("ana").status, 200);
  EXPECT_EQ(Vincular("semmail", "senhaantiga1", "outro@exemplo.com").status, 200);
  // The answers came back at once, so an unwanted mail needs a moment to show up before the sink
  // is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(sink_->Mails().empty());
}

TEST_F(Recovery, SilentMailServerDoesNotHoldTheAnswer) {
  SMTPSink silent(SMTPSink::Mode::kSilent);
  SetSMTP(silent.Server());
  // Times the answer alone: it must come while the mail task is still stuck on a server that says
  // nothing.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Recuperar("ana").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // below the mail's 4 s total time-out
  // silent is local to this test, so the wait of 5 s outlasts the 4 s time-out and the mail task
  // is done with the server before it is destroyed.
  std::this_thread::sleep_for(5s);  // the mail task gives up within its total time-out
}

}  // namespace
