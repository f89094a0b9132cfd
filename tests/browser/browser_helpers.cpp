#include "browser_helpers.hpp"

#include <chrono>
#include <filesystem>

#include "support/process.hpp"

namespace browsertest {

bool EnsurePlaywright(const std::string& dir, std::string* log) {
  using namespace std::chrono_literals;
  if (std::filesystem::exists(dir + "/node_modules/playwright-core/package.json")) return true;
  testsupport::Subprocess npm({"npm", "ci", "--no-audit", "--no-fund"}, {}, dir);
  auto st = npm.Wait(300s);
  *log = npm.Stdout() + npm.Stderr();
  return st.has_value() && *st == 0;
}

}  // namespace browsertest
