#pragma once
// A local SMTP sink (tests/support/smtp_sink.py on aiosmtpd) run as a child
// process, with the messages it captured.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace testsupport {

struct CapturedMail {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string data;   // headers and body as received
  std::string login;  // the user that authenticated ("" when none)
  bool tls = false;   // the message travelled under STARTTLS
};

class SMTPSink {
 public:
  enum class Mode { kPlain, kStartTLS, kNoAuth, kSilent };

  // Starts the sink on a free port of 127.0.0.1; it accepts AUTH PLAIN with
  // exactly user/password.
  SMTPSink(Mode mode, std::string user = "mailer", std::string password = "segredo");
  ~SMTPSink();

  int Port() const { return port_; }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  // The sink's certificate (kStartTLS), to be trusted as a CA file.
  std::string CertFile() const { return dir_ + "/cert.pem"; }
  // Where the captured messages are written (mail-1.json, mail-2.json, ...).
  const std::string& Dir() const { return dir_; }

  // Messages captured so far, oldest first.
  std::vector<CapturedMail> Mails() const;
  // Waits until at least n messages arrived; returns them.
  std::vector<CapturedMail> WaitForMails(size_t n, std::chrono::milliseconds timeout) const;

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Subprocess> proc_;
};

}  // namespace testsupport
