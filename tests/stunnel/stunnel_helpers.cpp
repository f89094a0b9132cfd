/*
 * Runs command-line tools to completion and turns their output, mostly openssl's, into values that
 * tests can compare, with -1 or 0 standing for failure.
 */
#include "stunnel/stunnel_helpers.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "support/process.hpp"

namespace stunneltest {

CommandResult RunCommand(std::vector<std::string> argv, const std::string& input,
                         std::chrono::milliseconds timeout) {
  testsupport::Subprocess p(std::move(argv), {}, "", true);
  if (!input.empty()) p.WriteStdin(input);
  // Gives the child end-of-file, so a command that reads its input to the end can finish before
  // the timeout.
  p.CloseStdin();
  auto status = p.Wait(timeout);
  return CommandResult{status.value_or(-1), p.Stdout(), p.Stderr()};
}

std::string X509Text(const std::string& certPath) {
  return RunCommand({"openssl", "x509", "-in", certPath, "-noout", "-text"}).out;
}

std::time_t X509Date(const std::string& certPath, const std::string& which) {
  // "notBefore=Dec 16 01:00:00 2026 GMT"
  std::string out = RunCommand({"openssl", "x509", "-in", certPath, "-noout", "-" + which}).out;
  auto eq = out.find('=');
  if (eq == std::string::npos) return 0;
  std::tm tm{};
  if (strptime(out.c_str() + eq + 1, "%b %d %H:%M:%S %Y GMT", &tm) == nullptr) return 0;
  // Reads the fields as UTC, where mktime would apply the machine's zone.
  return timegm(&tm);
}

unsigned Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits: 0100600 becomes 0600.
  return st.st_mode & 0777;
}

}  // namespace stunneltest
