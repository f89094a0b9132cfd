#pragma once
// A moment as text in a strftime format, in the process's local zone or in
// UTC.
#include <ctime>
#include <string>

namespace utils {

// t (seconds since the epoch) as strftime(format) in the local zone.
std::string FormatLocalTime(std::time_t t, const char* format);

// t (seconds since the epoch) as strftime(format) in UTC.
std::string FormatUTCTime(std::time_t t, const char* format);

}  // namespace utils
