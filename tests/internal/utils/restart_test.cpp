#include "internal/utils/restart.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A directory of recording stand-ins: each named program appends its name,
// arguments and the time (ms since the epoch) to the log.
class StandIns {
 public:
  StandIns() : dir_(testsupport::TempDir("lumo-standins")), log_(dir_ + "/calls.log") {}
  ~StandIns() { fs::remove_all(dir_); }

  void Record(const std::string& name) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $* @$(/usr/bin/date +%s%3N)\" >> '" << log_ << "'\n";
    fs::permissions(path, fs::perms(0755));
  }
  void Link(const std::string& name) { fs::create_symlink("/usr/bin/" + name, dir_ + "/" + name); }
  // Only this directory is on PATH from now on (each test runs in its own process).
  void UseAsPath() { ::setenv("PATH", dir_.c_str(), 1); }

  std::string Calls() const { return testsupport::ReadFile(log_); }
  bool WaitForCalls(size_t lines, std::chrono::milliseconds timeout) const {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      std::string c = Calls();
      if (static_cast<size_t>(std::count(c.begin(), c.end(), '\n')) >= lines) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::string dir_;
  std::string log_;
};

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long long CallTime(const std::string& line) { return std::stoll(line.substr(line.rfind('@') + 1)); }

TEST(RestartServer, SchedulesSystemdRunAboutASecondLater) {
  StandIns s;
  s.Record("systemd-run");
  s.Record("systemctl");
  s.UseAsPath();
  long long start = NowMs();
  auto t0 = Clock::now();
  utils::RestartServerCmd();
  // At once: well before the call it schedules a second later.
  EXPECT_LT(Clock::now() - t0, 900ms) << "must return at once";
  ASSERT_TRUE(s.WaitForCalls(1, 2min));
  std::string calls = s.Calls();
  EXPECT_EQ(calls.substr(0, calls.find(" @")), "systemd-run --scope -- systemctl restart lumo-vpn");
  long long delay = CallTime(calls) - start;
  EXPECT_GE(delay, 900);
  EXPECT_LT(delay, 60000);  // a hang guard: the spawn takes longer on a loaded machine
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << "systemctl is left to systemd-run";
}

TEST(RestartServer, FallsBackToDetachedBashWithoutSystemdRun) {
  StandIns s;
  s.Record("systemctl");
  s.Link("bash");
  s.Link("sleep");
  s.UseAsPath();
  long long start = NowMs();
  utils::RestartServerCmd();
  ASSERT_TRUE(s.WaitForCalls(1, 2min));
  std::string calls = s.Calls();
  EXPECT_EQ(calls.substr(0, calls.find(" @")), "systemctl restart lumo-vpn");
  long long delay = CallTime(calls) - start;
  EXPECT_GE(delay, 2900);  // one second before the attempt, two in the fallback
  EXPECT_LT(delay, 60000);  // a hang guard
}

TEST(RestartServer, LogsWhenNeitherCanStart) {
  StandIns s;
  s.UseAsPath();
  // The process logger writes to standard error: send it to a file meanwhile.
  std::string log = testsupport::TempDir() + "/stderr";
  int saved = ::dup(2);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  utils::RestartServerCmd();
  auto end = Clock::now() + 2min;
  while (Clock::now() < end &&
         testsupport::ReadFile(log).find("Fallback também falhou") == std::string::npos) {
    std::this_thread::sleep_for(50ms);
  }
  ::dup2(saved, 2);
  ::close(saved);
  std::string text = testsupport::ReadFile(log);
  EXPECT_NE(text.find("[RESTART] Agendando reinicialização automática via systemd-run...\n"), std::string::npos);
  EXPECT_NE(text.find("[RESTART] Falha no systemd-run, tentando fallback...\n"), std::string::npos);
  EXPECT_NE(text.find("[RESTART] Fallback também falhou: "), std::string::npos) << text;
  EXPECT_NE(text.find("bash"), std::string::npos) << text;
}

}  // namespace
