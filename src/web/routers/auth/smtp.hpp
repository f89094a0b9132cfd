#pragma once
// Sending the recovery e-mail over SMTP with libcurl: STARTTLS when offered,
// AUTH PLAIN always, bounded by connect and total time-outs.
#include <chrono>
#include <string>
#include <string_view>

#include "internal/utils/result.hpp"

namespace auth {

// The four SMTP settings kept in the settings table.
struct SMTPConfig {
  std::string server;    // notif_email_smtp, "host:porta"
  std::string user;      // notif_email_usuario
  std::string password;  // notif_email_senha
  std::string sender;    // notif_email_remetente
};

// Limits of one send. The CA file defaults to the environment's
// SSL_CERT_FILE when set, else the system's bundle.
struct SMTPOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  std::string ca_file;
};

SMTPOptions DefaultSMTPOptions();

// SplitHostPort cuts "host:porta" at its first ":"; a text without ":"
// fails with the settings error text.
utils::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& server);

// IsLocalHost: "localhost", an IPv4 loopback address or "::1".
bool IsLocalHost(std::string_view host);

// EnviarMensagem delivers a whole message (headers and body) to one
// recipient. Credentials go only over TLS (STARTTLS is required unless the
// server is on the local host, where it is used when offered); a server that
// offers no authentication fails the send before any message text is sent.
// Blocking: run it off the I/O threads.
utils::Status EnviarMensagem(const SMTPConfig& cfg, const std::string& to, const std::string& message,
                             const SMTPOptions& opts);

// enviarEmailRecuperacao builds the recovery e-mail for the name and code and
// sends it to the address.
utils::Status enviarEmailRecuperacao(const SMTPConfig& cfg, const std::string& address, const std::string& name,
                                     const std::string& code, const SMTPOptions& opts = DefaultSMTPOptions());

}  // namespace auth
