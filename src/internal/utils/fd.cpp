/*
 * Raises the process's soft limit on open files to the hard limit, once, and reports the soft
 * limit.
 */
#include "internal/utils/fd.hpp"

#include <sys/resource.h>

#include <mutex>

namespace utils {

long OpenFilesLimit() {
  rlimit rl{};
  // -1 stands for both a failed query and no limit.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long>(rl.rlim_cur);
}

long RaiseOpenFilesLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &rl);
    }
  });
  // Queried afresh, so a refused raise shows the old limit.
  return OpenFilesLimit();
}

}  // namespace utils
