/*
 * Pins the exact text shown for byte counts and durations, with cases placed on either side of
 * each unit change.
 */
#include "internal/utils/display.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono;

TEST(Display, BytesTable) {
  // KB and MB are cut to whole numbers, so 1048575 is "1023 KB" and 1.5 MB shows as "1 MB"; GB is
  // the largest unit and keeps one decimal.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},          {1023, "1023 B"},          {1024, "1 KB"},           {1048575, "1023 KB"},
      {1048576, "1 MB"},   {1572864, "1 MB"},         {1073741824, "1.0 GB"},   {1610612736, "1.5 GB"},
      {UINT64_MAX, "17179869184.0 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(utils::FormatBytesU(n), text) << n;
  EXPECT_EQ(utils::FormatBytes(-5), "-5 B");
  EXPECT_EQ(utils::FormatBytes(1610612736), "1.5 GB");
}

TEST(Display, DurationTable) {
  // Below an hour, seconds round to the nearest minute: 29 s gives 0 and 30 s gives 1. Rounding
  // precedes the choice of form, so 59 min 40 s becomes "1h 0m" and not "60m". Hours do not roll
  // over into days.
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {seconds(0), "0m"},          {seconds(29), "0m"},       {seconds(30), "1m"},
      {seconds(59), "1m"},         {minutes(59) + seconds(29), "59m"},
      {minutes(59) + seconds(40), "1h 0m"},
      {hours(1) + minutes(30) + seconds(20), "1h 30m"},     {hours(25), "25h 0m"},
      {milliseconds(59 * 60 * 1000 + 59600), "1h 0m"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(utils::FormatDuration(d), text) << d.count();
}

}  // namespace
