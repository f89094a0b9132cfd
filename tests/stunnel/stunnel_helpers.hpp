#pragma once
// Helpers for the TLS front end's tests: running openssl and reading
// certificate fields.
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace stunneltest {

struct CommandResult {
  int status;
  std::string out;
  std::string err;
};

// Runs a command with input on its standard input (then closed).
CommandResult RunCommand(std::vector<std::string> argv, const std::string& input = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// `openssl x509 -text` of a certificate file.
std::string X509Text(const std::string& certPath);
// notBefore / notAfter of a certificate file as a UTC time.
std::time_t X509Date(const std::string& certPath, const std::string& which);
// Permission bits of a path.
unsigned Mode(const std::string& path);

}  // namespace stunneltest
