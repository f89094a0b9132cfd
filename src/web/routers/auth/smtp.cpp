#include "web/routers/auth/smtp.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "internal/utils/curl.hpp"
#include "internal/utils/format.hpp"
#include "web/routers/auth/email.hpp"

namespace auth {

namespace {

// One transfer's state, seen by libcurl's callbacks.
struct Transfer {
  std::string_view message;
  size_t sent = 0;
  bool auth_offered = false;  // the last EHLO answer listed AUTH
  bool in_ehlo = false;
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Watches the server's answers only (never what we send: that would carry
// the credentials) to learn whether EHLO offered AUTH. Nothing is printed.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (type == CURLINFO_HEADER_OUT) {
    std::string_view line(data, size);
    if (StartsWithNoCase(line, "EHLO")) {
      t->in_ehlo = true;
      t->auth_offered = false;  // a new EHLO (after STARTTLS) replaces the old list
    } else {
      t->in_ehlo = false;
    }
    return 0;
  }
  if (type != CURLINFO_HEADER_IN || !t->in_ehlo) return 0;
  std::string_view line(data, size);
  if (line.size() >= 4 && line.substr(0, 3) == "250") {
    std::string_view kw = line.substr(4);
    if (StartsWithNoCase(kw, "AUTH ") || StartsWithNoCase(kw, "AUTH=")) {
      // At least one mechanism must follow the keyword.
      auto rest = kw.substr(5);
      if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) t->auth_offered = true;
    }
  }
  return 0;
}

// Feeds the message after DATA. Reaching it means the session went past the
// authentication step: without an offered AUTH the transfer is aborted here,
// so no message is ever delivered unauthenticated.
size_t OnRead(char* buf, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (!t->auth_offered) return CURL_READFUNC_ABORT;
  size_t n = std::min(size * nitems, t->message.size() - t->sent);
  std::memcpy(buf, t->message.data() + t->sent, n);
  t->sent += n;
  return n;
}

std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

SMTPOptions DefaultSMTPOptions() {
  SMTPOptions o;
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') o.ca_file = ca;
  return o;
}

utils::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& server) {
  auto colon = server.find(':');
  if (colon == std::string::npos) {
    return utils::Error("formato inválido para notif_email_smtp: " + utils::Quote(server) + " (esperado host:porta)");
  }
  return std::make_pair(server.substr(0, colon), server.substr(colon + 1));
}

bool IsLocalHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

utils::Status EnviarMensagem(const SMTPConfig& cfg, const std::string& to, const std::string& message,
                             const SMTPOptions& opts) {
  auto hp = SplitHostPort(cfg.server);
  if (!hp.ok()) return hp.error();
  const auto& [host, port] = hp.value();
  utils::CurlEasy curl = utils::NewCurlEasy("smtp", opts.connect_timeout, opts.total_timeout);
  if (!curl) return utils::Error("smtp: curl indisponível");
  CURL* c = curl.get();

  Transfer t;
  t.message = message;
  const std::string url = "smtp://" + UrlHost(host) + ":" + port + "/localhost";
  utils::CurlList rcpt;
  (void)utils::AppendCurlList(rcpt, to);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // A remote server must upgrade to TLS before the credentials go out; one
  // on this host may stay in the clear.
  curl_easy_setopt(c, CURLOPT_USE_SSL, IsLocalHost(host) ? CURLUSESSL_TRY : CURLUSESSL_ALL);
  if (!opts.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, cfg.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, cfg.password.c_str());
  curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, cfg.sender.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &t);
  // The debug hook only reads the server's EHLO answer (see OnDebug); it
  // replaces libcurl's own printing, so nothing reaches any output.
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK && !t.auth_offered) {
    return utils::Error("smtp: o servidor não oferece autenticação");
  }
  if (rc != CURLE_OK) return utils::Error(std::string("smtp: ") + curl_easy_strerror(rc));
  return utils::Status::Ok();
}

utils::Status enviarEmailRecuperacao(const SMTPConfig& cfg, const std::string& address, const std::string& name,
                                     const std::string& code, const SMTPOptions& opts) {
  auto msg = MontarMensagem(cfg.sender, address, buildEmailHTML(name, code));
  if (!msg.ok()) return msg.error();
  return EnviarMensagem(cfg, address, msg.value(), opts);
}

}  // namespace auth
