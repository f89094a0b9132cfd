/*
 * Converts system-clock moments to RFC 3339 text and back. Formatting splits a moment into whole
 * seconds and nanoseconds, breaks the seconds down in UTC or local time, then joins date, fraction
 * and offset. Parsing reads fixed positions and computes the day number arithmetically, so the
 * process's time zone plays no part.
 */
#include "internal/utils/rfc3339.hpp"

#include <algorithm>
#include <ctime>

#include "internal/utils/format.hpp"

namespace utils {

namespace {

std::string Fraction(long long nanos, SubSecond kind) {
  switch (kind) {
    case SubSecond::kNone:
      return "";
    case SubSecond::kMillis:
      return Format(".%03lld", nanos / 1000000);
    case SubSecond::kTrimmedNanos: {
      // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000", then ".005". Zero
      // trims to nothing, so no point is written.
      std::string f = Format("%09lld", nanos);
      while (!f.empty() && f.back() == '0') f.pop_back();
      return f.empty() ? f : "." + f;
    }
  }
  return "";
}

std::string Offset(long off, bool z_for_zero) {
  if (off == 0 && z_for_zero) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return Format("%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
}

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years, where plain division would round toward zero: January of year
  // 0 arrives here as -1 and gives era -1.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days count from 1 March, so a leap day falls last. For 1970-01-01, y is 1969, yoe 369, doy 306
  // and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::string FormatRFC3339(SysTime t, RFC3339Form form) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ns_total / 1000000000);
  long long nanos = ns_total % 1000000000;
  // Division truncates toward zero: one nanosecond before the epoch gives 0 and -1, which becomes
  // second -1 with 999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::tm tm{};
  if (form.zone == TimeZoneOf::kUTC) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  const std::string date = Format("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long off = form.zone == TimeZoneOf::kUTC ? 0 : tm.tm_gmtoff;
  const bool z = form.zone == TimeZoneOf::kUTC || form.z_for_zero_offset;
  return date + Fraction(nanos, form.fraction) + Offset(off, z);
}

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // Digits checks its own bounds, but the direct reads from s[4] on rely on the size test before
  // them. Twenty is nineteen characters plus "Z", so s[19] exists too.
  if (!Digits(s, 0, 4, &Y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &M) || s[7] != '-' ||
      !Digits(s, 8, 2, &D) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &m) || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  size_t i = 19;
  long long nanos = 0;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == start) return std::nullopt;
    std::string frac(s.substr(start, std::min<size_t>(i - start, 9)));
    // Right-padding sets the scale: ".5" becomes 500000000 nanoseconds.
    frac.resize(9, '0');
    nanos = std::stoll(frac);
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    offset = 0;
  } else {
    int oh, om;
    if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !Digits(s, i + 1, 2, &oh) || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, &om)) {
      return std::nullopt;
    }
    // "-03:00" gives -10800; subtracting that below turns 12:00 into 15:00 UTC.
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
  }
  long long days = DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
  long long epoch = days * 86400 + h * 3600LL + m * 60LL + sec - offset;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(epoch) +
                                                               std::chrono::nanoseconds(nanos)));
}

}  // namespace utils
