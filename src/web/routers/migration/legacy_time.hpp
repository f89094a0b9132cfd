#pragma once
// Date texts of the earlier installation's database and of SSHPlus: the
// forms they were written in over the years, read into time points.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace migration {

using TimePoint = std::chrono::system_clock::time_point;

// ReadLegacyTime reads the whole text (blanks around it trimmed) in one of
// the legacy forms: "2006-01-02 15:04:05[.frac] -0700 MST", the same with the
// zone as "-07", "2006-01-02 15:04:05[.frac]Z" or "...-07:00",
// "2006-01-02T15:04:05[.frac]Z" or with "-07:00", "2006-01-02 15:04:05[.frac]"
// (UTC) and the date alone (midnight UTC). The calendar is checked (no
// February 30). nullopt when nothing fits.
std::optional<TimePoint> ReadLegacyTime(std::string_view text);

// ParseSQLiteTime is ReadLegacyTime with the import's fall-backs: an empty
// text is now; a text that fits no form logs
// "[MIGRATION] aviso: não foi possível parsear data %q, usando now()" and is now.
TimePoint ParseSQLiteTime(std::string_view text);

// ReadChageDate reads the date of chage's "Account expires" value: "Jan 2, 2006",
// "Jan 02, 2006", "January 2, 2006" or "2006-01-02" (month names in any case).
std::optional<TimePoint> ReadChageDate(std::string_view text);

// CivilTime is a time point from a UTC calendar date and clock time; nullopt
// when the date or time does not exist.
std::optional<TimePoint> CivilTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// FormatDateTimeUTC writes "2006-01-02 15:04:05" in UTC.
std::string FormatDateTimeUTC(TimePoint t);

}  // namespace migration
