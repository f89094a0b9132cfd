/*
 * Breaks a time down into a local std::tm with the reentrant localtime_r or gmtime_r and formats
 * it with strftime.
 */
#include "internal/utils/clock_text.hpp"

namespace utils {

namespace {

std::string Strftime(const std::tm& tm, const char* format) {
  char buf[128];
  // Text that does not fit the buffer with its terminator makes n zero, so the result is empty.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string FormatLocalTime(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return Strftime(tm, format);
}

std::string FormatUTCTime(std::time_t t, const char* format) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return Strftime(tm, format);
}

}  // namespace utils
