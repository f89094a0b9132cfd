#pragma once
// A moment as text in a strftime format, in the process's local zone or in
// UTC.
#include <ctime>
#include <string>

namespace utils {

// The HTTP date (Date headers, cookie expiry), for FormatUTCTime.
inline constexpr const char* kHttpDateFormat = "%a, %d %b %Y %H:%M:%S GMT";

// t (seconds since the epoch) as strftime(format) in the local zone.
std::string FormatLocalTime(std::time_t t, const char* format);

// t (seconds since the epoch) as strftime(format) in UTC.
std::string FormatUTCTime(std::time_t t, const char* format);

}  // namespace utils
