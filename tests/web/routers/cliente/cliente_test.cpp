/*
 * Checks the byte formatter and the remaining-days count with tables of values on both sides of
 * the unit and day boundaries.
 */
#include <gtest/gtest.h>

#include "web/routers/cliente/cliente.hpp"

namespace {

TEST(Cliente, FormatBytes) {
  // Below 1 GB the value is cut to a whole number: 1048575 is one byte short of 1 MB and gives
  // 1023 KB. From 1 GB one decimal is shown, as 1610612736 / 1073741824 = 1.5.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},   {1024, "1 KB"},          {1048575, "1023 KB"},
      {1048576, "1 MB"},    {1073741823, "1023 MB"}, {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cliente::formatBytes(in), want) << in;
}

TEST(Cliente, DiasRestantes) {
  using namespace std::chrono;
  // The same instant is used to build the dates and as the reference, so 47 hours is exactly 47
  // and counts as one full day.
  auto agora = system_clock::now();
  const std::pair<std::optional<system_clock::time_point>, long long> cases[] = {
      {std::nullopt, 0},
      {agora - hours(1), 0},
      {agora, 0},
      {agora + hours(23), 0},
      {agora + hours(47), 1},
      {agora + hours(48), 2},
      {agora + hours(24 * 7) + minutes(1), 7},
  };
  for (const auto& [exp, want] : cases) EXPECT_EQ(cliente::diasRestantes(exp, agora), want);
}

}  // namespace
