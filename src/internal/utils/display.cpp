/*
 * Formats byte counts and durations for display, using integer arithmetic except for the one
 * decimal of the GB form. FormatBytes delegates non-negative counts to FormatBytesU.
 */
#include "internal/utils/display.hpp"

#include "internal/utils/format.hpp"

namespace utils {

namespace {
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;
}  // namespace

std::string FormatBytesU(std::uint64_t bytes) {
  if (bytes >= kGiB) return Format("%.1f GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  // Integer division drops the fraction, so a value just below a unit is not rounded up into it:
  // 1,048,575 bytes shows as "1023 KB".
  if (bytes >= kMiB) return Format("%llu MB", static_cast<unsigned long long>(bytes / kMiB));
  if (bytes >= kKiB) return Format("%llu KB", static_cast<unsigned long long>(bytes / kKiB));
  return Format("%llu B", static_cast<unsigned long long>(bytes));
}

std::string FormatBytes(std::int64_t bytes) {
  if (bytes < 0) return Format("%lld B", static_cast<long long>(bytes));
  return FormatBytesU(static_cast<std::uint64_t>(bytes));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const std::int64_t ns = d.count();
  const std::int64_t minute = duration_cast<nanoseconds>(minutes(1)).count();
  // Round half away from zero without going through floating point.
  std::int64_t mins = ns / minute;
  // The remainder takes the sign of ns, so at most one of the two adjustments applies. For -90 s,
  // mins is -1 and rest is -30 s, which moves mins to -2.
  const std::int64_t rest = ns % minute;
  if (rest * 2 >= minute) ++mins;
  if (rest * 2 <= -minute) --mins;
  const std::int64_t h = mins / 60;
  const std::int64_t m = mins % 60;
  if (h == 0) return Format("%lldm", static_cast<long long>(m));
  return Format("%lldh %lldm", static_cast<long long>(h), static_cast<long long>(m));
}

}  // namespace utils
