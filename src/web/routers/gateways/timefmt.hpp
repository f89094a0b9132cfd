#pragma once
// Time texts of the gateways, in the process's local zone.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace gateways {

using SysTime = std::chrono::system_clock::time_point;

// RFC3339: "2006-01-02T15:04:05-03:00" ("Z" for a zero offset).
std::string RFC3339Local(SysTime t);
// Milliseconds and a colon offset: "2006-01-02T15:04:05.000-03:00".
std::string RFC3339MilliLocal(SysTime t);
// ParseRFC3339 reads "YYYY-MM-DDTHH:MM:SS[.frac](Z|±hh:mm)"; none when it
// does not parse.
std::optional<SysTime> ParseRFC3339(std::string_view text);

}  // namespace gateways
