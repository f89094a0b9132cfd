/*
 * Runs a Python SMTP server as a child process and turns the JSON files it writes into message
 * records. The constructor returns only after the child has printed "ready" and accepted a TCP
 * connection. From then on messages come back through the shared directory, which the readers
 * poll.
 */
#include "support/smtp_sink.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

SMTPSink::SMTPSink(Mode mode, std::string user, std::string password) : dir_(TempDir("lumo-smtp")) {
  port_ = FreePort();
  std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/tests/support/smtp_sink.py", dir_,
                                   std::to_string(port_), "--user", user, "--password", password};
  if (mode == Mode::kStartTLS) argv.push_back("--starttls");
  if (mode == Mode::kNoAuth) argv.push_back("--no-auth");
  if (mode == Mode::kSilent) argv.push_back("--silent");
  proc_ = std::make_unique<Subprocess>(argv);
  if (!proc_->WaitForStdout("ready", 2min) || !WaitForPort(port_, 2min)) {
    throw std::runtime_error("smtp sink did not start: " + proc_->Stderr());
  }
}

SMTPSink::~SMTPSink() {
  // The child ends before its directory goes, so it cannot write there during the removal.
  proc_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<CapturedMail> SMTPSink::Mails() const {
  std::vector<CapturedMail> out;
  for (int n = 1;; ++n) {
    std::string text = ReadFile(dir_ + "/mail-" + std::to_string(n) + ".json");
    // The first missing or empty file ends the list: with mail-1 and mail-3 present, only mail-1
    // is returned.
    if (text.empty()) return out;
    auto j = nlohmann::json::parse(text);
    CapturedMail m;
    m.mail_from = j.value("mail_from", "");
    m.rcpt_tos = j.value("rcpt_tos", std::vector<std::string>{});
    m.data = j.value("data", "");
    m.login = j.value("login", "");
    m.tls = j.value("tls", false);
    out.push_back(std::move(m));
  }
}

std::vector<CapturedMail> SMTPSink::WaitForMails(size_t n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto mails = Mails();
    // On time-out this returns what has arrived, possibly fewer than n, so callers must check the
    // size.
    if (mails.size() >= n || std::chrono::steady_clock::now() >= until) return mails;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace testsupport
