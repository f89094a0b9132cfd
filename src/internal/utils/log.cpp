#include "internal/utils/log.hpp"

#include <unistd.h>

#include <cstdarg>
#include <ctime>
#include <mutex>

#include "internal/utils/format.hpp"

namespace utils {

std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void Log(std::string_view line) {
  static std::mutex mu;
  std::string out = LogTimestamp();
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(mu);
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void Logf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string line = VFormat(fmt, args);
  va_end(args);
  Log(line);
}

}  // namespace utils
