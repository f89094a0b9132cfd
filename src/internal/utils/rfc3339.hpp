#pragma once
// RFC 3339 time texts: "2006-01-02T15:04:05-03:00", written in the process's
// local zone (with its offset) or in UTC ("Z"), and read back.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

using SysTime = std::chrono::system_clock::time_point;

enum class TimeZoneOf { kLocal, kUTC };

enum class SubSecond {
  kNone,          // whole seconds: "15:04:05"
  kMillis,        // always three digits: "15:04:05.000"
  kTrimmedNanos,  // up to nine digits, trailing zeros (and a bare ".") dropped
};

struct RFC3339Form {
  TimeZoneOf zone = TimeZoneOf::kLocal;
  SubSecond fraction = SubSecond::kNone;
  bool z_for_zero_offset = true;  // "Z" rather than "+00:00" (UTC is always "Z")
};

// The forms in use.
inline constexpr RFC3339Form kRFC3339Local{};  // "2006-01-02T15:04:05-03:00"
inline constexpr RFC3339Form kRFC3339LocalMillis{TimeZoneOf::kLocal, SubSecond::kMillis, false};
inline constexpr RFC3339Form kRFC3339LocalNano{TimeZoneOf::kLocal, SubSecond::kTrimmedNanos, true};
inline constexpr RFC3339Form kRFC3339UTC{TimeZoneOf::kUTC, SubSecond::kNone, true};
inline constexpr RFC3339Form kRFC3339UTCNano{TimeZoneOf::kUTC, SubSecond::kTrimmedNanos, true};

// FormatRFC3339: the moment in the given form; fractions are truncated
// (a moment before the epoch rounds toward the past).
std::string FormatRFC3339(SysTime t, RFC3339Form form = {});

// ParseRFC3339 reads "YYYY-MM-DDTHH:MM:SS[.frac](Z|±hh:mm)" ("t" and "z"
// in either case, at most nine fraction digits kept); none when it does not
// parse.
std::optional<SysTime> ParseRFC3339(std::string_view text);

}  // namespace utils
