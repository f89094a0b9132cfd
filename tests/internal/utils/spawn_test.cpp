/*
 * Runs real child processes through RunCapture, RunAttached and the Spawn and WaitChild pair, and
 * checks status, output, signal mask, session and reaping. The reaping checks call waitpid(-1),
 * which sees any child of this process, so they need every earlier child to have been collected.
 */
#include "internal/utils/spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "support/process.hpp"

namespace {

TEST(Spawn, CaptureStatusAndArguments) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string output;
  };
  // printf reuses its format for each argument, so the bars show where each one ended and that no
  // shell expanded it. Standard error stays out of the output, and death by a signal reports 128
  // plus its number.
  const std::vector<Case> cases = {
      {{"printf", "%s|", "a b", "$HOME", "`id`", "; rm -rf /"}, 0, "a b|$HOME|`id`|; rm -rf /|"},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n"},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
      // Standard input is /dev/null, never the caller's terminal.
      {{"cat"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = utils::RunCapture(c.argv);
    ASSERT_TRUE(r.ok()) << c.argv[0] << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.argv[0];
    EXPECT_EQ(r->output, c.output) << c.argv[0];
  }
}

TEST(Spawn, MissingProgramIsAnErrorAndLeavesNoChild) {
  auto r = utils::RunCapture({"lumo-no-such-program-here"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("lumo-no-such-program-here"), std::string::npos);
  auto a = utils::RunAttached({"/nonexistent/prog"});
  EXPECT_FALSE(a.ok());
  // No child is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Spawn, ChildrenAreReaped) {
  for (int i = 0; i < 20; ++i) {
    auto r = utils::RunAttached({"true"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0);
  }
  // A zombie would give its pid and a running child 0; -1 with ECHILD means there are no children.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Spawn, SignalMaskIsNotInherited) {
  // The server blocks SIGTERM in its threads; children must not inherit that.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  auto r = utils::RunCapture({"sh", "-c", "kill -TERM $$; echo survived"});
  // Restored before the assertions, so a failing one cannot leave SIGTERM blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 128 + SIGTERM);
  EXPECT_EQ(r->output, "");
}

TEST(Spawn, NewSession) {
  utils::SpawnOptions opts;
  opts.new_session = true;
  auto dir = testsupport::TempDir();
  auto pid = utils::Spawn({"sh", "-c", "ps -o sid= -p $$ > " + dir + "/sid"}, opts);
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(utils::WaitChild(*pid), 0);
  // A session leader's session id equals its own pid.
  EXPECT_EQ(std::stoi(testsupport::ReadFile(dir + "/sid")), *pid);
  std::filesystem::remove_all(dir);
}

}  // namespace
