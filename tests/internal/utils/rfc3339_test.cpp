/*
 * Checks RFC 3339 conversion in both directions around one instant, 1800000000 seconds after the
 * epoch. Each formatting row runs under its own TZ, which must be in place before the call because
 * the local forms depend on the process's zone. The parsing rows set no zone, since each accepted
 * text carries its own offset.
 */
#include "internal/utils/rfc3339.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using utils::SysTime;

// Sets TZ for one test and restores the process's zone after it.
class InZone {
 public:
  // Without tzset, localtime_r may go on using the zone it read earlier.
  explicit InZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~InZone() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST(RFC3339Text, Forms) {
  const SysTime t = SysTime(std::chrono::seconds(1800000000)) + 120ms;  // 2027-01-15T08:00:00.12Z
  struct Case {
    const char* tz;
    SysTime when;
    utils::RFC3339Form form;
    std::string want;
  };
  // The 120 ms separate the forms: millis keeps three digits, nano drops trailing zeros, and the
  // plain forms drop the fraction. In UTC the plain local form ends in Z, the millis one in
  // +00:00. Before the epoch the second rounds down: -1500 ms is second -2 plus 500 ms, hence
  // 58.5.
  const std::vector<Case> cases = {
      {"America/Sao_Paulo", t, utils::kRFC3339Local, "2027-01-15T05:00:00-03:00"},
      {"America/Sao_Paulo", t, utils::kRFC3339LocalMillis, "2027-01-15T05:00:00.120-03:00"},
      {"America/Sao_Paulo", t, utils::kRFC3339LocalNano, "2027-01-15T05:00:00.12-03:00"},
      {"America/Sao_Paulo", t - 120ms, utils::kRFC3339LocalNano, "2027-01-15T05:00:00-03:00"},
      {"America/Sao_Paulo", t, utils::kRFC3339UTC, "2027-01-15T08:00:00Z"},
      {"America/Sao_Paulo", t + 5ns, utils::kRFC3339UTCNano, "2027-01-15T08:00:00.120000005Z"},
      {"Asia/Kolkata", t, utils::kRFC3339Local, "2027-01-15T13:30:00+05:30"},
      {"UTC", t, utils::kRFC3339Local, "2027-01-15T08:00:00Z"},
      {"UTC", t, utils::kRFC3339LocalMillis, "2027-01-15T08:00:00.120+00:00"},
      {"UTC", SysTime(-1500ms), utils::kRFC3339UTCNano, "1969-12-31T23:59:58.5Z"},
  };
  for (const auto& c : cases) {
    InZone zone(c.tz);
    EXPECT_EQ(utils::FormatRFC3339(c.when, c.form), c.want) << c.tz << " " << c.want;
  }
}

TEST(RFC3339Text, Parse) {
  const SysTime t = SysTime(std::chrono::seconds(1800000000));
  struct Case {
    std::string text;
    std::optional<SysTime> want;
  };
  // Offsets are subtracted, so 13:30 at +05:30 is 08:00Z. A tenth fraction digit is cut, not
  // refused.
  const std::vector<Case> cases = {
      {"2027-01-15T08:00:00Z", t},
      {"2027-01-15t08:00:00z", t},
      {"2027-01-15T05:00:00-03:00", t},
      {"2027-01-15T13:30:00+05:30", t},
      {"2027-01-15T08:00:00.5Z", t + 500ms},
      {"2027-01-15T08:00:00.1234567891Z", t + 123456789ns},
      {"2027-01-15T08:00:00", std::nullopt},
      {"2027-01-15 08:00:00Z", std::nullopt},
      {"2027-01-15T08:00:00.Z", std::nullopt},
      {"2027-13-15T08:00:00Z", std::nullopt},
      {"2027-01-15T08:00:00-0300", std::nullopt},
      {"2027-01-15T08:00:00Zx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::ParseRFC3339(c.text), c.want) << c.text;
}

}  // namespace
