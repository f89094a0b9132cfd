#pragma once
// Display texts shared by the panels' dashboards and live-session lists:
// byte counts in 1024-based units and durations rounded to the minute.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace utils {

// FormatBytesU: from 1 GiB "%.1f GB", from 1 MiB "%d MB", from 1 KiB "%d KB"
// (fractions dropped), else "%d B". 1024 gives "1 KB", 1,610,612,736 "1.5 GB".
std::string FormatBytesU(std::uint64_t bytes);

// FormatBytes is FormatBytesU for a signed count; a negative count is "%d B".
std::string FormatBytes(std::int64_t bytes);

// FormatDuration rounds to the nearest minute (a half minute rounds away from
// zero) and writes "%dm" under one hour, else "%dh %dm" (59 min 40 s gives
// "1h 0m").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace utils
