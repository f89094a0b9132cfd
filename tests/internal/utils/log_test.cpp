#include "internal/utils/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace utils {
namespace {

TEST(LogEscape, ControlCharactersBecomeEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"[auth] login ok user=1 role=admin ip=1.2.3.4", "[auth] login ok user=1 role=admin ip=1.2.3.4"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"a\r\n[auth] login ok", "a\\r\\n[auth] login ok"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"nel\xc2\x85next", "nel\\u0085next"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      // Ordinary UTF-8, backslashes and broken sequences are kept as they are.
      {"sessão encerrada ç €", "sessão encerrada ç €"},
      {"c:\\dir \\n", "c:\\dir \\n"},
      {"\xc2", "\xc2"},
      {"\xe2\x80", "\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLogText(c.in), c.out) << c.in;
}

// What Log writes to standard error while `fn` runs.
template <typename Fn>
std::string CaptureStderr(Fn fn) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(pipefd[1], STDERR_FILENO);
  ::close(pipefd[1]);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  return out;
}

TEST(LogEscape, AValueCannotStartALineOfItsOwn) {
  const std::string forged = "x\n[auth] login ok user=1 role=admin ip=1.2.3.4";
  std::string out = CaptureStderr([&] {
    Logf("[auth] wrong password usuario=%s ip=%s", forged.c_str(), "10.0.0.1");
    Log("[db] line with its own terminator\n");
  });
  auto first_end = out.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  std::string first = out.substr(0, first_end);
  EXPECT_NE(first.find("[auth] wrong password usuario=x\\n[auth] login ok user=1 role=admin ip=1.2.3.4 ip=10.0.0.1"),
            std::string::npos)
      << first;
  std::string second = out.substr(first_end + 1);
  EXPECT_NE(second.find("[db] line with its own terminator\n"), std::string::npos) << second;
  // Two lines, each ending once.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

}  // namespace
}  // namespace utils
