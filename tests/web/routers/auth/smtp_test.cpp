/*
 * Sends password recovery mails to SMTP sinks, each created in a mode that sets how the server
 * behaves, and compares the returned status with what the sink captured. ConfigFor points the
 * sender at one sink, while Short bounds the waiting and names the CA file to trust, so a scenario
 * is chosen by sink mode plus these two values. A refused send is checked from both ends: the
 * error text must start as expected and the sink must hold no mail. The address helpers are
 * checked directly at the end, without a sink.
 */
#include "web/routers/auth/smtp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/smtp_sink.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::SMTPSink;

auth::SMTPConfig ConfigFor(const SMTPSink& sink) {
  return auth::SMTPConfig{sink.Server(), "mailer", "segredo", "noreply@lumo.test"};
}

// With the default empty ca no CA file is named, and the StartTLS sink's certificate is then
// refused. A test that needs the TLS session to succeed passes sink.CertFile().
auth::SMTPOptions Short(std::string ca = "") {
  auth::SMTPOptions o;
  o.connect_timeout = 2s;
  o.total_timeout = 4s;
  o.ca_file = std::move(ca);
  return o;
}

TEST(SMTP, StartTLSAndAuthPlain) {
  SMTPSink sink(SMTPSink::Mode::kStartTLS);
  auto st = auth::enviarEmailRecuperacao(ConfigFor(sink), "ana@exemplo.com", "Ana", "004211", Short(sink.CertFile()));
  ASSERT_TRUE(st.ok()) << st.error().message;
  auto mails = sink.WaitForMails(1, 2min);
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  EXPECT_TRUE(m.tls);
  EXPECT_EQ(m.login, "mailer");
  EXPECT_EQ(m.mail_from, "noreply@lumo.test");
  EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"ana@exemplo.com"});
  // rfind with position 0 can match only at the very start, so it acts as a prefix test: 0 on a
  // match, npos otherwise. The text fixes the header order, the CRLF line ends and the empty line
  // before the HTML.
  EXPECT_EQ(m.data.rfind("From: LUMO VPN <noreply@lumo.test>\r\nTo: ana@exemplo.com\r\n"
                         "Subject: Recuperação de senha  LUMO VPN\r\nMIME-Version: 1.0\r\n"
                         "Content-Type: text/html; charset=\"UTF-8\"\r\n\r\n<!DOCTYPE html>",
                         0),
            0u)
      << m.data;
  // The code 004211 is shown one digit per table cell. A zero cell proves that the leading zeros
  // survive, since the number 4211 contains no zero.
  EXPECT_NE(m.data.find(">0</td>"), std::string::npos);
  EXPECT_NE(m.data.find(">4</td>"), std::string::npos);
}

TEST(SMTP, RefusalsAndFailures) {
  SMTPSink tls(SMTPSink::Mode::kStartTLS);
  SMTPSink plain(SMTPSink::Mode::kPlain);
  SMTPSink noauth(SMTPSink::Mode::kNoAuth);
  struct Case {
    std::string name;
    auth::SMTPConfig cfg;
    auth::SMTPOptions opts;
    std::string error_starts;
    const SMTPSink* sink;  // must have captured nothing
  };
  auto wrong_pw = ConfigFor(tls);
  wrong_pw.password = "errada";
  // A bare host without ":port" fails as a configuration error, and the message quotes the value
  // as given.
  auto no_port = ConfigFor(tls);
  no_port.server = "127.0.0.1";
  const Case cases[] = {
      {"untrusted certificate", ConfigFor(tls), Short(), "smtp: ", &tls},
      {"wrong password", wrong_pw, Short(tls.CertFile()), "smtp: ", &tls},
      {"no AUTH offered", ConfigFor(noauth), Short(), "smtp: o servidor não oferece autenticação", &noauth},
      {"server without port", no_port, Short(), "formato inválido para notif_email_smtp: \"127.0.0.1\" (esperado host:porta)",
       &tls},
  };
  for (const auto& c : cases) {
    auto st = auth::enviarEmailRecuperacao(c.cfg, "ana@exemplo.com", "Ana", "123456", c.opts);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message.rfind(c.error_starts, 0), 0u) << c.name << ": " << st.error().message;
  }
  // A mail that slipped through could reach the sink after the sender has returned, so the
  // emptiness checks wait a moment. Without the pause they could pass too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(tls.Mails().empty());
  EXPECT_TRUE(noauth.Mails().empty());
  // A plain server on this host may take the credentials without TLS.
  auto st = auth::enviarEmailRecuperacao(ConfigFor(plain), "ana@exemplo.com", "Ana", "123456", Short());
  ASSERT_TRUE(st.ok()) << st.error().message;
  auto mails = plain.WaitForMails(1, 2min);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_FALSE(mails[0].tls);
  EXPECT_EQ(mails[0].login, "mailer");
}

TEST(SMTP, SilentAndUnreachableServersTimeOut) {
  SMTPSink silent(SMTPSink::Mode::kSilent);
  auto port = testsupport::FreePort();  // nothing listens there
  for (const std::string server : {silent.Server(), "127.0.0.1:" + std::to_string(port)}) {
    auto cfg = auth::SMTPConfig{server, "u", "p", "noreply@lumo.test"};
    auto t0 = std::chrono::steady_clock::now();
    auto st = auth::enviarEmailRecuperacao(cfg, "ana@exemplo.com", "Ana", "123456", Short());
    EXPECT_FALSE(st.ok()) << server;
    // The ceiling is well above the 4 s total_timeout set by Short, so a loaded machine still
    // passes while a sender that ignores its limits does not.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << server;
  }
}

TEST(SMTP, LocalHosts) {
  for (const char* h : {"localhost", "127.0.0.1", "127.9.8.7", "::1"}) EXPECT_TRUE(auth::IsLocalHost(h)) << h;
  for (const char* h : {"smtp.gmail.com", "10.0.0.1", "128.0.0.1", "localhost.evil.com", ""}) {
    EXPECT_FALSE(auth::IsLocalHost(h)) << h;
  }
  auto hp = auth::SplitHostPort("smtp.exemplo.com:587");
  ASSERT_TRUE(hp.ok());
  EXPECT_EQ(hp->first, "smtp.exemplo.com");
  EXPECT_EQ(hp->second, "587");
}

}  // namespace
