/*
 * Builds the recovery mail in two steps: buildEmailHTML fills a fixed page with the code, the name
 * and the product's data, and MontarMensagem puts the mail headers before a finished body. User
 * text is escaped before it enters the page, and addresses are checked before they enter a header.
 * Nothing is sent or stored here; both steps return strings, and only the second reports an error,
 * for an address that emailValido refuses. The page's line breaks stay bare line feeds until that
 * second step.
 */
#include "web/routers/auth/email.hpp"

#include <chrono>
#include <ctime>

#include "internal/utils/format.hpp"
#include "web/routers/auth/codigo.hpp"

namespace auth {

namespace {

// The server's local time zone decides the year, which can differ from UTC around New Year.
// localtime_r fills the local struct instead of shared static storage, so mails built on several
// threads at once do not disturb each other; tm_year counts from 1900.
int CurrentYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

void Replace(std::string& text, std::string_view key, std::string_view value) {
  // The search resumes behind the inserted value, so a value that contains its own key is not
  // expanded again and the loop ends. The key must not be empty, since an empty one matches at
  // every position.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

// Each mark in double braces needs a matching Replace call in buildEmailHTML, or it reaches the
// reader as written. {{PRODUTO}} stands here twice, and one call fills both.
constexpr std::string_view kTemplate = R"(<!DOCTYPE html>
<html lang="pt-BR">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Recuperação de Senha</title>
</head>
<body style="margin:0;padding:0;background:#08080F;font-family:'Segoe UI',Helvetica,Arial,sans-serif;color:#F0EEF8;">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="background:#08080F;padding:40px 12px;">
<tr><td align="center">
<table role="presentation" width="460" cellpadding="0" cellspacing="0" style="width:460px;max-width:100%;background:#12121E;border-radius:20px;border:1px solid rgba(196,164,232,0.18);overflow:hidden;">
<tr><td style="height:3px;line-height:3px;font-size:0;background:linear-gradient(90deg,#C4A4E8,#9BB8F0,#A8D4C8);">&nbsp;</td></tr>
<tr><td style="padding:32px 36px 8px 36px;">
<table role="presentation" cellpadding="0" cellspacing="0"><tr>
<td style="width:42px;height:42px;border-radius:12px;background:linear-gradient(135deg,#C4A4E8,#9BB8F0);text-align:center;vertical-align:middle;font-size:20px;font-weight:700;color:#08080F;">{{INICIAL}}</td>
<td style="padding-left:12px;">
<div style="font-size:16px;font-weight:700;letter-spacing:1px;color:#F0EEF8;">{{PRODUTO}}</div>
<div style="font-size:12px;color:#9B97B0;">Sistema de Gerenciamento</div>
</td>
</tr></table>
</td></tr>
<tr><td style="padding:24px 36px 0 36px;">
<div style="width:56px;height:56px;border-radius:16px;background:rgba(196,164,232,0.12);text-align:center;line-height:56px;font-size:26px;">&#128274;</div>
<h1 style="margin:18px 0 10px 0;font-size:24px;font-weight:700;color:#F0EEF8;">Recuperação de Senha</h1>
<p style="margin:0 0 8px 0;font-size:15px;line-height:1.6;color:#9B97B0;">Olá, <strong style="color:#F0EEF8;">{{NOME}}</strong>!</p>
<p style="margin:0 0 22px 0;font-size:15px;line-height:1.6;color:#9B97B0;">Use o código abaixo para redefinir a sua senha. Ele é válido por <strong style="color:#F0EEF8;">{{VALIDADE}} minutos</strong>.</p>
</td></tr>
<tr><td align="center" style="padding:0 24px;">
<table role="presentation" cellpadding="0" cellspacing="6"><tr>{{CELULAS}}</tr></table>
</td></tr>
<tr><td style="padding:26px 36px 0 36px;"><div style="height:1px;background:rgba(196,164,232,0.14);"></div></td></tr>
<tr><td style="padding:22px 36px 0 36px;">
<div style="background:rgba(232,168,120,0.08);border:1px solid rgba(232,168,120,0.25);border-radius:12px;padding:14px 16px;">
<div style="font-size:14px;font-weight:700;color:#E8A878;margin-bottom:4px;">Não solicitou isso?</div>
<div style="font-size:13px;line-height:1.5;color:#9B97B0;">Pode ignorar este e-mail com segurança: sua senha continua a mesma.</div>
</div>
</td></tr>
<tr><td style="padding:26px 36px 30px 36px;text-align:center;font-size:12px;color:#5E5A72;">
&copy; {{ANO}} {{PRODUTO}}<br>Segurança &bull; Privacidade &bull; Confiabilidade
</td></tr>
</table>
</td></tr>
</table>
</body>
</html>
)";

}  // namespace

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each input character is looked at once, so the ampersand of an entity just written is not
    // escaped again: "a&b" gives "a&amp;b".
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string buildDigitCells(std::string_view code) {
  std::string out;
  for (char c : code) {
    out += "<td style=\"width:44px;height:52px;background:#1E1E2E;border:1px solid rgba(196,164,232,0.45);"
           "border-radius:10px;text-align:center;vertical-align:middle;font-family:'Courier New',Courier,monospace;"
           "font-size:26px;font-weight:700;color:#C4A4E8;\">";
    out += EscapeHTML(std::string_view(&c, 1));
    // One cell per line: SMTP caps a line at 1000 bytes.
    out += "</td>\n";
  }
  return out;
}

std::string buildEmailHTML(std::string_view name, std::string_view code) {
  std::string html(kTemplate);
  // Takes one byte, which is a whole letter only while the product name starts with an ASCII
  // character.
  Replace(html, "{{INICIAL}}", kProductName.substr(0, 1));
  Replace(html, "{{PRODUTO}}", kProductName);
  Replace(html, "{{VALIDADE}}", std::to_string(kCodigoValidadeMin));
  Replace(html, "{{ANO}}", std::to_string(CurrentYear()));
  Replace(html, "{{CELULAS}}", buildDigitCells(code));
  // The name last: it is user data and must not be scanned for placeholders.
  Replace(html, "{{NOME}}", EscapeHTML(name));
  return html;
}

std::string AssuntoRecuperacao() { return "Recuperação de senha  " + std::string(kProductName); }

utils::Result<std::string> MontarMensagem(std::string_view remetente, std::string_view destino,
                                          std::string_view html) {
  // An empty sender stays allowed (the settings' default); anything else
  // must be a plain address.
  if (!remetente.empty() && !emailValido(remetente)) return utils::Error("remetente inválido: " + utils::Quote(std::string(remetente)));
  // Unlike the sender, an empty recipient is refused, because emailValido wants more than four
  // bytes.
  if (!emailValido(destino)) return utils::Error("destinatário inválido: " + utils::Quote(std::string(destino)));
  std::string msg;
  // An empty sender gives "From: LUMO VPN <>".
  msg += "From: " + std::string(kProductName) + " <" + std::string(remetente) + ">\r\n";
  msg += "To: " + std::string(destino) + "\r\n";
  msg += "Subject: " + AssuntoRecuperacao() + "\r\n";
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/html; charset=\"UTF-8\"\r\n";
  // The empty line ends the headers; what follows it is read as the body.
  msg += "\r\n";
  // SMTP lines end in CR LF: bare line feeds of the body are converted.
  for (size_t i = 0; i < html.size(); ++i) {
    // A line feed that already follows a carriage return is left alone, so "a\r\nb" stays as it is
    // and "a\nb" becomes "a\r\nb".
    if (html[i] == '\n' && (i == 0 || html[i - 1] != '\r')) msg += '\r';
    msg += html[i];
  }
  return msg;
}

}  // namespace auth
