/*
 * Converts between clock times and RFC 3339 text. Writing uses the machine's local zone and
 * appends its offset; reading accepts any offset and works out the UTC instant by arithmetic
 * alone, without the zone database. Malformed input gives an empty optional.
 */
#include "web/routers/gateways/timefmt.hpp"

#include <ctime>

#include "internal/utils/format.hpp"

namespace gateways {

namespace {

std::string Format(SysTime t, bool millis, bool z_for_utc) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast rounds toward zero, which is upward before 1970. For t = -0.25 s it gives 0; stepping
  // back to -1 makes the milliseconds 750 instead of -250.
  if (secs > t) secs -= std::chrono::seconds(1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  if (millis) out += utils::Format(".%03lld", static_cast<long long>(ms));
  long off = local.tm_gmtoff;
  if (off == 0 && z_for_utc) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // An offset of 19800 s prints "+05:30": 19800 / 3600 = 5 and 330 % 60 = 30.
  return out + utils::Format("%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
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
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y = 1969, era = 4,
  // yoe = 369, doy = 306 and doe = 135080, so 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  // The -399 makes the division round down for negative years: January of year 0 has y = -1 and
  // belongs to era -1.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::string RFC3339Local(SysTime t) { return Format(t, false, true); }
std::string RFC3339MilliLocal(SysTime t) { return Format(t, true, false); }

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // The length check comes before the separators are indexed; 20 characters is the shortest form,
  // 19 for date and time plus "Z".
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
    // Padding turns the digits into nanoseconds: ".5" becomes "500000000". Digits past the ninth
    // were dropped above.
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
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
  }
  long long days = DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
  // Subtracting the offset yields UTC: 12:00:00-03:00 has offset -10800 and lands on 15:00:00.
  long long epoch = days * 86400 + h * 3600LL + m * 60LL + sec - offset;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(epoch) +
                                                                std::chrono::nanoseconds(nanos)));
}

}  // namespace gateways
