#include "browser_helpers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/process.hpp"

namespace browsertest {

bool EnsurePlaywright(const std::string& dir, std::string* log) {
  using namespace std::chrono_literals;
  // The browser suites run in parallel: one installs while the others wait
  // on the lock (npm ci empties node_modules before it fills it again).
  int lock = ::open((dir + "/.npm-install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);  // closing releases the lock
    }
  } unlock{lock};
  if (std::filesystem::exists(dir + "/node_modules/playwright-core/package.json")) return true;
  testsupport::Subprocess npm({"npm", "ci", "--no-audit", "--no-fund"}, {}, dir);
  auto st = npm.Wait(300s);
  *log = npm.Stdout() + npm.Stderr();
  return st.has_value() && *st == 0;
}

}  // namespace browsertest
