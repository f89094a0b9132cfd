/*
 * Checks the recovery mail from the inside out: the table cells that show the code, the HTML page
 * around them, and the complete message with its headers. User-supplied text must not turn into
 * markup, a template placeholder or an extra header.
 */
#include "web/routers/auth/email.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// Counts occurrences of part; the search resumes one character after each hit, so overlapping ones
// count too.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Email, DigitCellsOnePerCharacter) {
  auto cells = auth::buildDigitCells("004211");
  EXPECT_EQ(Count(cells, "<td "), 6u);
  // The two leading zeros must survive as cells of their own, one after the other.
  EXPECT_NE(cells.find(">0</td>\n<td"), std::string::npos);
  EXPECT_NE(cells.find(">1</td>"), std::string::npos);
  EXPECT_NE(cells.find("width:44px;height:52px;background:#1E1E2E"), std::string::npos);
  EXPECT_NE(cells.find("font-size:26px;font-weight:700;color:#C4A4E8"), std::string::npos);
}

TEST(Email, TemplateFilled) {
  auto html = auth::buildEmailHTML("Maria <b>&</b>", "004211");
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  for (const std::string& part : std::vector<std::string>{
           "lang=\"pt-BR\"", "#08080F", "width:460px", "#12121E", "Recuperação de Senha", "LUMO VPN",
        "Sistema de Gerenciamento", "15 minutos", "Não solicitou isso?", "Segurança", "Privacidade",
        "Confiabilidade", std::to_string(tm.tm_year + 1900),
        "<strong style=\"color:#F0EEF8;\">Maria &lt;b&gt;&amp;&lt;/b&gt;</strong>"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(html.find("<b>&</b>"), std::string::npos);  // the name never becomes markup
  EXPECT_EQ(html.find("{{"), std::string::npos);
  // "004211" holds two zeros, hence two such cells in the whole page.
  EXPECT_EQ(Count(html, ">0</td>"), 2u);
  size_t line_start = 0;
  for (size_t at = html.find('\n'); at != std::string::npos; at = html.find('\n', line_start)) {
    // SMTP allows 998 characters on a line, not counting the line end.
    EXPECT_LT(at - line_start, 998u) << "line too long for SMTP";
    line_start = at + 1;
  }
}

TEST(Email, PlaceholderInNameStaysText) {
  auto html = auth::buildEmailHTML("{{CELULAS}}", "123456");
  EXPECT_NE(html.find(">{{CELULAS}}</strong>"), std::string::npos);
  // If the name were scanned for placeholders after being filled in, the cells would appear a
  // second time and the count would be 12.
  EXPECT_EQ(Count(html, "<td style=\"width:44px"), 6u);
}

TEST(Email, MessageHeaders) {
  // The body mixes a bare LF with a CRLF; both must come out as one CRLF, without a doubled CR.
  auto msg = auth::MontarMensagem("noreply@lumo.test", "ana@exemplo.com", "<p>x</p>\n<p>y</p>\r\n");
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(*msg,
            "From: LUMO VPN <noreply@lumo.test>\r\n"
            "To: ana@exemplo.com\r\n"
            "Subject: Recuperação de senha  LUMO VPN\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=\"UTF-8\"\r\n"
            "\r\n"
            "<p>x</p>\r\n<p>y</p>\r\n");
  // A line break in either address would start a header of its own, so no message is made.
  EXPECT_FALSE(auth::MontarMensagem("noreply@lumo.test\r\nBcc: x@y.z", "ana@exemplo.com", "").ok());
  EXPECT_FALSE(auth::MontarMensagem("noreply@lumo.test", "ana@exemplo.com\r\nBcc: x@y.z", "").ok());
}

}  // namespace
