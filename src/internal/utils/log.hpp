#pragma once
// The process logger: plain lines on standard error, each prefixed with the
// local date and time as "2006/01/02 15:04:05 ". Thread-safe; one write per line.
#include <string>
#include <string_view>

namespace utils {

void Log(std::string_view line);
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The prefix for the current local time, e.g. "2026/12/17 01:40:30 ".
std::string LogTimestamp();

}  // namespace utils
