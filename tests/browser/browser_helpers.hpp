#pragma once
// Shared set-up of the browser tests.
#include <string>

namespace browsertest {

// Installs playwright-core in dir from its lock file when it is missing;
// false (with npm's output in *log) when the install failed.
bool EnsurePlaywright(const std::string& dir, std::string* log);

}  // namespace browsertest
