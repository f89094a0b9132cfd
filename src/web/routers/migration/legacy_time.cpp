/*
 * Turns date texts of several written forms into time points, and writes a time point back as UTC
 * text. A form function walks a Cursor over the text and fills a Clock, then ToTimePoint builds
 * the time point through CivilTime, where calendar and clock ranges are checked. ReadLegacyTime
 * tries the forms in order and gives each a fresh Cursor and Clock, because a form that fails can
 * leave both half used. ParseSQLiteTime falls back to the current time, while ReadChageDate hands
 * the failure to its caller. Nothing is kept between calls.
 */
#include "web/routers/migration/legacy_time.hpp"

#include <array>
#include <cctype>

#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"

namespace migration {

namespace {

using namespace std::chrono;

// A cursor over the text; every reader consumes only on success.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ == s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  // Exactly n digits.
  std::optional<int> Digits(size_t n) {
    // Checked before any character is read, so the loop needs no bound of its own. pos_ moves only
    // after all n digits have passed, which lets a caller try another length from the same place.
    if (pos_ + n > s_.size()) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }
  // One or two digits.
  std::optional<int> ShortNumber() {
    // Two digits are tried first: "15:04" gives 15. In "9:04" the ':' fails as second digit,
    // nothing is consumed, and the single digit gives 9.
    if (auto two = Digits(2)) return two;
    return Digits(1);
  }
  // Nanoseconds of a fraction ".123" (at least one digit); 0 when absent.
  std::optional<long> Fraction() {
    if (!Peek('.') && !Peek(',')) return 0L;
    size_t p = pos_ + 1;
    long ns = 0;
    int n = 0;
    while (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) {
      // Digits past the ninth are consumed but dropped, so ns stays below one billion. Shorter
      // fractions are padded below: ".5" gives 5 with n = 1, then eight multiplications by ten
      // make 500000000.
      if (n < 9) ns = ns * 10 + (s_[p] - '0');
      ++n;
      ++p;
    }
    // A separator with no digit behind it is a failure, not an absent fraction.
    if (n == 0) return std::nullopt;
    for (int i = n; i < 9; ++i) ns *= 10;
    pos_ = p;
    return ns;
  }
  // A run of ASCII letters.
  std::string_view Letters() {
    size_t p = pos_;
    while (p < s_.size() && std::isalpha(static_cast<unsigned char>(s_[p]))) ++p;
    std::string_view out = s_.substr(pos_, p - pos_);
    pos_ = p;
    return out;
  }
  size_t pos() const { return pos_; }
  void Reset(size_t p) { pos_ = p; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

struct Clock {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long nanos = 0;
  int offset_seconds = 0;  // east of UTC
};

bool ReadDate(Cursor& c, Clock& t) {
  auto y = c.Digits(4);
  if (!y || !c.Take('-')) return false;
  auto m = c.Digits(2);
  if (!m || !c.Take('-')) return false;
  auto d = c.Digits(2);
  if (!d) return false;
  t.year = *y, t.month = *m, t.day = *d;
  return true;
}

bool ReadClock(Cursor& c, Clock& t) {
  auto h = c.ShortNumber();
  if (!h || !c.Take(':')) return false;
  auto mi = c.Digits(2);
  if (!mi || !c.Take(':')) return false;
  auto s = c.Digits(2);
  if (!s) return false;
  auto frac = c.Fraction();
  if (!frac) return false;
  t.hour = *h, t.minute = *mi, t.second = *s, t.nanos = *frac;
  return true;
}

// "+hhmm" (four digits) or, with colon, "+hh:mm"; two digits alone with short.
std::optional<int> ReadOffset(Cursor& c, bool colon, bool short_form = false) {
  // The sign may already be consumed when a later part fails, so a caller that goes on after a
  // failure has to Reset the cursor. "-0330" gives -(3 * 3600 + 30 * 60) = -12600.
  int sign = 0;
  if (c.Take('+')) sign = 1;
  else if (c.Take('-')) sign = -1;
  else return std::nullopt;
  auto h = c.Digits(2);
  if (!h) return std::nullopt;
  int m = 0;
  if (!short_form) {
    if (colon && !c.Take(':')) return std::nullopt;
    auto mm = c.Digits(2);
    if (!mm) return std::nullopt;
    m = *mm;
  }
  return sign * (*h * 3600 + m * 60);
}

// Z or a colon offset.
bool ReadZOrColonOffset(Cursor& c, Clock& t) {
  if (c.Take('Z')) {
    t.offset_seconds = 0;
    return true;
  }
  auto off = ReadOffset(c, true);
  if (!off) return false;
  t.offset_seconds = *off;
  return true;
}

bool IsZoneAbbreviation(std::string_view z) {
  if (z.size() < 3 || z.size() > 5) return false;
  for (char ch : z)
    if (!std::isupper(static_cast<unsigned char>(ch))) return false;
  return true;
}

// "date time[.frac] -0700 ZONE" where ZONE is letters or "-07": the last zone
// element read decides the offset.
bool FormSpacedOffsetAndZone(Cursor& c, Clock& t) {
  if (!ReadDate(c, t) || !c.Take(' ') || !ReadClock(c, t) || !c.Take(' ')) return false;
  auto off = ReadOffset(c, false);
  if (!off || !c.Take(' ')) return false;
  t.offset_seconds = *off;
  // The hour-only attempt can eat a sign or digits before it fails, so the position is kept for
  // the second try. In "-0300 -03" the last element gives -10800 again; in "+0000 UTC" the attempt
  // stops at 'U' and the letters are checked instead, leaving the numeric offset in force.
  size_t here = c.pos();
  if (auto hours = ReadOffset(c, false, true); hours && c.AtEnd()) {
    t.offset_seconds = *hours;
    return true;
  }
  c.Reset(here);
  return IsZoneAbbreviation(c.Letters()) && c.AtEnd();
}

bool FormSpacedZ(Cursor& c, Clock& t) {
  return ReadDate(c, t) && c.Take(' ') && ReadClock(c, t) && ReadZOrColonOffset(c, t) && c.AtEnd();
}

bool FormRFC3339(Cursor& c, Clock& t) {
  return ReadDate(c, t) && c.Take('T') && ReadClock(c, t) && ReadZOrColonOffset(c, t) && c.AtEnd();
}

// offset_seconds keeps its default of 0, which is what makes a text without a zone UTC.
bool FormSpacedUTC(Cursor& c, Clock& t) {
  return ReadDate(c, t) && c.Take(' ') && ReadClock(c, t) && c.AtEnd();
}

bool FormDateOnly(Cursor& c, Clock& t) { return ReadDate(c, t) && c.AtEnd(); }

std::optional<TimePoint> ToTimePoint(const Clock& t) {
  auto base = CivilTime(t.year, t.month, t.day, t.hour, t.minute, t.second);
  if (!base) return std::nullopt;
  // The offset counts east of UTC, so it is subtracted: 12:00 with -10800 becomes 15:00 UTC. The
  // cast drops whatever is finer than the system clock's tick.
  return *base + duration_cast<system_clock::duration>(nanoseconds(t.nanos)) - seconds(t.offset_seconds);
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",
                                                      "may",     "june",     "july",      "august",
                                                      "september", "october", "november", "december"};

// A month name, full or its three-letter abbreviation, in any case.
std::optional<int> ReadMonthName(Cursor& c, bool full) {
  std::string word = utils::ToLower(c.Letters());
  for (size_t i = 0; i < kMonths.size(); ++i) {
    // The whole run of letters has to match, so "Sept" is refused. "Mar" is found at index 2 and
    // gives 3.
    if (full ? word == kMonths[i] : word == kMonths[i].substr(0, 3)) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// "Mon D, YYYY" with the day in one or two digits (two_digit_day: exactly two).
std::optional<TimePoint> ChageNamedForm(std::string_view text, bool full_month, bool two_digit_day) {
  Cursor c(text);
  auto month = ReadMonthName(c, full_month);
  if (!month || !c.Take(' ')) return std::nullopt;
  auto day = two_digit_day ? c.Digits(2) : c.ShortNumber();
  if (!day || !c.Take(',') || !c.Take(' ')) return std::nullopt;
  auto year = c.Digits(4);
  if (!year || !c.AtEnd()) return std::nullopt;
  return CivilTime(*year, *month, *day);
}

}  // namespace

std::optional<TimePoint> CivilTime(int year, int month, int day, int hour, int minute, int second) {
  // These tests come before the casts to unsigned, where a negative value would turn into a large
  // one. The day's upper limit is left to ymd.ok(), which knows month lengths and leap years:
  // 2024-02-29 passes, 2023-02-29 does not.
  if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59)
    return std::nullopt;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
}

std::optional<TimePoint> ReadLegacyTime(std::string_view text) {
  text = Trim(text);
  using Form = bool (*)(Cursor&, Clock&);
  static constexpr Form kForms[] = {FormSpacedOffsetAndZone, FormSpacedZ, FormRFC3339, FormSpacedUTC, FormDateOnly};
  for (Form form : kForms) {
    Cursor c(text);
    Clock t;
    if (form(c, t)) return ToTimePoint(t);  // a non-existent date fits no other form either
  }
  return std::nullopt;
}

TimePoint ParseSQLiteTime(std::string_view text) {
  // Tested apart from the unreadable case so that an empty text gives the current time without a
  // log line.
  if (Trim(text).empty()) return system_clock::now();
  if (auto t = ReadLegacyTime(text)) return *t;
  utils::Logf("[MIGRATION] aviso: não foi possível parsear data %s, usando now()",
              utils::Quote(utils::CutForLog(text)).c_str());
  return system_clock::now();
}

std::optional<TimePoint> ReadChageDate(std::string_view text) {
  // The text is not trimmed here, unlike in ReadLegacyTime: a leading or trailing blank makes
  // every form fail.
  if (auto t = ChageNamedForm(text, false, false)) return t;
  if (auto t = ChageNamedForm(text, false, true)) return t;
  if (auto t = ChageNamedForm(text, true, false)) return t;
  Cursor c(text);
  Clock t;
  if (FormDateOnly(c, t)) return CivilTime(t.year, t.month, t.day);
  return std::nullopt;
}

std::string FormatDateTimeUTC(TimePoint t) {
  // floor rather than a truncating cast keeps times before 1970 right: half a second before the
  // epoch falls on day -1 with 86399.5 seconds left, written as 1969-12-31 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> clock{floor<seconds>(t - day)};
  return utils::Format("%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                       static_cast<long>(clock.seconds().count()));
}

}  // namespace migration
