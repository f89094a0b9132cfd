#include "internal/utils/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/utils/log_repeat.hpp"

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


// Past the bound the text stops at a whole character or escape and says how
// many bytes of the input it left out.
TEST(LogEscape, ABoundCutsWholeCharactersAndEscapes) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 4, "abcd\u2026(+2 bytes)"},
      // "\n" takes two bytes: it does not fit in one.
      {"abc\ndef", 4, "abc\u2026(+4 bytes)"},
      {"abc\ndef", 5, "abc\\n\u2026(+3 bytes)"},
      // "é" is two bytes: never cut in half.
      {"ab\u00e9cd", 3, "ab\u2026(+4 bytes)"},
      {"ab\u00e9cd", 4, "ab\u00e9\u2026(+2 bytes)"},
      {"ls\xe2\x80\xa8", 4, "ls\u2026(+3 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLogText(c.in, c.max), c.out) << c.in << " max " << c.max;
}

TEST(LogEscape, ALineNeverPassesTheNet) {
  const std::string value(100000, 'v');
  std::string out = CaptureStderr([&] { Logf("[auth] wrong password usuario=%s ip=%s", value.c_str(), "10.0.0.1"); });
  EXPECT_LT(out.size(), kLogLineMax + 64) << out.substr(0, 200);
  EXPECT_NE(out.find("\u2026(+"), std::string::npos) << out.substr(out.size() - 100);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// Lines of one summary are written once per period; the next period's line
// (or a sweep) writes the count of those left out, and other summaries
// count apart.
TEST(RepeatedLines, OneLinePerPeriodAndTheRestCounted) {
  using namespace std::chrono_literals;
  RepeatedLines::Clock::time_point now{};
  now += 1h;
  RepeatedLines repeats({.every = 10s, .max_keys = 64, .sweep_every = {}, .now = [&] { return now; }});
  auto log = [&](const std::string& summary, int n) {
    return CaptureStderr([&] {
      for (int i = 0; i < n; ++i) repeats.Log(summary, [&] { Log(summary + " line"); });
    });
  };
  struct Step {
    const char* name;
    std::string summary;
    int times;
    std::string want;  // what is written
    std::chrono::seconds then;
  };
  const std::vector<Step> steps = {
      {"first of a kind: written", "[x] a ip=1", 50, "[x] a ip=1 line\n", 0s},
      {"another key: its own line", "[x] a ip=2", 3, "[x] a ip=2 line\n", 9s},
      {"same period: counted", "[x] a ip=1", 7, "", 2s},
      {"next period: the count, then the line", "[x] a ip=1", 1,
       "[x] a ip=1 repeated=56 not logged\n[x] a ip=1 line\n", 0s},
      {"counted again", "[x] a ip=1", 4, "", 0s},
  };
  for (const auto& st : steps) {
    std::string out = log(st.summary, st.times);
    // Drop the timestamps.
    std::string bare;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      bare += out.substr(at + 20, nl + 1 - at - 20);
      at = nl + 1;
    }
    EXPECT_EQ(bare, st.want) << st.name;
    now += st.then;
  }
  // The sweep writes what is still counted once its period is over, and
  // forgets the keys.
  std::string first = CaptureStderr([&] { repeats.Sweep(); });
  EXPECT_NE(first.find("[x] a ip=2 repeated=2 not logged\n"), std::string::npos) << first;
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
  EXPECT_EQ(repeats.Size(), 1u);
  now += 11s;
  std::string swept = CaptureStderr([&] { repeats.Sweep(); });
  EXPECT_NE(swept.find("[x] a ip=1 repeated=4 not logged\n"), std::string::npos) << swept;
  EXPECT_EQ(std::count(swept.begin(), swept.end(), '\n'), 1) << swept;
  EXPECT_EQ(repeats.Size(), 0u);
}

}  // namespace
}  // namespace utils
