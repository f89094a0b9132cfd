/*
 * Checks that ParseUUID turns accepted spellings into one lower-case hyphenated form, and that
 * both generators already produce that form.
 */
#include "internal/utils/uuid.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(UUID, ParseGivesTheCanonicalText) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::string canon = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Hyphens are either all present or all absent. The row ending in a hyphen has the right length,
  // 36, and four hyphens, but in the wrong places.
  const std::vector<Case> cases = {
      {canon, canon},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", canon},
      {"0f8fad5bd9cb469fa16570867728950e", canon},
      {"0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", std::nullopt},
      {"0f8fad5bd9cb-469f-a165-70867728950e-", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", std::nullopt},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::ParseUUID(c.text), c.want) << c.text;
}

TEST(UUID, NewIsVersion4AndParses) {
  auto a = utils::NewUUID();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(utils::ParseUUID(*a), *a);
  // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version digit.
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(*a, *utils::NewUUID());
}

TEST(UUID, OrClockIsVersion4AndParses) {
  std::string a = utils::NewUUIDOrClock();
  EXPECT_EQ(utils::ParseUUID(a), a);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, utils::NewUUIDOrClock());
}

}  // namespace
